#include "common/failure.h"

#include <cstring>

namespace kova {

std::string failure::detail() const {
    if (file.empty()) {
        return {};
    }
    return file + ": " + (error != 0 ? std::string(std::strerror(error)) : reason);
}

}  // namespace kova
