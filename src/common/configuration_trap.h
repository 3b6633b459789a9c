// A line of KOVA.CFG or BBSUTL.C that the run reads in a way its author cannot have meant, as
// the catalogue finds it: data only; the console words it (`configuration_warning`).
#pragma once

#include <cstddef>
#include <string>

namespace kova {

struct configuration_trap {
    enum class kind {
        alias_ends_in_blanks,     // KOVA.CFG: the alias ends in blanks or tabs, never matched
        alias_number_missing,     // KOVA.CFG: the line's first word is no number (a comment)
        registered_name_suspect,  // BBSUTL.C: the name holds ( ) ; a quote or a blank
        registration_in_comment,  // BBSUTL.C: the call stands in a C comment, and counts
    };
    std::string file;  // "KOVA.CFG" or "BBSUTL.C"
    std::size_t line = 0;
    kind why = kind::alias_ends_in_blanks;
    std::string text;  // the alias or the name as the run reads it
    int number = 0;    // the string file number the run gives it
};

}  // namespace kova
