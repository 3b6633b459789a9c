/*
 * Turns raw text into the forms a run works with: numbers, lines, tokens, upper case, fixed-width
 * fields and printable escapes. The case-blind search rests on the case-blind comparison, which
 * rests on the single-letter upper-casing. Lines and tokens are views into the caller's text, so
 * that text must outlive them, while the functions returning std::string hand back copies.
 */
#include "common/text.h"

#include "common/settings.h"

#include <algorithm>
#include <utility>

namespace kova {

std::int16_t decimal_value(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_white_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Unsigned arithmetic wraps, and only the low 16 bits are kept in the end.
    std::uint16_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The cast after each digit drops the carry past 16 bits: for 65539, 6553 * 10 + 9 wraps
        // to 3.
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
    }
    if (negative) {
        value = static_cast<std::uint16_t>(0u - value);
    }
    return static_cast<std::int16_t>(value);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto line_feed = text.find('\n');
        // The line feed counts towards the length, so each pass removes at least one byte and
        // "a\n\nb" gives "a\n", "\n" and "b".
        const auto length = line_feed == std::string_view::npos ? text.size() : line_feed + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        c = ascii_upper(c);
    }
    return upper;
}

bool equal_case_blind(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many bytes from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

std::size_t find_case_blind(std::string_view text, std::string_view part) {
    // Adding on the left avoids an unsigned subtraction that would wrap when `part` is the longer;
    // an empty `part` matches at 0.
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (equal_case_blind(text.substr(at, part.size()), part)) {
            return at;
        }
    }
    return std::string_view::npos;
}

std::optional<std::string_view> token_cursor::next(std::string_view separators) {
    if (separators.empty()) {
        if (rest_.empty()) {
            return std::nullopt;
        }
        return std::exchange(rest_, std::string_view{});
    }
    const auto start = rest_.find_first_not_of(separators);
    if (start == std::string_view::npos) {
        rest_ = {};
        return std::nullopt;
    }
    rest_.remove_prefix(start);
    const auto end = rest_.find_first_of(separators);
    if (end == std::string_view::npos) {
        return std::exchange(rest_, std::string_view{});
    }
    const auto token = rest_.substr(0, end);
    // Only one separator goes: "a,,b" split at commas leaves ",b", which a next call with another
    // set would see.
    rest_.remove_prefix(end + 1);
    return token;
}

std::string fit_to_width(std::string_view text, std::size_t width) {
    std::string fitted(text.substr(0, width));
    fitted.resize(width, ' ');
    return fitted;
}

}  // namespace kova

namespace kova {

std::string escape_control_bytes(std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 || c == '\t') {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += "\\x";
            escaped += hex_digits[byte >> 4];
            escaped += hex_digits[byte & 0xf];
        }
    }
    return escaped;
}

}  // namespace kova

namespace kova {

std::string normalised_string_directory(std::string_view typed) {
    std::string directory = ascii_upper(typed);
    // The empty test must come first, since back() on an empty string is undefined.
    if (directory.empty() || directory.back() != '\\') {
        directory += '\\';
    }
    return directory;
}

}  // namespace kova
