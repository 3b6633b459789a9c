#include "platform/file_system.h"
#include "platform/system.h"

namespace kova::platform {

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
