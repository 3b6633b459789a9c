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

// Long options, for build pipelines.
struct pipeline_options {
    bool check = false;   // --check: compare, report and write nothing
    bool strict = false;  // --strict: dangling references count as out of date
};

struct run_settings {
    run_flags flags;
    pipeline_options pipeline;
    std::string string_directory;  // upper case, ends in a backslash
    std::string listfile_name;     // as typed
};

// The command line asks for the usage text; `unknown_option` names a long option that does
// not exist.
struct usage_request {
    std::string unknown_option;
};
struct help_request {};
struct version_request {};

using command_line = std::variant<usage_request, help_request, version_request, run_settings>;

// `arguments` excludes the program's own name.
command_line parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();
// The usage text followed by the long options.
std::string help_text();
std::string version_text();

}  // namespace kova
