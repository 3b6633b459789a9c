// The command line:
//   KOVA [-B] [-C] [-Q] [-F] path file
// with the long options --check, --strict, --utf8, --plain, --report[=json], --help and
// --version anywhere; or
//   KOVA --dump [--utf8] FILE.STR
//   KOVA --lsp [path [listfile]]
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/settings.h"

namespace kova {

// The usage text is printed: because it was asked for ("/?"), or because the command line
// cannot be run (too few arguments, an unknown long option, --strict alone), which is an error
// to make. `problem` is the line printed behind the text, where there is one.
struct usage_request {
    bool asked = false;
    std::string problem;
};
struct help_request {};
struct version_request {};
// --dump FILE: a string file's records as text.
struct dump_request {
    std::string file;
    bool utf8 = false;
};

// --lsp [path [listfile]]: the language server over standard input and output.
struct lsp_request {
    std::optional<std::string> string_directory;
    std::optional<std::string> listfile;
    bool utf8 = false;
};

using command_line = std::variant<usage_request, help_request, version_request, dump_request,
                                  lsp_request, run_settings>;

// `arguments` excludes the program's own name.
command_line parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();
// The usage text followed by the long options.
std::string help_text();
std::string version_text();

}  // namespace kova
