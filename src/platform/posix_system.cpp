#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/file_system.h"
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
    if (const char* own = own_error_text(error)) {
        return own;
    }
    return std::strerror(error);
}

void prepare_process() {
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number is this one: every lower one is open by now.
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
}

std::unique_ptr<console> make_native_console() {
    return std::make_unique<posix_console>();
}

std::unique_ptr<file_system> make_native_file_system() {
    return std::make_unique<posix_file_system>();
}

}  // namespace kova::platform
