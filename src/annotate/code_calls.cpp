#include "annotate/code_calls.h"

#include <cstdlib>

#include "common/text.h"

namespace kova {

namespace {
constexpr std::string_view call_name = "get_stringx(";

bool continues_a_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t suffix_length(std::string_view text) {
    std::size_t at = 0;
    bool u = false, l = false;
    while (at < text.size()) {
        const char c = text[at];
        if ((c == 'u' || c == 'U') && !u) {
            u = true;
            ++at;
        } else if ((c == 'l' || c == 'L') && !l) {
            l = true;
            ++at;
            if (at < text.size() && text[at] == c) {
                ++at;  // ll or LL
            }
        } else {
            break;
        }
    }
    return at;
}

// The argument text from `at` (just behind the key) up to the ')' that closes the call at depth
// 0, or to the end of the text; its end.
std::size_t argument_end(std::string_view text, std::size_t at) {
    int depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) {
                return at;
            }
            --depth;
        } else if (c == ';' || c == '\n') {
            return at;
        }
    }
    return at;
}
}  // namespace

std::optional<long long> c_integer_constant(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    int base = 10;
    std::size_t at = 0;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    } else if (text[0] == '0') {
        base = 8;
    }
    const std::size_t digits = at;
    long long value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0 || digit >= base) {
            break;
        }
        value = value < (1LL << 40) ? value * base + digit : value;
    }
    if (at == digits) {
        return std::nullopt;  // "0x" alone
    }
    at += suffix_length(text.substr(at));
    if (at != text.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<code_call> calls_in_code(std::string_view source, const catalogue_view& catalogue) {
    source = source.substr(0, std::min(source.size(), source.find('\x1a')));
    std::vector<code_call> calls;
    enum class state { code, block_comment, line_comment, string_literal, character_literal };
    state now = state::code;
    std::size_t line = 1;
    const auto take_call = [&](std::size_t at, std::size_t behind_key, int slot) {
        const std::size_t end = argument_end(source, behind_key);
        code_call call;
        call.line = line;
        call.slot = slot;
        const std::string_view argument = source.substr(behind_key, end - behind_key);
        if (const auto value = c_integer_constant(argument); value && *value <= 32767) {
            call.record = static_cast<int>(*value);
            call.plain_record = plain_record(argument).has_value();
        }
        const std::size_t shown_end =
            std::min(end + (end < source.size() && source[end] == ')'), at + 160);
        call.call = std::string(source.substr(at, shown_end - at));
        calls.push_back(std::move(call));
    };
    for (std::size_t at = 0; at < source.size(); ++at) {
        const char c = source[at];
        const char next = at + 1 < source.size() ? source[at + 1] : '\0';
        if (c == '\n') {
            ++line;
            if (now == state::line_comment) {
                now = state::code;
            }
            continue;
        }
        switch (now) {
            case state::block_comment:
                if (c == '*' && next == '/') {
                    now = state::code;
                    ++at;
                }
                continue;
            case state::line_comment:
                continue;
            case state::string_literal:
            case state::character_literal:
                if (c == '\\') {
                    ++at;
                    line += at < source.size() && source[at] == '\n';
                } else if (c == (now == state::string_literal ? '"' : '\'')) {
                    now = state::code;
                }
                continue;
            case state::code:
                break;
        }
        if (c == '/' && next == '*') {
            now = state::block_comment;
            ++at;
            continue;
        }
        if (c == '/' && next == '/') {
            now = state::line_comment;
            continue;
        }
        if (c == '"' || c == '\'') {
            now = c == '"' ? state::string_literal : state::character_literal;
            continue;
        }
        const bool boundary = at == 0 || !continues_a_name(source[at - 1]);
        if (boundary && source.compare(at, call_name.size(), call_name) == 0) {
            // get_stringx(N, record): N a constant naming a string file.
            const std::size_t comma = source.find(',', at + call_name.size());
            const std::size_t close = argument_end(source, at + call_name.size());
            if (comma != std::string_view::npos && comma < close) {
                const auto number = c_integer_constant(
                    source.substr(at + call_name.size(), comma - at - call_name.size()));
                if (number && *number >= 0 && *number < string_file_numbers) {
                    take_call(at, comma + 1, static_cast<int>(*number));
                }
            }
            continue;
        }
        for (int slot = 0; slot < string_file_numbers; ++slot) {
            const std::string& alias = catalogue.slots[slot].alias;
            if (alias.empty() || source.compare(at, alias.size(), alias) != 0) {
                continue;
            }
            if (continues_a_name(alias.front()) && !boundary) {
                continue;
            }
            take_call(at, at + alias.size(), slot);
            break;
        }
    }
    return calls;
}

}  // namespace kova
