#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "platform/break_handler.h"
#include "platform/dos_path.h"

namespace kova::platform {

namespace {
// Why a file of this status may not be replaced: not a regular file, or read-only whoever runs
// the program.
write_result refusal_of(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return {write_status::cannot_create, S_ISDIR(status.st_mode) ? EISDIR : EINVAL};
    }
    if ((status.st_mode & 0222) == 0) {
        return {write_status::cannot_create, EACCES};
    }
    return {};
}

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

// A directory's index is kept under its real path, so that a file created or removed under any
// name of its directory (a relative one, the real one that a symbolic link leads to) updates it.
const std::string& posix_file_system::index_key(const std::string& directory) const {
    const std::string key = directory_key(directory);
    auto known = canonical_directories_.find(key);
    if (known == canonical_directories_.end()) {
        known = canonical_directories_.emplace(key, target_of(key)).first;
    }
    return known->second;
}

std::optional<std::string> posix_file_system::case_blind_entry(const std::string& directory,
                                                               std::string_view name) const {
    const std::string& key = index_key(directory);
    auto index = indexes_.find(key);
    if (index == indexes_.end()) {
        index = indexes_.emplace(key, directory_index{}).first;
        for (auto& entry : list_directory(directory_key(directory))) {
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
    const std::string& name = split.second;
    const auto index = indexes_.find(index_key(split.first));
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
    const auto index = indexes_.find(index_key(directory));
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

read_result posix_file_system::read_bytes(const std::string& path) const {
    const file_descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return {std::nullopt, errno};
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        return {std::nullopt, errno};
    }
    if (S_ISDIR(status.st_mode)) {
        return {std::nullopt, EISDIR};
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
            return {std::nullopt, errno};
        }
        if (got == 0) {
            bytes.resize(filled);
            return {std::move(bytes), 0};
        }
        if (full) {
            bytes.append(probe, static_cast<std::size_t>(got));
        }
        filled += static_cast<std::size_t>(got);
    }
}

bool posix_file_system::exists(const std::string& path) const {
    wait_for_removal_of(path);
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

std::optional<unsigned> posix_file_system::permission_bits(const std::string& path) const {
    wait_for_removal_of(path);
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(status.st_mode & 07777);
}

// Writes `bytes` to a new temporary file beside the file that `path` stands for, with the
// permission bits and owner of `mode_of` (or of the file itself). The temporary file is named in
// `change` and registered with the break handler before anything is written to it.
write_result posix_file_system::write_temporary(const std::string& path, std::string_view bytes,
                                                const std::string& mode_of, staged_change& change) {
    wait_for_removal_of(path);
    change.target = target_of(path);
    struct stat status {};
    const bool existed = stat(change.target.c_str(), &status) == 0;
    if (const auto refused = existed ? refusal_of(status) : write_result{}; !refused.ok()) {
        return refused;
    }
    struct stat model = status;
    const bool modelled = mode_of.empty() ? existed : stat(mode_of.c_str(), &model) == 0;
    // The new content goes to a temporary file beside the target and is renamed over it when
    // complete, so that the target holds its old or its new content at every moment.
    change.directory = directory_of(change.target);
    change.temporary = change.directory + "/.kova-XXXXXX";
    {
        const break_deferral deferral;
        change.fd = mkostemp(change.temporary.data(), O_CLOEXEC);
        if (change.fd < 0) {
            const int error = errno;
            change.temporary.clear();
            return {write_status::cannot_create, error};
        }
        change.cleanup = break_cleanup_guard(change.temporary);
    }
    if (!write_all(change.fd, bytes)) {
        return {write_status::write_failed, errno != 0 ? errno : EIO};
    }
    // Set exactly, not through the umask: a private source keeps a private backup.
    fchmod(change.fd, modelled ? (model.st_mode & 07777) : new_file_mode_);
    if (modelled && (model.st_uid != geteuid() || model.st_gid != getegid())) {
        [[maybe_unused]] const int ignored = fchown(change.fd, model.st_uid, model.st_gid);
        if (ignored != 0) {
            fchmod(change.fd, model.st_mode & 0777);  // no set-id bits for another owner
        }
    }
    struct stat written {};
    change.device = fstat(change.fd, &written) == 0 ? written.st_dev : 0;
    return {};
}

void posix_file_system::drop(staged_change& change) {
    if (change.fd >= 0) {
        close(change.fd);
        change.fd = -1;
    }
    if (!change.temporary.empty()) {
        unlink(change.temporary.c_str());
        change.temporary.clear();
    }
    change.cleanup.release();
}

write_result posix_file_system::replace_file(const std::string& path, std::string_view bytes,
                                             const std::string& mode_of) {
    staged_change change;
    const auto fail = [&](write_status failure, int error) {
        drop(change);
        return write_result{failure, error};
    };
    if (const auto written = write_temporary(path, bytes, mode_of, change); !written.ok()) {
        return fail(written.status, written.error);
    }
    const int fd = std::exchange(change.fd, -1);
    if (fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        return fail(write_status::write_failed, error);
    }
    if (close(fd) != 0) {
        return fail(write_status::write_failed, errno);
    }
    if (rename(change.temporary.c_str(), change.target.c_str()) != 0) {
        return fail(write_status::cannot_create, errno);
    }
    change.temporary.clear();
    change.cleanup.release();
    note_created(change.target);
    note_created(path);
    sync_directory(change.directory);
    return {};
}

write_result posix_file_system::stage_replacement(const std::string& path, std::string_view bytes,
                                                  const std::string& mode_of) {
    staged_.emplace_back();
    const auto written = write_temporary(path, bytes, mode_of, staged_.back());
    staged_.back().requested = path;
    if (!written.ok()) {
        drop(staged_.back());
        staged_.pop_back();
        return written;
    }
    // Later names are resolved as if the batch were in place already: a file of another case
    // is the same file to a DOS name.
    note_created(path);
    return written;
}

namespace {
// fdatasync of every file, a few at a time (a device takes several flushes at once); the first
// error met, or 0.
int sync_contents(const std::vector<int>& files) {
    constexpr std::size_t most_threads = 4;
    std::atomic<std::size_t> next{0};
    std::atomic<int> first_error{0};
    const auto sync_some = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            if (fdatasync(files[i]) != 0) {
                int none = 0;
                first_error.compare_exchange_strong(none, errno);
            }
        }
    };
    std::vector<std::thread> helpers;
    {
        const break_deferral break_blocked;  // the helpers keep the break blocked
        for (std::size_t n = 1; n < std::min(most_threads, files.size()); ++n) {
            try {
                helpers.emplace_back(sync_some);
            } catch (const std::system_error&) {
                break;  // fewer helpers: the rest is synced here
            }
        }
    }
    sync_some();
    for (auto& helper : helpers) {
        helper.join();
    }
    return first_error.load();
}
}  // namespace

// The content of a replacement being written: its temporary file, dropped unless staged.
class posix_file_system::posix_stream final : public content_stream {
public:
    explicit posix_stream(posix_file_system& owner) : owner_(owner) {}
    ~posix_stream() override {
        if (!staged_) {
            owner_.drop(change);
        }
    }
    write_result write(std::string_view bytes) override {
        if (!write_all(change.fd, bytes)) {
            return {write_status::write_failed, errno != 0 ? errno : EIO};
        }
        return {};
    }

    staged_change change;
    bool staged_ = false;

private:
    posix_file_system& owner_;
};

std::unique_ptr<content_stream> posix_file_system::open_replacement(const std::string& path,
                                                                    write_result& opened) {
    auto stream = std::make_unique<posix_stream>(*this);
    stream->change.requested = path;
    opened = write_temporary(path, {}, {}, stream->change);
    if (!opened.ok()) {
        return nullptr;  // the stream's temporary file, if any, goes with it
    }
    return stream;
}

write_result posix_file_system::stage_stream(std::unique_ptr<content_stream> stream) {
    auto* written = static_cast<posix_stream*>(stream.get());
    written->staged_ = true;
    staged_.push_back(std::move(written->change));
    note_created(staged_.back().requested);
    return {};
}

write_result posix_file_system::commit_staged(std::size_t& in_place) {
    in_place = 0;
    // The batch's own files are made durable, and no other program's: a sync of the whole file
    // system would wait for every dirty byte on it.
    std::vector<int> contents;
    std::vector<std::string> directories;
    for (const auto& change : staged_) {
        if (change.fd >= 0) {  // a staged link has no content of its own
            contents.push_back(change.fd);
        }
        if (std::find(directories.begin(), directories.end(), change.directory) ==
            directories.end()) {
            directories.push_back(change.directory);
        }
    }
    int error = sync_contents(contents);
    for (auto& change : staged_) {
        if (change.fd >= 0 && close(std::exchange(change.fd, -1)) != 0 && error == 0) {
            error = errno;
        }
    }
    if (error != 0) {
        discard_staged();
        return {write_status::write_failed, error};
    }
    // The names made at staging (the links that become backups) are durable before any source
    // is replaced.
    for (const auto& directory : directories) {
        sync_directory(directory);
    }
    for (auto& change : staged_) {
        if (rename(change.temporary.c_str(), change.target.c_str()) != 0) {
            error = errno;
            discard_staged();
            return {write_status::cannot_create, error};
        }
        change.temporary.clear();
        change.cleanup.release();
        note_created(change.target);
        note_created(change.requested);
        ++in_place;
    }
    staged_.clear();
    for (const auto& directory : directories) {
        sync_directory(directory);
    }
    return {};
}

void posix_file_system::discard_staged() {
    for (auto& change : staged_) {
        drop(change);
    }
    staged_.clear();
}

// Whether a file may be put at `path`: nothing there, or a regular file that is not read-only.
write_result posix_file_system::writable_place(const std::string& path) const {
    struct stat status {};
    return stat(path.c_str(), &status) != 0 ? write_result{} : refusal_of(status);
}

// A new name of `existing`'s file (symbolic links followed) beside `path`, registered with the
// break handler in `cleanup`: the name, or the errno value why none could be made.
std::variant<std::string, int> posix_file_system::link_beside(const std::string& existing,
                                                              const std::string& path,
                                                              break_cleanup_guard& cleanup) {
    // A name of this process's own: the pid keeps other runs away from it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = directory_of(path) + "/.kova-" + std::to_string(getpid()) + "-" +
                                std::to_string(++link_counter_);
        const break_deferral deferral;
        cleanup = break_cleanup_guard(temporary);
        if (linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            return temporary;
        }
        const int error = errno;
        cleanup.release();
        if (error != EEXIST) {
            return error;
        }
    }
    return EEXIST;
}

write_result posix_file_system::link_file(const std::string& existing, const std::string& path) {
    wait_for_removal_of(path);
    if (const auto refused = writable_place(path); !refused.ok()) {
        return refused;
    }
    break_cleanup_guard cleanup;
    auto linked = link_beside(existing, path, cleanup);
    if (const int* error = std::get_if<int>(&linked)) {
        if (*error == ENOENT) {
            return {write_status::cannot_create, *error};  // nothing to link to
        }
        // A file system without hard links: a complete copy serves as well.
        const auto content = read_bytes(existing);
        return content.bytes ? replace_file(path, *content.bytes, existing)
                             : write_result{write_status::cannot_create, content.error};
    }
    const std::string& temporary = std::get<std::string>(linked);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return {write_status::cannot_create, error};
    }
    cleanup.release();
    note_created(path);
    return {};
}

write_result posix_file_system::stage_link(const std::string& existing, const std::string& path) {
    struct stat status {};
    if (stat(existing.c_str(), &status) != 0) {
        return {write_status::cannot_create, errno};
    }
    if (status.st_nlink != 1) {
        return {write_status::cannot_create, EMLINK};  // the old file is shared: copy it
    }
    wait_for_removal_of(path);
    if (const auto refused = writable_place(path); !refused.ok()) {
        return refused;
    }
    staged_change change;
    auto linked = link_beside(existing, path, change.cleanup);
    if (const int* error = std::get_if<int>(&linked)) {
        return {write_status::cannot_create, *error};
    }
    change.requested = path;
    change.target = path;
    change.directory = directory_of(path);
    change.device = status.st_dev;
    change.temporary = std::get<std::string>(std::move(linked));
    staged_.push_back(std::move(change));
    note_created(path);
    return {};
}

posix_file_system::~posix_file_system() {
    wait_for_removals();
    discard_staged();
}

void posix_file_system::remove_files_later(std::vector<std::string> paths) {
    wait_for_removals();
    for (const auto& path : paths) {
        note_removed(path);
        removing_.insert(path);
    }
    // The last name of a file frees its blocks, which can wait for the device: off the walk.
    const break_deferral break_blocked;  // the thread keeps the break blocked
    try {
        remover_ = std::thread([paths = std::move(paths)] {
            for (const auto& path : paths) {
                unlink(path.c_str());
            }
        });
    } catch (const std::system_error&) {
        for (const auto& path : removing_) {
            unlink(path.c_str());
        }
        removing_.clear();
    }
}

void posix_file_system::wait_for_removals() const {
    if (remover_.joinable()) {
        remover_.join();
    }
    removing_.clear();
}

void posix_file_system::wait_for_removal_of(const std::string& path) const {
    if (removing_.count(path) != 0) {
        wait_for_removals();
    }
}

bool posix_file_system::remove_file(const std::string& path) {
    wait_for_removal_of(path);
    if (unlink(path.c_str()) != 0) {
        return false;
    }
    note_removed(path);
    return true;
}

}  // namespace kova::platform
