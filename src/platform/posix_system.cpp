#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/file_system.h"
#include "platform/posix_console.h"
#include "platform/posix_file_system.h"
#include "platform/standard_streams.h"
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

namespace {
constexpr rlim_t wanted_open_files = 4200;  // a batch's 4,096 files and the run's own
}  // namespace

void prepare_process() {
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Sources read ahead are freed by the walk and read into again by the workers: memory kept
    // for them is not given back and found anew page by page for every few sources.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    // A batch holds each of its temporary files open until it is durable: a low soft limit on
    // open files (often 1,024) is raised towards the hard one, so that batches need not be cut.
    rlimit open_files{};
    if (getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur < wanted_open_files) {
        open_files.rlim_cur = open_files.rlim_max == RLIM_INFINITY
                                  ? wanted_open_files
                                  : std::min<rlim_t>(open_files.rlim_max, wanted_open_files);
        setrlimit(RLIMIT_NOFILE, &open_files);
    }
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

std::string current_directory() {
    std::string path(4096, '\0');
    while (::getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE) {
            return ".";
        }
        path.resize(path.size() * 2);
    }
    path.resize(std::strlen(path.c_str()));
    return path;
}

bool change_directory(const std::string& path) {
    return ::chdir(path.c_str()) == 0;
}

namespace {
class posix_standard_streams final : public standard_streams {
public:
    std::size_t read_input(char* into, std::size_t size) override {
        // Whoever reads the input talks over these pipes (a client that goes away closes
        // them): a write then fails (EPIPE) instead of ending the process. Runs that only write
        // a log keep the system's default.
        std::call_once(pipes_, [] { ::signal(SIGPIPE, SIG_IGN); });
        for (;;) {
            const ssize_t read_now = ::read(STDIN_FILENO, into, size);
            if (read_now >= 0) {
                return static_cast<std::size_t>(read_now);
            }
            if (errno != EINTR) {
                return 0;
            }
        }
    }

    bool write_output(std::string_view bytes) override { return write_all(STDOUT_FILENO, bytes); }

private:
    std::once_flag pipes_;
};
}  // namespace

standard_streams& native_standard_streams() {
    static auto* const streams = new posix_standard_streams;  // never destroyed: see the header
    return *streams;
}

}  // namespace kova::platform
