#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/break_handler.h"

namespace kova::platform {

namespace {
class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting whether the close succeeded (the last place a write error shows).
    bool close_now() {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The file a path stands for, with symbolic links followed; the path itself for a new file.
std::string target_of(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return path;
    }
    std::string target = real;
    std::free(real);
    return target;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_directory(const std::string& directory) {
    const file_descriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        fsync(fd.get());
    }
}
}  // namespace

posix_file_system::posix_file_system() : new_file_mode_(0666 & ~current_umask()) {}

std::optional<std::string> posix_file_system::read_file(const std::string& path) const {
    const file_descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    // A regular file is read straight into a buffer of its size; a file that is not regular,
    // or that grows meanwhile, goes on in chunks until a read finds its end.
    std::string bytes;
    bytes.resize(S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0);
    std::size_t filled = 0;
    char probe[4096];
    for (;;) {
        const bool full = filled == bytes.size();
        char* const into = full ? probe : bytes.data() + filled;
        const std::size_t room = full ? sizeof probe : bytes.size() - filled;
        const ssize_t got = read(fd.get(), into, room);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            bytes.resize(filled);
            return bytes;
        }
        if (full) {
            bytes.append(probe, static_cast<std::size_t>(got));
        }
        filled += static_cast<std::size_t>(got);
    }
}

bool posix_file_system::exists(const std::string& path) const {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

std::vector<std::string> posix_file_system::list_directory(const std::string& path) const {
    std::vector<std::string> names;
    DIR* directory = opendir(path.empty() ? "." : path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    return names;
}

bool posix_file_system::is_read_only(const std::string& path) const {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && (status.st_mode & 0222) == 0;
}

write_status posix_file_system::replace_file(const std::string& path, std::string_view bytes) {
    const std::string target = target_of(path);
    struct stat status {};
    const bool existed = stat(target.c_str(), &status) == 0;
    if (existed && (!S_ISREG(status.st_mode) || (status.st_mode & 0222) == 0)) {
        return write_status::cannot_create;
    }
    // The new content goes to a temporary file beside the target and is renamed over it when
    // complete, so that the target holds its old or its new content at every moment.
    const std::string directory = directory_of(target);
    std::string temporary = directory + "/.kova-XXXXXX";
    std::optional<break_deferral> deferral(std::in_place);
    file_descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return write_status::cannot_create;
    }
    const break_cleanup_guard guard(temporary);
    deferral.reset();
    const auto fail = [&](write_status failure) {
        unlink(temporary.c_str());
        return failure;
    };
    if (!write_all(fd.get(), bytes)) {
        return fail(write_status::write_failed);
    }
    fchmod(fd.get(), existed ? (status.st_mode & 07777) : new_file_mode_);
    if (existed && (status.st_uid != geteuid() || status.st_gid != getegid())) {
        [[maybe_unused]] const int ignored = fchown(fd.get(), status.st_uid, status.st_gid);
    }
    if (fsync(fd.get()) != 0 || !fd.close_now()) {
        return fail(write_status::write_failed);
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        return fail(write_status::cannot_create);
    }
    sync_directory(directory);
    return write_status::written;
}

bool posix_file_system::remove_file(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

}  // namespace kova::platform
