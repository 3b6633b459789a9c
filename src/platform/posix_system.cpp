#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/posix_console.h"
#include "platform/posix_file_system.h"
#include "platform/system.h"

namespace kova::platform {

unsigned usable_cores() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

std::string error_text(int error) {
    return std::strerror(error);
}

std::unique_ptr<console> make_native_console() {
    return std::make_unique<posix_console>();
}

std::unique_ptr<file_system> make_native_file_system() {
    return std::make_unique<posix_file_system>();
}

}  // namespace kova::platform
