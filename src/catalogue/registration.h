// Which string file stands under which number, and under which alias call form.
//
// BBSUTL.C registers the files with calls such as
//     set_strings_fn(0, "MAIN.STR");
// and the optional KOVA.CFG gives an alias call form per number, one per line:
//     1 MENU_MSG(
#pragma once

#include <array>
#include <string>

#include "catalogue/string_store.h"
#include "common/settings.h"
#include "console/panel.h"
#include "platform/file_system.h"

namespace kova {

struct string_slot {
    std::string name;   // the string file's name; empty when the number is not in use
    std::string alias;  // an alias call form, or empty
};

using slot_table = std::array<string_slot, string_file_numbers>;

// Reads the aliases from KOVA.CFG in the current directory; warns when it is missing.
void load_aliases(const platform::file_system& files, slot_table& slots, panel& status);

// Reads the registrations from BBSUTL.C in the current directory into the slots and
// `flags.name_count`. Returns false, after showing the error, when the file is missing or
// registers nothing.
bool load_string_file_names(const platform::file_system& files, slot_table& slots, run_flags& flags,
                            panel& status);

// Opens every registered string file; a file that cannot be opened or holds no record is
// dropped with a warning (its slot's name emptied).
void check_string_files(string_store& store, slot_table& slots, std::string_view directory,
                        panel& status);

}  // namespace kova
