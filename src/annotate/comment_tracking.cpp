#include "annotate/comment_tracking.h"

namespace kova {

namespace {
std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    return line;
}

std::string_view without_trailing_blanks(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The length of the splice (backslash or ??/, blanks) that ends a continued line, or 0.
std::size_t splice_length(std::string_view line) {
    const std::string_view body = without_line_end(line);
    const std::string_view trimmed = without_trailing_blanks(body);
    if (trimmed.ends_with(backslash_trigraph)) {
        return body.size() - trimmed.size() + 3;
    }
    if (trimmed.ends_with('\\')) {
        return body.size() - trimmed.size() + 1;
    }
    return 0;
}
}  // namespace

bool marker_comment_tracker::take_line(std::string_view line) {
    if (in_comment_) {
        const auto close = line.find("*/");
        if (close != std::string_view::npos && line.find("/*", close) == std::string_view::npos) {
            in_comment_ = false;
        }
        return false;
    }
    const auto open = line.find("/*");
    if (open == std::string_view::npos) {
        return true;
    }
    if (line.find("*/", open) == std::string_view::npos) {
        in_comment_ = true;
    }
    return false;
}

bool continues_on_next_line(std::string_view line) {
    return splice_length(line) != 0;
}

void c_comment_state::take_line(std::string_view line) {
    const std::size_t splice = splice_length(line);
    std::string_view body = without_line_end(line);
    body.remove_suffix(splice);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body.compare(i, backslash_trigraph.size(), backslash_trigraph) == 0) {
            take('\\');  // the trigraph for a backslash
            i += 2;
        } else {
            take(body[i]);
        }
    }
    if (splice == 0) {
        end_logical_line();
    }
}

void c_comment_state::take(char c) {
    const char previous = previous_;
    previous_ = c;
    switch (state_) {
        case state::code:
            if (previous == '/' && c == '*') {
                state_ = state::block_comment;
                previous_ = 0;  // "/*/" does not close the comment it opens
            } else if (previous == '/' && c == '/') {
                state_ = state::line_comment;
            } else if (c == '"') {
                state_ = state::string_literal;
            } else if (c == '\'') {
                state_ = state::character_literal;
            }
            break;
        case state::block_comment:
            if (previous == '*' && c == '/') {
                state_ = state::code;
                previous_ = 0;  // "*/*" does not open a new comment
            }
            break;
        case state::line_comment:
            break;
        case state::string_literal:
        case state::character_literal:
            if (previous == '\\') {
                previous_ = 0;  // the escaped byte ends the escape
            } else if ((c == '"' && state_ == state::string_literal) ||
                       (c == '\'' && state_ == state::character_literal)) {
                state_ = state::code;
                previous_ = 0;
            }
            break;
    }
}

void c_comment_state::end_logical_line() {
    // A line comment ends with its line, and so does a literal left open (which is an error).
    if (state_ != state::block_comment) {
        state_ = state::code;
    }
    previous_ = 0;
}

}  // namespace kova
