// The two views of comments that the annotator keeps while it copies a source.
//
// `marker_comment_tracker` decides which lines are scanned for string calls. It looks only at
// the first mark of a line and whether the other mark follows from that position on, so the
// two marks may share a character: inside a comment "*/*" keeps it open, outside one "/*/"
// opens and closes it. Marks in string literals count like any others.
//
// `c_comment_state` follows C's own rules over the text written, so that an annotation is never
// placed where it would change the program: a block comment ends at the first "*/" after its
// "/*", marks inside string and character literals or after "//" do not count, and lines
// joined by a backslash (or the trigraph ??/) at their end form one logical line. A line ends
// where a compiler ends it: at an LF, a CR LF, or a lone CR.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "annotate/occurrences.h"

namespace kova {

// The trigraph that stands for a backslash (written escaped here so that it stays three bytes).
inline constexpr std::string_view backslash_trigraph = "?\?/";

class marker_comment_tracker {
public:
    // Takes the next line, its line end included, and tells whether it may be scanned for
    // calls: outside a comment and holding no "/*". Lines left out do not count; a line without
    // a '/' (`holds_slash` false: known not to hold one) leaves the state as it is.
    bool take_line(std::string_view line, bool holds_slash = true);
    // The same, where the places of the line's '/' bytes are known: `slashes`, every one of them
    // in increasing order. Both marks hold a '/', so only the bytes beside these are looked at.
    bool take_line(std::string_view line, const std::uint32_t* slashes, std::size_t count);
    bool operator==(const marker_comment_tracker&) const = default;

private:
    bool in_comment_ = false;
};

// C's line ends: LF, CR LF (one line end) and a lone CR. The length of the line end at `at`
// (0 when there is none), and the first line end at or after `from` (npos when none).
std::size_t newline_at(std::string_view text, std::size_t at);
std::size_t find_newline(std::string_view text, std::size_t from);

// Whether a physical line continues on the next one: it ends in a backslash or ??/ with nothing
// but spaces and tabs behind it before the line end.
bool continues_on_next_line(std::string_view line);

class c_comment_state {
public:
    // Takes the next piece of the text; pieces may end anywhere.
    void take(std::string_view text);
    // Inside a block comment at the end of what was taken.
    bool in_block_comment() const { return state_ == state::block_comment; }
    // Whether text without a '/' that ends a logical line leaves the state as it is: in code
    // or in a block comment, with no mark or line end begun at the end of what was taken.
    bool kept_by_lines_without_a_slash() const {
        return (state_ == state::code || state_ == state::block_comment) && pending_ == 0 &&
               !pending_line_feed_;
    }
    bool operator==(const c_comment_state&) const = default;

private:
    enum class state { code, block_comment, line_comment, string_literal, character_literal };
    std::size_t take_code(std::string_view text, std::size_t at);
    std::size_t take_literal(std::string_view text, std::size_t at, char quote);
    // Only a backslash or a '?' can begin a splice: the test for one is inline.
    std::size_t skip_splices(std::string_view text, std::size_t at) {
        if (at >= text.size() || (text[at] != '\\' && text[at] != '?')) {
            return at;
        }
        return skip_splices_from(text, at);
    }
    std::size_t skip_splices_from(std::string_view text, std::size_t at);
    std::size_t past_newline(std::string_view text, std::size_t at, std::size_t length);

    state state_ = state::code;
    char pending_ = 0;  // the first byte of a two-byte mark or escape, seen at a piece's end
    bool pending_line_feed_ = false;  // a piece ended in a CR: an LF next is part of its line end
};

}  // namespace kova
