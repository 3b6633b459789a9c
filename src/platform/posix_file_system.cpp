#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include "platform/break_handler.h"
#include "platform/dos_path.h"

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
// The key of a directory's index: "" and "." are the current directory, and a final slash
// does not count.
std::string directory_key(std::string_view directory) {
    while (directory.size() > 1 && directory.back() == '/') {
        directory.remove_suffix(1);
    }
    return directory.empty() ? "." : std::string(directory);
}

std::pair<std::string, std::string> split_name(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {directory_key(slash == 0 ? "/" : std::string_view(path).substr(0, slash)),
            path.substr(slash + 1)};
}
}  // namespace

std::optional<std::string> posix_file_system::case_blind_entry(const std::string& directory,
                                                               std::string_view name) const {
    const std::string key = directory_key(directory);
    auto index = indexes_.find(key);
    if (index == indexes_.end()) {
        index = indexes_.emplace(key, directory_index{}).first;
        for (auto& entry : list_directory(key)) {
            index->second.emplace(folded(entry), std::move(entry));
        }
    }
    const auto [first, last] = index->second.equal_range(folded(name));
    std::optional<std::string> best;
    for (auto it = first; it != last; ++it) {
        if (!best || it->second < *best) {
            best = it->second;
        }
    }
    return best;
}

void posix_file_system::note_created(const std::string& path) {
    const auto split = split_name(path);
    const std::string& directory = split.first;
    const std::string& name = split.second;
    const auto index = indexes_.find(directory);
    if (index == indexes_.end()) {
        return;
    }
    const auto [first, last] = index->second.equal_range(folded(name));
    if (std::none_of(first, last, [&](const auto& entry) { return entry.second == name; })) {
        index->second.emplace(folded(name), name);
    }
}

void posix_file_system::note_removed(const std::string& path) {
    const auto [directory, name] = split_name(path);
    const auto index = indexes_.find(directory);
    if (index == indexes_.end()) {
        return;
    }
    const auto [first, last] = index->second.equal_range(folded(name));
    for (auto it = first; it != last; ++it) {
        if (it->second == name) {
            index->second.erase(it);
            return;
        }
    }
}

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

// Writes `bytes` to a new temporary file beside the file that `path` stands for, with that
// file's permission bits and owner. The temporary file is named in `change` and registered by
// `register_temporary` before anything is written to it.
write_status posix_file_system::write_temporary(
    const std::string& path, std::string_view bytes, staged_change& change,
    const std::function<void(const std::string&)>& register_temporary) {
    change.target = target_of(path);
    struct stat status {};
    const bool existed = stat(change.target.c_str(), &status) == 0;
    if (existed && (!S_ISREG(status.st_mode) || (status.st_mode & 0222) == 0)) {
        return write_status::cannot_create;
    }
    // The new content goes to a temporary file beside the target and is renamed over it when
    // complete, so that the target holds its old or its new content at every moment.
    change.directory = directory_of(change.target);
    change.temporary = std::make_unique<std::string>(change.directory + "/.kova-XXXXXX");
    {
        const break_deferral deferral;
        change.fd = mkostemp(change.temporary->data(), O_CLOEXEC);
        if (change.fd < 0) {
            return write_status::cannot_create;
        }
        register_temporary(*change.temporary);
    }
    if (!write_all(change.fd, bytes)) {
        return write_status::write_failed;
    }
    fchmod(change.fd, existed ? (status.st_mode & 07777) : new_file_mode_);
    if (existed && (status.st_uid != geteuid() || status.st_gid != getegid())) {
        [[maybe_unused]] const int ignored = fchown(change.fd, status.st_uid, status.st_gid);
    }
    struct stat written {};
    change.device = fstat(change.fd, &written) == 0 ? written.st_dev : 0;
    return write_status::written;
}

void posix_file_system::drop(staged_change& change) {
    if (change.fd >= 0) {
        close(change.fd);
        change.fd = -1;
    }
    if (change.temporary) {
        unlink(change.temporary->c_str());
    }
}

write_status posix_file_system::replace_file(const std::string& path, std::string_view bytes) {
    staged_change change;
    std::optional<break_cleanup_guard> guard;
    const auto written = write_temporary(
        path, bytes, change, [&](const std::string& temporary) { guard.emplace(temporary); });
    const auto fail = [&](write_status failure) {
        drop(change);
        return failure;
    };
    if (written != write_status::written) {
        return fail(written);
    }
    const int fd = std::exchange(change.fd, -1);
    if (fsync(fd) != 0 || close(fd) != 0) {
        return fail(write_status::write_failed);
    }
    if (rename(change.temporary->c_str(), change.target.c_str()) != 0) {
        return fail(write_status::cannot_create);
    }
    note_created(change.target);
    sync_directory(change.directory);
    return write_status::written;
}

void posix_file_system::publish_cleanup() {
    const break_deferral deferral;
    cleanup_.clear();
    for (const auto& change : staged_) {
        if (change.temporary) {
            cleanup_.push_back(change.temporary->c_str());
        }
    }
    set_break_cleanup_paths(cleanup_.data(), cleanup_.size());
}

write_status posix_file_system::stage_replacement(const std::string& path, std::string_view bytes) {
    staged_.emplace_back();
    const auto written = write_temporary(path, bytes, staged_.back(),
                                         [&](const std::string&) { publish_cleanup(); });
    if (written != write_status::written) {
        drop(staged_.back());
        staged_.pop_back();
        publish_cleanup();
    }
    return written;
}

write_status posix_file_system::commit_staged(std::size_t& in_place) {
    in_place = 0;
    // One sync per file system makes the whole batch durable; the fsync of each file after it
    // costs little and reports a write error that the file met.
    std::vector<dev_t> synced;
    bool durable = true;
    for (const auto& change : staged_) {
        if (std::find(synced.begin(), synced.end(), change.device) == synced.end()) {
            synced.push_back(change.device);
            durable &= syncfs(change.fd) == 0;
        }
    }
    for (auto& change : staged_) {
        durable &= fsync(change.fd) == 0;
        durable &= close(std::exchange(change.fd, -1)) == 0;
    }
    if (!durable) {
        discard_staged();
        return write_status::write_failed;
    }
    std::vector<std::string> directories;
    for (auto& change : staged_) {
        if (rename(change.temporary->c_str(), change.target.c_str()) != 0) {
            discard_staged();
            return write_status::cannot_create;
        }
        change.temporary.reset();
        note_created(change.target);
        ++in_place;
        if (std::find(directories.begin(), directories.end(), change.directory) ==
            directories.end()) {
            directories.push_back(change.directory);
        }
    }
    staged_.clear();
    publish_cleanup();
    for (const auto& directory : directories) {
        sync_directory(directory);
    }
    return write_status::written;
}

void posix_file_system::discard_staged() {
    for (auto& change : staged_) {
        drop(change);
    }
    staged_.clear();
    publish_cleanup();
}

write_status posix_file_system::link_file(const std::string& existing, const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 &&
        (!S_ISREG(status.st_mode) || (status.st_mode & 0222) == 0)) {
        return write_status::cannot_create;
    }
    // A name of this process's own beside the target: the pid keeps other runs away from it.
    std::string temporary;
    std::optional<break_cleanup_guard> guard;
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
        temporary = directory_of(path) + "/.kova-" + std::to_string(getpid()) + "-" +
                    std::to_string(++link_counter_);
        const break_deferral deferral;
        guard.reset();
        guard.emplace(temporary);
        linked =
            linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!linked && errno != EEXIST) {
            break;
        }
    }
    if (!linked) {
        // A file system without hard links: a complete copy serves as well.
        const auto content = read_file(existing);
        return content ? replace_file(path, *content) : write_status::cannot_create;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return write_status::cannot_create;
    }
    note_created(path);
    return write_status::written;
}

posix_file_system::~posix_file_system() {
    discard_staged();
}

bool posix_file_system::remove_file(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

}  // namespace kova::platform
