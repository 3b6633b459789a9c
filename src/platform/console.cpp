/*
 * Turns cursor and screen requests into ANSI escape sequences for the virtual write, and sends
 * nothing when is_terminal() is false. Positions are checked against size() beforehand. The
 * methods ending in _sequence return the bytes instead of writing them, so that they can be kept
 * and sent later.
 */
#include "platform/console.h"

namespace kova::platform {

namespace {
constexpr std::string_view clear_sequence = "\x1b[2J\x1b[H";
constexpr std::string_view hide_sequence = "\x1b[?25l";
constexpr std::string_view show_sequence = "\x1b[?25h";

// The escape sequence takes the row before the column: column 5, row 12 becomes ESC[12;5H.
std::string position_sequence(int column, int row) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}
}  // namespace

bool console::on_screen(int column, int row) const {
    if (column < 1 || row < 1) {
        return false;
    }
    const auto screen = size();
    // A terminal that cannot tell its size is taken to be large enough.
    return !screen || (column <= screen->columns && row <= screen->rows);
}

void console::clear_screen() {
    if (is_terminal()) {
        write(clear_sequence);
    }
}

void console::move_to(int column, int row) {
    if (is_terminal() && on_screen(column, row)) {
        write(position_sequence(column, row));
    }
}

void console::hide_cursor() {
    if (is_terminal()) {
        write(hide_sequence);
    }
}

void console::show_cursor() {
    if (is_terminal()) {
        write(show_sequence);
    }
}

std::string console::show_cursor_at_sequence(int column, int row) const {
    if (!is_terminal()) {
        return {};
    }
    std::string bytes(show_sequence);
    // A position off the screen drops the move alone; the bytes still show the cursor.
    if (on_screen(column, row)) {
        bytes += position_sequence(column, row);
    }
    return bytes;
}

std::string console::hide_cursor_sequence() const {
    return is_terminal() ? std::string(hide_sequence) : std::string();
}

}  // namespace kova::platform
