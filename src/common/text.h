// Small text helpers shared by every stage: the decimal conversion used for every number read
// from a text, the token cursor, and the a-z upper-casing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// A blank: space or tab, what may indent a line or stand before its end.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// White space as the decimal conversion and the listfile's words know it: space, \t, \n, \v,
// \f and \r.
inline bool is_white_space(char c) {
    return is_blank(c) || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A byte that may stand inside a C name: an ASCII letter, a digit or '_'.
inline bool continues_a_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a key found in `text` at `at` stands there on its own: a key that begins like a name
// (get_stringx(, MSG() is a call only where no name byte stands before it, so that neither
// old_get_stringx(0, 1) nor MENU_MSG(2) is taken for one. Other keys stand anywhere.
inline bool stands_alone(std::string_view text, std::size_t at, std::string_view key) {
    return at == 0 || key.empty() || !continues_a_name(key.front()) ||
           !continues_a_name(text[at - 1]);
}

// The text without the line-end bytes (CR and LF) at its end. Inline: every annotation of a run
// takes it for its record's text.
inline std::string_view without_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Skips leading white space (space, \t, \n, \v, \f, \r), takes one optional sign, then decimal
// digits up to the first non-digit; no digit gives 0. The result is the low 16 bits of the
// value taken as a signed number, so 65539 gives 3 and 40000 gives -25536.
std::int16_t decimal_value(std::string_view text);

// Upper-cases the letters a to z only; every other byte stays.
std::string ascii_upper(std::string_view text);
char ascii_upper(char c);

// Whether two texts are equal but for the case of the letters a to z.
bool equal_case_blind(std::string_view a, std::string_view b);
// The first place of `part` in `text` with the letters a to z in any case, or npos.
std::size_t find_case_blind(std::string_view text, std::string_view part);

// Takes tokens from a text, each with its own set of separator characters: a token first skips
// separators, then runs up to the next separator, which is consumed so that the following token
// starts behind it. With an empty separator set the token is all the rest of the text. When
// only separators are left there is no further token.
class token_cursor {
public:
    explicit token_cursor(std::string_view text) : rest_(text) {}

    std::optional<std::string_view> next(std::string_view separators);
    // What is left behind the last token and the separator that ended it.
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// The lines of a text as they stand, each with its LF (a last line without one as it is).
std::vector<std::string_view> lines_of(std::string_view text);

// Formats as printf's "%-W.Ws": cut to `width` bytes, padded with spaces to `width`.
std::string fit_to_width(std::string_view text, std::size_t width);

}  // namespace kova

namespace kova {

// Writes the control bytes of a text (below 0x20, tab excepted) as C escapes: \n, \r, and \xHH
// for the others, so that the text shows on one line and no byte reaches a terminal as a command.
std::string escape_control_bytes(std::string_view text);

}  // namespace kova
