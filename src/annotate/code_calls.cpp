/*
 * Finds string calls in C text and tells which of them name a string that does not exist.
 * calls_in_code drives c_lexer step by step over the text, and at each code byte that could begin
 * a call tries call_form_at, then alias_at; call_at turns a hit into a code_call with its record
 * and byte positions. dangling_of then holds such a call against the catalogue. File numbers and
 * records both go through c_integer_constant, so both may be written in decimal, octal or
 * hexadecimal.
 */
#include "annotate/code_calls.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "common/text.h"

namespace kova {

namespace {
constexpr std::string_view call_name = "get_stringx(";

// Counts the bytes of an integer suffix at the start of the text: one u and one l or ll, in either
// order and case. The two letters of ll must match, so LLu gives 3 while lL gives 1, and the
// leftover L then makes c_integer_constant refuse the text.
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
            // An unclosed call stops at the statement's or the line's end, so it cannot swallow
            // the code behind it.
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
        // The leading 0 stays among the digits, so a lone 0 is a constant of value 0; 010 gives 8,
        // and 09 stops at the 9 and is refused below.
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
        // Once the value has reached 2^40, further digits are dropped, which keeps it from
        // overflowing and still far above the 32767 that the callers accept.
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

namespace {
// C's view of a text, byte by byte: whether a byte stands in code, and the line it is on.
class c_lexer {
public:
    explicit c_lexer(std::string_view text) : text_(text) {}

    // Takes the byte at `at` (and a second one where a mark or an escape takes two); whether
    // the byte stands in code, outside comments and literals. Returns the next position.
    std::size_t step(std::size_t at, bool& in_code) {
        in_code = false;
        const char c = text_[at];
        const char next = at + 1 < text_.size() ? text_[at + 1] : '\0';
        // Line ends are taken before the state is looked at, so lines are counted inside comments
        // and literals too.
        if (c == '\n') {
            ++line_;
            if (now_ == state::line_comment) {
                now_ = state::code;
            }
            return at + 1;
        }
        switch (now_) {
            case state::block_comment:
                if (c == '*' && next == '/') {
                    now_ = state::code;
                    return at + 2;
                }
                return at + 1;
            case state::line_comment:
                return at + 1;
            case state::string_literal:
            case state::character_literal:
                if (c == '\\') {
                    // The escaped byte is skipped with its backslash, so \" does not close the
                    // literal; an escaped LF never reaches the count above and is counted here.
                    line_ += next == '\n';
                    return at + 2;
                }
                if (c == (now_ == state::string_literal ? '"' : '\'')) {
                    now_ = state::code;
                }
                return at + 1;
            case state::code:
                break;
        }
        if (c == '/' && (next == '*' || next == '/')) {
            now_ = next == '*' ? state::block_comment : state::line_comment;
            return at + 2;
        }
        if (c == '"' || c == '\'') {
            now_ = c == '"' ? state::string_literal : state::character_literal;
            return at + 1;
        }
        in_code = true;
        return at + 1;
    }
    std::size_t line() const { return line_; }

private:
    enum class state { code, block_comment, line_comment, string_literal, character_literal };
    std::string_view text_;
    state now_ = state::code;
    std::size_t line_ = 1;
};

code_call call_at(std::string_view source, std::size_t at, std::size_t behind_key, int slot,
                  std::size_t line) {
    const std::size_t end = argument_end(source, behind_key);
    code_call call;
    call.line = line;
    call.slot = slot;
    const std::string_view argument = source.substr(behind_key, end - behind_key);
    // A constant above 32767 leaves the record empty, as a variable does, and dangling_of then
    // reports nothing for it. A minus sign is refused by c_integer_constant, so a record held here
    // is never negative.
    if (const auto value = c_integer_constant(argument); value && *value <= 32767) {
        call.record = static_cast<int>(*value);
        call.plain_record = plain_record(argument).has_value();
    }
    call.at = at;
    call.record_begin = behind_key;
    call.record_end = end;
    // Takes in the ')' only where argument_end stopped at one; at a ';', a line end or the text's
    // end the call ends with its argument.
    call.end = end + (end < source.size() && source[end] == ')');
    call.call = std::string(source.substr(at, std::min(call.end, at + 160) - at));
    return call;
}

// The string file a call form at `at` names (get_stringx(N, with N a constant), and where its
// record begins.
std::optional<std::pair<int, std::size_t>> call_form_at(std::string_view source, std::size_t at,
                                                        bool any_number) {
    if (source.compare(at, call_name.size(), call_name) != 0) {
        return std::nullopt;
    }
    const std::size_t comma = source.find(',', at + call_name.size());
    const std::size_t close = argument_end(source, at + call_name.size());
    // The comma must lie inside this call: in get_stringx(4); f(a, b) the first comma found
    // belongs to f, behind the ')' at which close stands.
    if (comma == std::string_view::npos || comma >= close) {
        return std::nullopt;
    }
    const auto number =
        c_integer_constant(source.substr(at + call_name.size(), comma - at - call_name.size()));
    if (!number || *number < 0 || *number >= (any_number ? 32768 : string_file_numbers)) {
        return std::nullopt;
    }
    return std::pair{static_cast<int>(*number), comma + 1};
}

// The string file whose alias stands at `at`, or -1.
int alias_at(std::string_view source, std::size_t at, const catalogue_view& catalogue) {
    // The lowest slot wins where several aliases match at the same place.
    for (int slot = 0; slot < string_file_numbers; ++slot) {
        const std::string& alias = catalogue.slots[slot].alias;
        if (!alias.empty() && source.compare(at, alias.size(), alias) == 0 &&
            stands_alone(source, at, alias)) {
            return slot;
        }
    }
    return -1;
}
}  // namespace

std::vector<code_call> calls_in_code(std::string_view source, const catalogue_view& catalogue,
                                     bool any_number) {
    source = source.substr(0, std::min(source.size(), source.find('\x1a')));
    std::vector<code_call> calls;
    // The bytes a call can begin with: most bytes of code need no closer look.
    std::array<bool, 256> may_begin{};
    may_begin[static_cast<unsigned char>(call_name.front())] = true;
    for (const auto& slot : catalogue.slots) {
        if (!slot.alias.empty()) {
            may_begin[static_cast<unsigned char>(slot.alias.front())] = true;
        }
    }
    c_lexer lexer(source);
    for (std::size_t at = 0; at < source.size();) {
        bool in_code = false;
        const std::size_t next = lexer.step(at, in_code);
        if (in_code && may_begin[static_cast<unsigned char>(source[at])]) {
            // The call form is tried first, so a place that matches both gives one call, by its
            // number.
            const auto form = stands_alone(source, at, call_name)
                                  ? call_form_at(source, at, any_number)
                                  : std::nullopt;
            if (form) {
                calls.push_back(call_at(source, at, form->second, form->first, lexer.line()));
            } else if (const int slot = alias_at(source, at, catalogue); slot >= 0) {
                calls.push_back(call_at(source, at, at + catalogue.slots[slot].alias.size(), slot,
                                        lexer.line()));
                calls.back().alias = true;
            }
        }
        // Goes on by one lexer step, not behind the call found, so calls inside an argument are
        // found too: get_stringx(2, get_stringx(3, 1)) gives slot 2 without a record, then slot 3
        // with record 1.
        at = next;
    }
    return calls;
}

std::optional<dangling_reference> dangling_of(const code_call& call,
                                              const catalogue_view& catalogue) {
    if (!call.record) {
        return std::nullopt;  // a variable or an expression: nothing that can be known
    }
    // Has to come before the slot is used below: with any_number a call may carry a number past
    // the 20 slots, which would index outside the table.
    if (auto unusable = unusable_file_number(call.slot, catalogue)) {
        if (call.alias) {
            return std::nullopt;  // as an alias of no string file: the check says nothing
        }
        unusable->line = call.line;
        unusable->call = call.call;
        return unusable;
    }
    const int count = catalogue.store.string_count(call.slot);
    // Records count from 1: with 12 records, 1 to 12 exist, and 0 and 13 are reported.
    if (*call.record >= 1 && *call.record <= count) {
        return std::nullopt;
    }
    dangling_reference missing;
    missing.line = call.line;
    missing.call = call.call;
    missing.slot = call.slot;
    missing.name = catalogue.slots[call.slot].name;
    missing.why = dangling_reference::kind::missing_record;
    missing.record = *call.record;
    missing.record_count = count;
    return missing;
}

}  // namespace kova
