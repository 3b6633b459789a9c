// The run settings read from the command line:
//   KOVA [-B] [-C] [-Q] [-F] path file
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kova {

inline constexpr std::string_view program_name = "KOVA";
inline constexpr std::string_view program_version = "1.00";
inline constexpr std::string_view program_date = "Mar 06 1994";

struct run_flags {
    bool backup = true;       // keep the .bak copy of every rewritten source
    bool c_comments = false;  // annotations as /* ... */ where the text allows it
    bool quote_text = false;  // the string text between single quotes
    bool show_file = false;   // the string file's name in the annotation's label
    int name_count = 0;       // string file names registered from BBSUTL.C, 0 to 20
};

struct run_settings {
    run_flags flags;
    std::string string_directory;  // upper case, ends in a backslash
    std::string listfile_name;     // as typed
};

// The command line asks for the usage text.
struct usage_request {};

using command_line = std::variant<usage_request, run_settings>;

// `arguments` excludes the program's own name.
command_line parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();

}  // namespace kova
