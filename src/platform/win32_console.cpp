/*
 * Drives the panel on standard output. The constructor decides once whether that output is a
 * console; the size, cursor and clearing operations do nothing, or give nothing, when it is not,
 * while write still passes its bytes on. Columns and rows are 1-based and counted from the visible
 * window, so an operation that needs a position asks again where the window lies in the buffer, as
 * scrolling moves it.
 */
#include "platform/win32_console.h"

#include <windows.h>

namespace kova::platform {

namespace {
HANDLE handle(void* output) {
    return static_cast<HANDLE>(output);
}
}  // namespace

win32_console::win32_console() : output_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only for a console, so output sent to a file or a pipe counts as no
    // terminal.
    terminal_ = output_ != INVALID_HANDLE_VALUE && output_ != nullptr &&
                GetConsoleMode(handle(output_), &mode) != 0;
    if (terminal_) {
        // Read before the change; afterwards restore would only put 437 back.
        saved_code_page_ = GetConsoleOutputCP();
        SetConsoleOutputCP(437);
    }
}

win32_console::~win32_console() {
    restore();
}

void win32_console::restore() {
    if (terminal_ && saved_code_page_ != 0) {
        SetConsoleOutputCP(saved_code_page_);
    }
}

std::optional<screen_size> win32_console::size() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!terminal_ || GetConsoleScreenBufferInfo(handle(output_), &info) == 0) {
        return std::nullopt;
    }
    // The visible window, not the whole scroll-back buffer.
    return screen_size{info.srWindow.Right - info.srWindow.Left + 1,
                       info.srWindow.Bottom - info.srWindow.Top + 1};
}

void win32_console::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
        if (WriteFile(handle(output_), bytes.data(), piece, &written, nullptr) == 0 ||
            written == 0) {
            return;  // a closed pipe or a full disk: the panel is best effort
        }
        bytes.remove_prefix(written);
    }
}

void win32_console::clear_screen() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!terminal_ || GetConsoleScreenBufferInfo(handle(output_), &info) == 0) {
        return;
    }
    // A buffer 120 columns wide with a window of 30 rows gives 3,600 cells from the window's top
    // row; the scroll-back above it stays.
    const COORD top{0, info.srWindow.Top};
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) *
                        static_cast<DWORD>(info.srWindow.Bottom - info.srWindow.Top + 1);
    DWORD done = 0;
    FillConsoleOutputCharacterA(handle(output_), ' ', cells, top, &done);
    FillConsoleOutputAttribute(handle(output_), info.wAttributes, cells, top, &done);
    SetConsoleCursorPosition(handle(output_), top);
}

void win32_console::move_to(int column, int row) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!terminal_ || !on_screen(column, row) ||
        GetConsoleScreenBufferInfo(handle(output_), &info) == 0) {
        return;
    }
    // With the window's top at buffer row 200, column 1 and row 1 give X 0 and Y 200.
    SetConsoleCursorPosition(
        handle(output_),
        COORD{static_cast<SHORT>(column - 1), static_cast<SHORT>(info.srWindow.Top + row - 1)});
}

void win32_console::set_cursor_visible(bool visible) {
    CONSOLE_CURSOR_INFO cursor{};
    if (!terminal_ || GetConsoleCursorInfo(handle(output_), &cursor) == 0) {
        return;
    }
    cursor.bVisible = visible ? TRUE : FALSE;
    SetConsoleCursorInfo(handle(output_), &cursor);
}

void win32_console::hide_cursor() {
    set_cursor_visible(false);
}

void win32_console::show_cursor() {
    set_cursor_visible(true);
}

}  // namespace kova::platform
