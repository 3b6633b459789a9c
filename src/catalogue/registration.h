// Which string file stands under which number, and under which alias call form.
//
// BBSUTL.C registers the files with calls such as
//     set_strings_fn(0, "MAIN.STR");
// and the optional KOVA.CFG gives an alias call form per number, one per line:
//     1 MENU_MSG(
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/string_store.h"
#include "common/configuration_trap.h"
#include "common/failure.h"
#include "platform/file_system.h"

namespace kova {

struct string_slot {
    std::string name;   // the string file's name; empty when the number is not in use
    std::string alias;  // an alias call form, or empty
};

using slot_table = std::array<string_slot, string_file_numbers>;

// Reads the aliases from KOVA.CFG in the current directory into the slots; the warning when it
// cannot be read.
std::optional<failure> load_aliases(const platform::file_system& files, slot_table& slots);

// Reads the registrations from BBSUTL.C in the current directory into the slots and
// `name_count` (0 to 20); the error when the file cannot be read or registers nothing.
std::optional<failure> load_string_file_names(const platform::file_system& files, slot_table& slots,
                                              int& name_count);

// Opens every registered string file; a file that cannot be opened or holds no record is
// dropped (its slot's name emptied), with a warning each, returned in slot order.
std::vector<failure> check_string_files(string_store& store, slot_table& slots,
                                        std::string_view directory);

// The traps in KOVA.CFG and BBSUTL.C, for the check and the report; the run's own reading of
// the files stays as it is. Files that cannot be read have none.
std::vector<configuration_trap> configuration_traps(const platform::file_system& files);

// Whether any slot still names a usable string file.
bool any_string_file(const slot_table& slots);

}  // namespace kova
