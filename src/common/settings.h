// The run settings, read from the command line and read by every stage of a run.
#pragma once

#include <string>
#include <string_view>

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

// What --report writes: nothing asked, the plain text, or JSON.
enum class report_format { none, text, json };

// Long options, for build pipelines.
struct pipeline_options {
    bool check = false;   // --check: compare, report and write nothing
    bool strict = false;  // --strict: dangling references count as out of date
    bool utf8 = false;    // --utf8: record texts (code page 437) written as UTF-8
    bool plain = false;   // --plain: the plain log on a terminal too
    report_format report = report_format::none;  // --report[=json]: string usage, no writes
};

struct run_settings {
    run_flags flags;
    pipeline_options pipeline;
    std::string string_directory;  // upper case, ends in a backslash
    std::string listfile_name;     // as typed
};

// The string directory as a run uses it: upper-cased (a-z only) and ending in a backslash (an
// empty one becomes a lone backslash).
std::string normalised_string_directory(std::string_view typed);

}  // namespace kova
