// A call in a source that names a string that is not there, as the engine finds it: data only;
// the console words it (`dangling_reason` in console/messages.h).
#pragma once

#include <cstddef>
#include <string>

namespace kova {

struct dangling_reference {
    enum class kind {
        missing_record,  // `record` is outside the string file's `record_count` records
        no_such_number,  // `slot` is past the 20 string file numbers
        not_looked_for,  // `slot` is at or past BBSUTL.C's `registrations`
        not_registered,  // `slot` names no string file, or one that was dropped
    };
    std::size_t line = 0;  // counted from 1 in the source as it was
    std::string call;      // as written
    kind why = kind::missing_record;
    int slot = 0;
    std::string name;  // the string file's, where it has one
    int record = 0;
    int record_count = 0;
    int registrations = 0;
};

}  // namespace kova
