/*
 * Builds the detail line; a nonzero errno value wins over the stored reason.
 */
#include "common/failure.h"

#include "platform/system.h"

namespace kova {

std::string failure::detail() const {
    if (file.empty()) {
        return {};
    }
    return file + ": " + (error != 0 ? platform::error_text(error) : reason);
}

}  // namespace kova
