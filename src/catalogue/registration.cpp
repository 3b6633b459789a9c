/*
 * Fills the slot table from two text files and then weeds it: aliases come from KOVA.CFG, names
 * from BBSUTL.C, and a name whose string file proves unusable is emptied again. The loaders must
 * therefore run before check_string_files, and any_string_file tells something about usable files
 * only after it. The trap search reads both files a second time with the same line parsing but
 * into tables of its own, so it changes no slot.
 */
#include "catalogue/registration.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "common/dos_text.h"
#include "common/text.h"
#include "platform/dos_path.h"

namespace kova {

namespace {
// Matched byte for byte, bracket included: a call written with a space before the bracket is not
// found.
constexpr std::string_view registration_call = "set_strings_fn(";

// The file's text, or the system's reason (an errno value) why it cannot be read.
std::variant<text_reader, int> open_text(const platform::file_system& files,
                                         std::string_view name) {
    auto read = files.read_bytes(platform::resolve_dos_path(files, name));
    if (!read.bytes) {
        return read.error;
    }
    return text_reader(decode_dos_text(*read.bytes));
}

// Guards each index into the slot table that comes from a file's text.
bool is_slot_number(int number) {
    return number >= 0 && number < string_file_numbers;
}

// "N alias": the first word ends at the first space (a tab does not end it); everything behind
// that one space, spaces included, is the alias.
void read_alias_line(std::string_view line, slot_table& slots) {
    // Without this the line feed would become part of the alias, and a number followed by one
    // space alone would seem to have one.
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    token_cursor cursor(line);
    const auto word = cursor.next(" ");
    if (!word || cursor.rest().empty()) {
        return;
    }
    const int number = decimal_value(*word);
    if (is_slot_number(number)) {
        // A later line for the same number replaces the alias of an earlier one.
        slots[number].alias = std::string(cursor.rest());
    }
}

// A registration line: set_strings_fn( number , anything " name " where the name is the fourth
// token. Returns whether the line registered a name.
bool read_registration_line(std::string_view line, slot_table& slots) {
    const auto call = line.find(registration_call);
    if (call == std::string_view::npos) {
        return false;
    }
    // Cutting starts at the call, so text before it on the line does not shift the tokens. For
    // set_strings_fn(0, "MAIN.STR"); they are set_strings_fn, 0, a single space and MAIN.STR.
    token_cursor cursor(line.substr(call));
    const auto function = cursor.next("(");
    const auto number_text = cursor.next(",");
    const auto before_name = cursor.next("\"");
    const auto name = cursor.next("\"");
    if (!function || !number_text || !before_name || !name) {
        return false;
    }
    const int number = decimal_value(*number_text);
    if (!is_slot_number(number)) {
        return false;
    }
    // A number registered twice keeps the later name, yet both lines return true and are counted.
    slots[number].name = std::string(*name);
    return true;
}

// Where C comments stand in BBSUTL.C's lines, for the trap of a registration inside one: the
// comment marks outside string literals, a block comment carried from line to line.
class comment_map {
public:
    // Whether the byte at `at` of `line` lies in a comment, given what the lines before left
    // open; call for each line in turn, then `end_line`.
    bool in_comment_at(std::string_view line, std::size_t at) const {
        const auto state = state_at(line, at);
        return state.block || state.line;
    }
    // Only an open block comment passes to the next line; a line comment or an unclosed literal
    // ends with its line.
    void end_line(std::string_view line) { in_block_ = state_at(line, line.size()).block; }

private:
    struct state {
        bool block = false;
        bool line = false;
    };
    // Scans from the line's start and gives the state just before `at`, beginning inside a block
    // comment if the line before left one open.
    state state_at(std::string_view line, std::size_t at) const {
        state found{in_block_, false};
        bool literal = false;
        char quote = 0;
        for (std::size_t i = 0; i < at && i < line.size(); ++i) {
            const char c = line[i];
            // May look at the byte at `at` itself or behind it; the NUL at the line's end matches
            // no comment mark.
            const char next = i + 1 < line.size() ? line[i + 1] : '\0';
            if (found.block) {
                if (c == '*' && next == '/') {
                    found.block = false;
                    ++i;
                }
            } else if (literal) {
                if (c == '\\') {
                    // Skips the escaped byte, so that \" does not end the literal.
                    ++i;
                } else if (c == quote) {
                    literal = false;
                }
            } else if (c == '"' || c == '\'') {
                literal = true;
                quote = c;
            } else if (c == '/' && next == '/') {
                found.line = true;
                return found;
            } else if (c == '/' && next == '*') {
                found.block = true;
                ++i;
            }
        }
        return found;
    }

    bool in_block_ = false;
};

// Cuts a line just as read_alias_line does, so that the traps judge the alias a run would use.
// `word` is set only when an alias is returned.
std::optional<std::string_view> alias_of(std::string_view line, std::string_view& word) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    token_cursor cursor(line);
    const auto first = cursor.next(" ");
    if (!first || cursor.rest().empty()) {
        return std::nullopt;
    }
    word = *first;
    return cursor.rest();
}

// One digit after blanks and an optional sign is enough: "+7x" passes, "MENU" and a lone "-" do
// not.
bool holds_a_number(std::string_view word) {
    std::size_t at = 0;
    while (at < word.size() && is_blank(word[at])) {
        ++at;
    }
    if (at < word.size() && (word[at] == '+' || word[at] == '-')) {
        ++at;
    }
    return at < word.size() && word[at] >= '0' && word[at] <= '9';
}
}  // namespace

std::vector<configuration_trap> configuration_traps(const platform::file_system& files) {
    std::vector<configuration_trap> traps;
    // The reader points into `opened`, which therefore has to live as long as the loop.
    if (auto opened = open_text(files, "KOVA.CFG");
        auto* reader = std::get_if<text_reader>(&opened)) {
        std::size_t line_number = 0;
        while (const auto line = reader->read_line()) {
            ++line_number;
            std::string_view word;
            const auto alias = alias_of(*line, word);
            if (!alias) {
                continue;
            }
            const int number = decimal_value(word);
            // Tested first, so a line gives one trap at most, even when its alias also ends in
            // blanks.
            if (!holds_a_number(word)) {
                traps.push_back({"KOVA.CFG", line_number,
                                 configuration_trap::kind::alias_number_missing,
                                 std::string(*alias), number});
            } else if (!alias->empty() && (alias->back() == ' ' || alias->back() == '\t')) {
                traps.push_back({"KOVA.CFG", line_number,
                                 configuration_trap::kind::alias_ends_in_blanks,
                                 std::string(*alias), number});
            }
        }
    }
    if (auto opened = open_text(files, "BBSUTL.C");
        auto* reader = std::get_if<text_reader>(&opened)) {
        std::size_t line_number = 0;
        comment_map comments;
        while (const auto line = reader->read_line()) {
            ++line_number;
            // Fresh for each line, because read_registration_line shows the number only by the
            // slot it fills; the loop below looks for that slot.
            slot_table registered{};
            const auto call = line->find(registration_call);
            if (call != std::string_view::npos && read_registration_line(*line, registered)) {
                int number = 0;
                while (number < string_file_numbers && registered[number].name.empty()) {
                    ++number;
                }
                const std::string& name = registered[number].name;
                // load_string_file_names takes no notice of comments, so such a line still
                // registers its file.
                if (comments.in_comment_at(*line, call)) {
                    traps.push_back({"BBSUTL.C", line_number,
                                     configuration_trap::kind::registration_in_comment, name,
                                     number});
                } else if (name.find_first_of("();\"' \t") != std::string::npos) {
                    // The name is whatever stood between the quotes; "MY FILE.STR" is reported for
                    // its space.
                    traps.push_back({"BBSUTL.C", line_number,
                                     configuration_trap::kind::registered_name_suspect, name,
                                     number});
                }
            }
            // Needed for lines without a call too, since they may open or close a block comment,
            // and only after in_comment_at, which relies on the state at the line's start.
            comments.end_line(*line);
        }
    }
    return traps;
}

std::optional<failure> load_aliases(const platform::file_system& files, slot_table& slots) {
    auto opened = open_text(files, "KOVA.CFG");
    auto* reader = std::get_if<text_reader>(&opened);
    if (reader == nullptr) {
        return failure{failure_kind::cannot_open_configuration, "KOVA.CFG", std::get<int>(opened)};
    }
    while (const auto line = reader->read_line()) {
        read_alias_line(*line, slots);
    }
    return std::nullopt;
}

std::optional<failure> load_string_file_names(const platform::file_system& files, slot_table& slots,
                                              int& name_count) {
    auto opened = open_text(files, "BBSUTL.C");
    auto* reader = std::get_if<text_reader>(&opened);
    if (reader == nullptr) {
        return failure{failure_kind::cannot_open_bbsutl, "BBSUTL.C", std::get<int>(opened)};
    }
    // Adds to the caller's `name_count`, which must start at 0. It counts registering lines, not
    // different numbers, and reading stops once there are as many as slots.
    while (name_count < string_file_numbers) {
        const auto line = reader->read_line();
        if (!line) {
            break;
        }
        if (read_registration_line(*line, slots)) {
            ++name_count;
        }
    }
    if (name_count == 0) {
        return failure{failure_kind::no_string_file_names};
    }
    return std::nullopt;
}

std::vector<failure> check_string_files(string_store& store, slot_table& slots,
                                        std::string_view directory) {
    std::vector<failure> warnings;
    for (int number = 0; number < string_file_numbers; ++number) {
        std::string& name = slots[number].name;
        if (name.empty()) {
            continue;
        }
        // `name` refers to the slot itself, so clearing it drops the file; each warning is built
        // before that, while the name is still there.
        if (auto failed = store.open_string_file(number, directory, name)) {
            warnings.push_back(std::move(*failed));
            // The count is in signed 16 bits: 40000 records come out as -25536, and the file is
            // dropped like an empty one.
            name.clear();
        } else if (store.string_count(number) < 1) {
            warnings.push_back(
                failure::of_string_file(failure_kind::string_file_is_empty, number, name));
            name.clear();
        }
    }
    return warnings;
}

bool any_string_file(const slot_table& slots) {
    return std::any_of(slots.begin(), slots.end(),
                       [](const string_slot& slot) { return !slot.name.empty(); });
}

}  // namespace kova
