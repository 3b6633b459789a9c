#include "catalogue/registration.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "common/dos_text.h"
#include "common/text.h"
#include "platform/dos_path.h"

namespace kova {

namespace {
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

bool is_slot_number(int number) {
    return number >= 0 && number < string_file_numbers;
}

// "N alias": the first word ends at the first space (a tab does not end it); everything behind
// that one space, spaces included, is the alias.
void read_alias_line(std::string_view line, slot_table& slots) {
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
    slots[number].name = std::string(*name);
    return true;
}

}  // namespace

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
        if (auto failed = store.open_string_file(number, directory, name)) {
            warnings.push_back(std::move(*failed));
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
