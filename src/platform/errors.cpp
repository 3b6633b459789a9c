/*
 * Tells write failures for want of space, quota or descriptors from other failures, and gives text
 * for the program's own error values, which are negative and so cannot clash with errno values.
 */
#include <cerrno>

#include "platform/file_system.h"
#include "platform/system.h"

namespace kova::platform {

bool write_result::for_want_of_room() const {
    if (status != write_status::write_failed) {
        return false;
    }
#ifdef EDQUOT
    if (error == EDQUOT) {
        return true;
    }
#endif
    return error == ENOSPC || error == EMFILE || error == ENFILE;
}

const char* own_error_text(int error) {
    switch (error) {
        case not_a_regular_file:
            return "Not a regular file";
        case changed_by_another_program:
            return "changed by another program";
        default:
            return nullptr;
    }
}

}  // namespace kova::platform
