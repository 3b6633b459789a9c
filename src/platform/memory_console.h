// A console for tests: records every byte written; terminal-ness, size and character set are set
// by the test.
#pragma once

#include <utility>

#include "platform/console.h"

namespace kova::platform {

// Stands in for a real console by answering queries from stored values and appending writes to a
// public string, which keeps growing until the test empties it. resize replaces the size and
// raises a flag, and the next take_screen_change hands that flag over.
class memory_console final : public console {
public:
    explicit memory_console(bool terminal = true,
                            std::optional<screen_size> screen = screen_size{80, 25},
                            platform::character_set characters = character_set::utf8)
        : terminal_(terminal), screen_(screen), characters_(characters) {}

    bool is_terminal() const override { return terminal_; }
    platform::character_set character_set() const override { return characters_; }
    std::optional<screen_size> size() const override { return screen_; }
    void write(std::string_view bytes) override { output.append(bytes); }
    // Reading clears the flag, so two resizes before one call are reported as a single change.
    bool take_screen_change() override { return std::exchange(screen_changed, false); }
    void resize(std::optional<screen_size> screen) {
        screen_ = screen;
        screen_changed = true;
    }

    std::string output;
    bool screen_changed = false;

private:
    bool terminal_;
    std::optional<screen_size> screen_;
    platform::character_set characters_;
};

}  // namespace kova::platform
