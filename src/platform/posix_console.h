// The console of a real process: standard output, with the terminal's size from the tty driver.
#pragma once

#include "platform/console.h"

namespace kova::platform {

class posix_console final : public console {
public:
    posix_console();

    bool is_terminal() const override { return terminal_; }
    platform::character_set character_set() const override { return characters_; }
    std::optional<screen_size> size() const override;
    void write(std::string_view bytes) override;
    bool take_screen_change() override;

private:
    bool terminal_;
    platform::character_set characters_;
};

}  // namespace kova::platform
