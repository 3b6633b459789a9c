#include "annotate/comment_tracking.h"

#include "common/text.h"

#include <algorithm>
#include <cstring>

namespace kova {

namespace {
constexpr std::size_t npos = std::string_view::npos;

}  // namespace

std::size_t newline_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return 0;
    }
    if (text[at] == '\n') {
        return 1;
    }
    if (text[at] == '\r') {
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    }
    return 0;
}

std::size_t find_newline(std::string_view text, std::size_t from) {
    // A CR is looked for only before the next LF: most texts hold none, and a search to the
    // text's end for each line would cost the whole text each time.
    const std::size_t line_feed = find_byte(text, '\n', from);
    const std::string_view before = text.substr(0, line_feed);
    return std::min(line_feed, find_byte(before, '\r', from));
}

namespace {
// The length of the splice (backslash or ??/, then blanks) that ends a line whose line end is
// at `line_end` (or the text's end), or 0.
std::size_t splice_before(std::string_view text, std::size_t line_end) {
    std::size_t i = line_end;
    while (i > 0 && is_blank(text[i - 1])) {
        --i;
    }
    // Both splices end in a byte that few lines end in: the rest is looked at only behind one.
    if (i == 0 || (text[i - 1] != '\\' && text[i - 1] != '/')) {
        return 0;
    }
    if (text[i - 1] == '\\') {
        return line_end - i + 1;
    }
    if (i >= 3 && text.substr(i - 3, 3) == backslash_trigraph) {
        return line_end - i + 3;
    }
    return 0;
}

}  // namespace

// A backslash (or ??/) at `at` followed by blanks and a line end: the position behind that
// line end, where the logical line goes on; `at` itself otherwise.
std::size_t c_comment_state::skip_splices_from(std::string_view text, std::size_t at) {
    for (;;) {
        std::size_t i = at;
        if (i < text.size() && text[i] == '\\') {
            ++i;
        } else if (text.substr(i, 3) == backslash_trigraph) {
            i += 3;
        } else {
            return at;
        }
        while (i < text.size() && is_blank(text[i])) {
            ++i;
        }
        const std::size_t newline = newline_at(text, i);
        if (newline == 0) {
            return at;
        }
        at = past_newline(text, i, newline);
    }
}

// The position behind the line end at `at` of `length` bytes; a CR that ends the piece may be
// the first half of a CR LF whose LF starts the next piece.
std::size_t c_comment_state::past_newline(std::string_view text, std::size_t at,
                                          std::size_t length) {
    if (length == 1 && text[at] == '\r' && at + 1 == text.size()) {
        pending_line_feed_ = true;
    }
    return at + length;
}

namespace {
// The marks of a line, found through `slash_from(at)`: the first '/' of the line at or behind
// `at`, or npos. "/*" at p is a '/' at p with a '*' behind it, "*/" at p a '/' at p + 1 with a
// '*' before it: only the bytes beside the line's '/' bytes are looked at.
template <class first_slash>
bool take_marks(std::string_view line, bool& in_comment, const first_slash& slash_from) {
    const auto opening_from = [&](std::size_t from) {
        for (std::size_t at = slash_from(from); at != npos; at = slash_from(at + 1)) {
            if (at + 1 < line.size() && line[at + 1] == '*') {
                return at;
            }
        }
        return npos;
    };
    const auto closing_from = [&](std::size_t from) {
        for (std::size_t at = slash_from(from + 1); at != npos; at = slash_from(at + 1)) {
            if (line[at - 1] == '*') {
                return at - 1;
            }
        }
        return npos;
    };
    if (in_comment) {
        const std::size_t close = closing_from(0);
        if (close != npos && opening_from(close) == npos) {
            in_comment = false;
        }
        return false;
    }
    const std::size_t open = opening_from(0);
    if (open == npos) {
        return true;
    }
    if (closing_from(open) == npos) {
        in_comment = true;
    }
    return false;
}
}  // namespace

bool marker_comment_tracker::take_line(std::string_view line, bool holds_slash) {
    if (!holds_slash) {
        return !in_comment_;
    }
    return take_marks(line, in_comment_, [&](std::size_t at) { return find_byte(line, '/', at); });
}

bool marker_comment_tracker::take_line(std::string_view line, const std::uint32_t* slashes,
                                       std::size_t count) {
    return take_marks(line, in_comment_, [&](std::size_t at) {
        for (std::size_t i = 0; i < count; ++i) {
            if (slashes[i] >= at) {
                return static_cast<std::size_t>(slashes[i]);
            }
        }
        return npos;
    });
}

bool continues_on_next_line(std::string_view line) {
    // The line's own line end: LF, CR LF, or a lone CR at the very end of a last line.
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return splice_before(line, line.size()) != 0;
}

// In code only '/', '"' and '\'' matter: the bytes between them are passed over, 32 at a time.
std::size_t c_comment_state::take_code(std::string_view text, std::size_t at) {
    static const byte_set_finder code_marks("/\"'");
    while (at < text.size()) {
        const std::size_t next = code_marks.find(text, at);
        if (next == npos) {
            return text.size();
        }
        at = next + 1;
        if (text[next] == '"') {
            state_ = state::string_literal;
            return at;
        }
        if (text[next] == '\'') {
            state_ = state::character_literal;
            return at;
        }
        if (next >= 2 && text[next - 1] == '?' && text[next - 2] == '?') {
            continue;  // the trigraph ??/ is a backslash, which does nothing here
        }
        const std::size_t following = skip_splices(text, at);
        if (following >= text.size()) {
            pending_ = '/';
            return following;
        }
        if (text[following] == '*' || text[following] == '/') {
            state_ = text[following] == '*' ? state::block_comment : state::line_comment;
            return following + 1;
        }
    }
    return at;
}

std::size_t c_comment_state::take_literal(std::string_view text, std::size_t at, char quote) {
    // Only quotes, escapes, trigraphs and line ends matter inside a literal.
    static const byte_set_finder literal_marks("\"'\\?\r\n");
    while (at < text.size()) {
        if (pending_ == 0) {
            at = std::min(literal_marks.find(text, at), text.size());
        }
        at = skip_splices(text, at);
        if (at >= text.size()) {
            break;
        }
        const char c = text[at];
        const std::size_t width = text.substr(at, 3) == backslash_trigraph ? 3 : 1;
        if (pending_ == '\\') {
            pending_ = 0;  // the escaped byte
        } else if (c == '\\' || width == 3) {
            pending_ = '\\';
        } else if (c == quote) {
            state_ = state::code;
            return at + 1;
        } else if (const std::size_t newline = newline_at(text, at)) {
            state_ = state::code;  // an unclosed literal ends with its line
            return past_newline(text, at, newline);
        }
        at += width;
    }
    return at;
}

void c_comment_state::take(std::string_view text) {
    std::size_t at = 0;
    if (pending_line_feed_) {
        pending_line_feed_ = false;
        if (!text.empty() && text[0] == '\n') {
            at = 1;  // the LF of a CR LF whose CR ended the last piece
        }
    }
    while (at < text.size()) {
        at = skip_splices(text, at);
        if (at >= text.size()) {
            break;
        }
        switch (state_) {
            case state::code:
                if (pending_ == '/') {
                    pending_ = 0;
                    if (text[at] == '*' || text[at] == '/') {
                        state_ = text[at] == '*' ? state::block_comment : state::line_comment;
                        ++at;
                        break;
                    }
                }
                at = take_code(text, at);
                break;
            case state::block_comment: {
                if (pending_ == '*') {
                    pending_ = 0;
                    if (text[at] == '/') {
                        state_ = state::code;
                        ++at;
                        break;
                    }
                }
                const std::size_t star = find_byte(text, '*', at);
                if (star == npos) {
                    return;
                }
                const std::size_t following = skip_splices(text, star + 1);
                if (following >= text.size()) {
                    pending_ = '*';
                    return;
                }
                at = following;
                if (text[following] == '/') {
                    state_ = state::code;
                    ++at;
                }
                break;
            }
            case state::line_comment: {
                // A line comment ends with its line: at an LF, a CR LF or a lone CR.
                const std::size_t line_end = find_newline(text, at);
                if (line_end == npos) {
                    return;
                }
                if (splice_before(text, line_end) == 0) {
                    state_ = state::code;
                }
                at = past_newline(text, line_end, newline_at(text, line_end));
                break;
            }
            case state::string_literal:
                at = take_literal(text, at, '"');
                break;
            case state::character_literal:
                at = take_literal(text, at, '\'');
                break;
        }
    }
}

}  // namespace kova
