// A console for tests: records every byte written; terminal-ness, size and character set are set
// by the test.
#pragma once

#include "platform/console.h"

namespace kova::platform {

class memory_console final : public console {
public:
    explicit memory_console(bool terminal = true,
                            std::optional<screen_size> screen = screen_size{80, 25},
                            bool utf8 = true)
        : terminal_(terminal), screen_(screen), utf8_(utf8) {}

    bool is_terminal() const override { return terminal_; }
    bool uses_utf8() const override { return utf8_; }
    std::optional<screen_size> size() const override { return screen_; }
    void write(std::string_view bytes) override { output.append(bytes); }

    std::string output;

private:
    bool terminal_;
    std::optional<screen_size> screen_;
    bool utf8_;
};

}  // namespace kova::platform
