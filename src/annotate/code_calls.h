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
#include "common/dangling_reference.h"

namespace kova {

struct code_call {
    std::size_t line = 0;  // counted from 1
    int slot = 0;
    std::optional<int> record;  // where the argument is an integer constant
    bool plain_record = false;  // written as the annotations read it (a plain decimal number)
    bool alias = false;         // the call is the slot's alias, not get_stringx(N,
    std::string call;           // as written, up to its ')' (cut when long)
    // Where it stands in the source: the call's first byte, the record argument's bytes (behind
    // the key up to the closing ')', the line's end or the text's), and the end of the call
    // (behind its ')' where it has one).
    std::size_t at = 0;
    std::size_t record_begin = 0;
    std::size_t record_end = 0;
    std::size_t end = 0;
};

// The value of a C integer constant standing alone in `text` (blanks around it allowed, and a
// leading '+'), or nothing.
std::optional<long long> c_integer_constant(std::string_view text);

// Every call of a string in C code of `source` (up to its first 0x1A, as the annotator reads
// it): the call form of every string file number (0 to 19; with `any_number` also past them)
// written as a constant, and every alias.
std::vector<code_call> calls_in_code(std::string_view source, const catalogue_view& catalogue,
                                     bool any_number = false);

// What a call names that is not there, as the check tells it: a record outside its string
// file's records, or a get_stringx(N, whose N names no usable string file. Nothing for a call
// whose string exists, whose record is no constant, or that is an alias of a number without a
// usable string file (it names nothing that could be missing).
std::optional<dangling_reference> dangling_of(const code_call& call,
                                              const catalogue_view& catalogue);

}  // namespace kova
