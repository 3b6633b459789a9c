// The command line:
//   KOVA [-B] [-C] [-Q] [-F] path file
// with the long options --check, --strict, --utf8, --report[=json], --help and --version
// anywhere.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/settings.h"

namespace kova {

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
