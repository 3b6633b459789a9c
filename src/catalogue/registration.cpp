#include "catalogue/registration.h"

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

std::string slot_message(int number, std::string_view name, std::string_view format_before,
                         std::string_view format_after) {
    std::string message(format_before);
    message += std::to_string(number);
    message += " (";
    message += name;
    message += ")";
    message += format_after;
    return message;
}
}  // namespace

void load_aliases(const platform::file_system& files, slot_table& slots, panel& status) {
    auto opened = open_text(files, "KOVA.CFG");
    auto* reader = std::get_if<text_reader>(&opened);
    if (reader == nullptr) {
        status.show_warning("Cannot open KOVA.CFG");
        return;
    }
    while (const auto line = reader->read_line()) {
        read_alias_line(*line, slots);
    }
}

bool load_string_file_names(const platform::file_system& files, slot_table& slots, run_flags& flags,
                            panel& status) {
    auto opened = open_text(files, "BBSUTL.C");
    auto* reader = std::get_if<text_reader>(&opened);
    if (reader == nullptr) {
        status.show_failure({"Cannot open BBSUTL.C", "BBSUTL.C", std::get<int>(opened), {}});
        return false;
    }
    while (flags.name_count < string_file_numbers) {
        const auto line = reader->read_line();
        if (!line) {
            break;
        }
        if (read_registration_line(*line, slots)) {
            ++flags.name_count;
        }
    }
    if (flags.name_count == 0) {
        status.show_error("No string file names found to process.");
        return false;
    }
    return true;
}

void check_string_files(string_store& store, slot_table& slots, std::string_view directory,
                        panel& status) {
    for (int number = 0; number < string_file_numbers; ++number) {
        std::string& name = slots[number].name;
        if (name.empty()) {
            continue;
        }
        if (store.open_string_file(number, directory, name, 0) == -1) {
            status.show_warning(
                slot_message(number, name, "Cannot access string file ", " - Not Processing!"));
            name.clear();
        } else if (store.string_count(number) < 1) {
            status.show_warning(
                slot_message(number, name, "String file ", " has 0 strings - Not Processing!"));
            name.clear();
        }
    }
}

}  // namespace kova
