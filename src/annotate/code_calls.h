// The string calls that C code makes, as a compiler sees them: for the usage report, which
// must never call a record unused that the program calls. A call form or an alias counts where
// it stands in code (not in a comment, a string or a character literal, by C's own rules,
// whatever the marker tracking or the indentation decide for annotations) and where the byte
// before it cannot continue a name; its record counts where it is written as any C integer
// constant (decimal, octal, hexadecimal, with suffixes).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/annotator.h"

namespace kova {

struct code_call {
    std::size_t line = 0;  // counted from 1
    int slot = 0;
    std::optional<int> record;  // where the argument is an integer constant
    bool plain_record = false;  // written as the annotations read it (a plain decimal number)
    std::string call;           // as written, up to its ')' (cut when long)
};

// The value of a C integer constant standing alone in `text` (blanks around it allowed, and a
// leading '+'), or nothing.
std::optional<long long> c_integer_constant(std::string_view text);

// Every call of a string in C code of `source` (up to its first 0x1A, as the annotator reads
// it): the call form of every string file number written as a constant, and every alias.
std::vector<code_call> calls_in_code(std::string_view source, const catalogue_view& catalogue);

}  // namespace kova
