// The console of a real process: standard output, with the terminal's size from the tty driver.
#pragma once

#include "platform/console.h"

namespace kova::platform {

class posix_console final : public console {
public:
    posix_console();

    bool is_terminal() const override { return terminal_; }
    bool uses_utf8() const override { return utf8_; }
    std::optional<screen_size> size() const override;
    void write(std::string_view bytes) override;

private:
    bool terminal_;
    bool utf8_;
};

}  // namespace kova::platform
