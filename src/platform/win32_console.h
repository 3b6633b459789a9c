// The console of a real Windows process: standard output, driven with the console API when it
// is a console. The panel's box is drawn in code page 437: the console's output code page is
// set to 437 for the run and put back when the console is done with.
#pragma once

#include "platform/console.h"

namespace kova::platform {

class win32_console final : public console {
public:
    win32_console();
    ~win32_console() override;
    win32_console(const win32_console&) = delete;
    win32_console& operator=(const win32_console&) = delete;

    bool is_terminal() const override { return terminal_; }
    platform::character_set character_set() const override {
        return terminal_ ? character_set::cp437 : character_set::other;
    }
    std::optional<screen_size> size() const override;
    void write(std::string_view bytes) override;

    void clear_screen() override;
    void move_to(int column, int row) override;
    void hide_cursor() override;
    void show_cursor() override;
    void restore() override;

private:
    void set_cursor_visible(bool visible);

    void* output_;  // the HANDLE of standard output
    bool terminal_;
    unsigned saved_code_page_ = 0;

public:
    // The console's output code page before the run set its own.
    unsigned saved_code_page() const { return saved_code_page_; }
};

}  // namespace kova::platform
