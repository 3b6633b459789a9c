// The text console: a terminal driven with ANSI escape sequences, or a plain stream (a log file,
// a pipe) that receives text only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::platform {

struct screen_size {
    int columns = 0;
    int rows = 0;
};

// The character set the terminal shows text in, from the locale.
enum class character_set { utf8, cp437, other };

class console {
public:
    virtual ~console() = default;

    // A terminal that takes ANSI escape sequences: standard output is a tty and TERM is set and
    // is not "dumb". Anything else gets text only.
    virtual bool is_terminal() const = 0;
    virtual platform::character_set character_set() const = 0;
    virtual std::optional<screen_size> size() const = 0;

    // Writes bytes at the cursor, unbuffered: each call is on the screen when it returns.
    virtual void write(std::string_view bytes) = 0;

    // Cursor and screen control. They do nothing when the console is not a terminal, and a
    // position outside the screen leaves the cursor where it is. Columns and rows count from 1.
    // By default they write ANSI escape sequences; a console with its own calls overrides them.
    virtual void clear_screen();
    virtual void move_to(int column, int row);
    virtual void hide_cursor();
    virtual void show_cursor();

    // Whether the screen was resized, or given back after the program was stopped (Ctrl-Z),
    // since the last call: what was drawn may be gone.
    virtual bool take_screen_change() { return false; }

    // Puts back what the console changed for the run (a Windows console's code page); it is
    // done at the latest when the console is destroyed.
    virtual void restore() {}

    // The bytes that show the cursor and move it to (column, row); precomputed for the break
    // handler, which may not build strings.
    std::string show_cursor_at_sequence(int column, int row) const;
    std::string hide_cursor_sequence() const;

protected:
    bool on_screen(int column, int row) const;
};

}  // namespace kova::platform
