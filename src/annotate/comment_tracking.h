// The two views of comments that the annotator keeps while it copies a source.
//
// `marker_comment_tracker` decides which lines are scanned for string calls. It looks only at
// the first mark of a line and whether the other mark follows from that position on, so the
// two marks may share a character: inside a comment "*/*" keeps it open, outside one "/*/"
// opens and closes it. Marks in string literals count like any others.
//
// `c_comment_state` follows C's own rules over the lines written, so that an annotation is never
// placed where it would change the program: a block comment ends at the first "*/" after its
// "/*", marks inside string and character literals or after "//" do not count, and lines
// joined by a backslash (or the trigraph ??/) at their end form one logical line.
#pragma once

#include <string_view>

namespace kova {

// The trigraph that stands for a backslash (written escaped here so that it stays three bytes).
inline constexpr std::string_view backslash_trigraph = "?\?/";

class marker_comment_tracker {
public:
    // Takes one line (a line of an earlier annotation excepted) and tells whether it may be
    // scanned for calls: outside a comment and holding no "/*".
    bool take_line(std::string_view line);
    bool in_comment() const { return in_comment_; }

private:
    bool in_comment_ = false;
};

// Whether a physical line continues on the next one: it ends in a backslash or ??/ with nothing
// but spaces and tabs behind it before the line end.
bool continues_on_next_line(std::string_view line);

class c_comment_state {
public:
    void take_line(std::string_view line);
    // Inside a block comment at the end of the last line taken.
    bool in_block_comment() const { return state_ == state::block_comment; }

private:
    enum class state { code, block_comment, line_comment, string_literal, character_literal };
    void take(char c);
    void end_logical_line();

    state state_ = state::code;
    char previous_ = 0;  // the last byte that may start a two-byte mark or escape
};

}  // namespace kova
