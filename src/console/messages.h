// The message texts of the program, one place for all of them.
#pragma once

#include <string>
#include <string_view>

#include "common/configuration_trap.h"
#include "common/dangling_reference.h"
#include "common/failure.h"

namespace kova {

// The text shown after "(E) " or "(W) ".
std::string message_text(const failure& failed);

// Why a call names no string: "record 99 does not exist, string file 0 (MAIN.STR) has 40
// records" and the like, for the check's warnings and the usage report.
std::string dangling_reason(const dangling_reference& reference);

// The check's lines, in the FILE:LINE form of compilers, control bytes escaped:
// "main.c:15: warning: get_stringx(0, 99): record 99 does not exist, ..." and
// "main.c: annotations out of date".
std::string dangling_warning(std::string_view source, const dangling_reference& reference);
std::string out_of_date_notice(std::string_view source);

// "KOVA.CFG:3: warning: ..." for a trap in the configuration (the check's and the report's).
std::string configuration_warning(const configuration_trap& trap);

}  // namespace kova
