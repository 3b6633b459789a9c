#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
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
        return {write_status::cannot_create, S_ISDIR(status.st_mode) ? EISDIR : not_a_regular_file};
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

// 0, or why the directory's entries could not be made durable. A file system that cannot sync
// a directory (EINVAL) keeps its entries durable by other means.
int sync_directory(const std::string& directory) {
    const file_descriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno;
    }
    if (fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        return errno;
    }
    return 0;
}

file_identity identity_of(const struct stat& status) {
    file_identity identity;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.file = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.modified_ns =
        std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    identity.changed_ns = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    identity.known = true;
    return identity;
}

// Whether the file at the guard's path is still the one it names.
bool guard_holds(const replacement_guard& guard) {
    if (guard.path.empty() || !guard.identity.known) {
        return true;
    }
    struct stat status {};
    return stat(guard.path.c_str(), &status) == 0 && identity_of(status) == guard.identity;
}

// The prefix of this program's temporary files. A run's own carry its process id
// (".kova-<pid>-XXXXXX"), so that a later run can tell those of a run that is gone.
constexpr std::string_view temporary_prefix = ".kova-";

std::string temporary_template(const std::string& directory) {
    return directory + "/" + std::string(temporary_prefix) + std::to_string(getpid()) + "-XXXXXX";
}

// Whether a name is a temporary file of a run that has ended: one with the process id of a
// process that no longer exists, or one of the older form without a process id.
bool left_by_ended_run(std::string_view name) {
    if (!name.starts_with(temporary_prefix)) {
        return false;
    }
    name.remove_prefix(temporary_prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) {
        return name.size() == 6;  // mkstemp's six characters, as older runs named them
    }
    if (dash == 0 || dash > 9 ||
        name.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const pid_t owner = static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
    return owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH;
}

// Gives the temporary file the owner, group, permission bits and extended attributes (the
// access control list among them) of `model`, the owner first: changing the owner clears the
// set-id bits, and setting the mode after an access control list would change its mask.
// `strict`: a source's own metadata, which must be kept or the file is not replaced; otherwise
// (a backup) what cannot be kept is narrowed instead, never widened.
int take_metadata(int fd, const std::string& model_path, const struct stat& model, bool strict) {
    struct stat made {};
    if (fstat(fd, &made) != 0) {
        return errno;
    }
    mode_t mode = model.st_mode & 07777;
    if (made.st_uid != model.st_uid || made.st_gid != model.st_gid) {
        if (fchown(fd, model.st_uid, model.st_gid) != 0) {
            if (strict) {
                return errno;
            }
            // A backup this process cannot give away stays its own: no set-id bits, and no
            // group bits where the source's group could not be kept.
            const bool group_kept = made.st_gid == model.st_gid ||
                                    fchown(fd, static_cast<uid_t>(-1), model.st_gid) == 0;
            mode &= group_kept ? 0777 : 0707;
        }
    }
    if (fchmod(fd, mode) != 0) {
        return errno;
    }
    const ssize_t listed = listxattr(model_path.c_str(), nullptr, 0);
    if (listed <= 0) {
        return listed < 0 && errno != ENOTSUP && errno != ENOENT ? errno : 0;
    }
    std::string names(static_cast<std::size_t>(listed), '\0');
    const ssize_t got = listxattr(model_path.c_str(), names.data(), names.size());
    if (got < 0) {
        return errno;
    }
    names.resize(static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        const ssize_t size = getxattr(model_path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            return errno;
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t read = getxattr(model_path.c_str(), name.c_str(), value.data(), value.size());
        if (read < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(read));
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
            // A label the system gives every new file alike (a security module's) may not be
            // set, and need not be where the new file has it already.
            std::string own(value.size() + 1, '\0');
            const ssize_t has = fgetxattr(fd, name.c_str(), own.data(), own.size());
            if (has < 0 || own.compare(0, static_cast<std::size_t>(has), value) != 0 ||
                static_cast<std::size_t>(has) != value.size()) {
                return errno != 0 ? errno : EPERM;
            }
        }
    }
    return 0;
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

read_result posix_file_system::read_bytes(const std::string& path, std::uint64_t limit) const {
    // Looked at before it is opened: a FIFO or a device is never opened for its content.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return {std::nullopt, errno, {}};
    }
    if (!S_ISREG(status.st_mode)) {
        return {std::nullopt, S_ISDIR(status.st_mode) ? EISDIR : not_a_regular_file, {}};
    }
    const file_descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        return {std::nullopt, errno, {}};
    }
    if (fstat(fd.get(), &status) != 0) {
        return {std::nullopt, errno, {}};
    }
    if (!S_ISREG(status.st_mode)) {  // put in place of the file looked at
        return {std::nullopt, not_a_regular_file, {}};
    }
    // The identity before the bytes: a write while they are read changes the file's times.
    read_result result{std::string(), 0, identity_of(status)};
    std::string& bytes = *result.bytes;
    const auto wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), limit);
    try {
        bytes.resize(static_cast<std::size_t>(wanted));
        std::size_t filled = 0;
        char probe[4096];
        // A file that grows meanwhile goes on in chunks until a read finds its end.
        for (;;) {
            const bool full = filled == bytes.size();
            if (full && filled >= limit) {
                return result;
            }
            char* const into = full ? probe : bytes.data() + filled;
            const std::size_t room = full ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                sizeof probe, limit - filled))
                                          : bytes.size() - filled;
            const ssize_t got = read(fd.get(), into, room);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return {std::nullopt, errno, {}};
            }
            if (got == 0) {
                bytes.resize(filled);
                return result;
            }
            if (full) {
                bytes.append(probe, static_cast<std::size_t>(got));
            }
            filled += static_cast<std::size_t>(got);
        }
    } catch (const std::bad_alloc&) {
        return {std::nullopt, ENOMEM, {}};
    } catch (const std::length_error&) {
        return {std::nullopt, ENOMEM, {}};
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

std::optional<unsigned> posix_file_system::permission_bits(const std::string& path) const {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(status.st_mode & 07777);
}

std::string posix_file_system::resolved_target(const std::string& path) const {
    return target_of(path);
}

std::optional<std::uint64_t> posix_file_system::file_size(const std::string& path) const {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

std::optional<directory_entry> posix_file_system::entry_at(const std::string& path) const {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    directory_entry entry;
    entry.type = S_ISREG(status.st_mode)   ? directory_entry::kind::regular
                 : S_ISLNK(status.st_mode) ? directory_entry::kind::link
                                           : directory_entry::kind::other;
    entry.permission_bits = static_cast<unsigned>(status.st_mode & 07777);
    return entry;
}

void posix_file_system::sweep_leftovers(const std::string& directory) {
    if (!swept_.insert(directory).second) {
        return;
    }
    for (const auto& name : list_directory(directory)) {
        if (!left_by_ended_run(name)) {
            continue;
        }
        const std::string path = directory + "/" + name;
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            unlink(path.c_str());
        }
    }
}

// Writes `bytes` to a new temporary file beside the file that `path` stands for, with the
// owner, permission bits and extended attributes of `mode_of` (a backup's source) or of the
// file itself. The temporary file is named in `change` and registered with the break handler
// before anything is written to it.
write_result posix_file_system::write_temporary(const std::string& path, std::string_view bytes,
                                                const std::string& mode_of, staged_change& change) {
    // A source is replaced at the file its symbolic link leads to; a backup's name is replaced
    // as a name, so that a link put there never leads the write to another file.
    const bool backup = !mode_of.empty();
    change.target = backup ? path : target_of(path);
    struct stat status {};
    const bool existed = (backup ? lstat : stat)(change.target.c_str(), &status) == 0;
    if (existed && !(backup && S_ISLNK(status.st_mode))) {
        if (const auto refused = refusal_of(status); !refused.ok()) {
            return refused;
        }
    }
    struct stat model = status;
    const std::string& model_path = backup ? mode_of : change.target;
    const bool modelled = backup ? stat(mode_of.c_str(), &model) == 0 : existed;
    // The new content goes to a temporary file beside the target and is renamed over it when
    // complete, so that the target holds its old or its new content at every moment.
    change.directory = directory_of(change.target);
    sweep_leftovers(change.directory);
    change.temporary = temporary_template(change.directory);
    {
        const break_deferral deferral;
        change.fd = mkostemp(change.temporary.data(), O_CLOEXEC);
        if (change.fd < 0) {
            const int error = errno;
            change.temporary.clear();
            return {error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE
                        ? write_status::write_failed
                        : write_status::cannot_create,
                    error};
        }
        change.cleanup = break_cleanup_guard(change.temporary);
    }
    if (!write_all(change.fd, bytes)) {
        return {write_status::write_failed, errno != 0 ? errno : EIO};
    }
    if (!modelled) {
        if (fchmod(change.fd, new_file_mode_) != 0) {
            return {write_status::cannot_create, errno};
        }
        return {};
    }
    if (const int error = take_metadata(change.fd, model_path, model, !backup); error != 0) {
        return {write_status::cannot_create, error};
    }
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
    if (const int error = sync_directory(change.directory); error != 0) {
        return {write_status::write_failed, error};
    }
    return {};
}

write_result posix_file_system::stage_replacement(const std::string& path, std::string_view bytes,
                                                  const std::string& mode_of,
                                                  const replacement_guard& guard) {
    staged_.emplace_back();
    staged_.back().guard = guard;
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

std::size_t posix_file_system::staging_capacity() const {
    // Besides the staged files a run holds a few descriptors of its own: the standard ones, the
    // directory lock, one for each read-ahead worker, a directory being listed or synced.
    constexpr rlim_t reserved = 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 128;
    }
    return limit.rlim_cur <= reserved + 1
               ? 1
               : static_cast<std::size_t>(std::min<rlim_t>(128, limit.rlim_cur - reserved));
}

namespace {
// fdatasync of every file, a few at a time (a device takes several flushes at once); the index
// of the first file that failed and its error, or (size, 0).
std::pair<std::size_t, int> sync_contents(const std::vector<int>& files) {
    constexpr std::size_t most_threads = 4;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failed{files.size()};
    std::atomic<int> first_error{0};
    const auto sync_some = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            if (fdatasync(files[i]) != 0) {
                const int error = errno;
                int none = 0;
                if (first_error.compare_exchange_strong(none, error)) {
                    first_failed = i;
                }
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
    return {first_failed.load(), first_error.load()};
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
                                                                    const replacement_guard& guard,
                                                                    write_result& opened) {
    auto stream = std::make_unique<posix_stream>(*this);
    stream->change.requested = path;
    stream->change.guard = guard;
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

commit_result posix_file_system::commit_staged() {
    commit_result result;
    // The batch's own files are made durable, and no other program's: a sync of the whole file
    // system would wait for every dirty byte on it.
    std::vector<int> contents;
    std::vector<std::size_t> content_of;
    std::vector<std::string> directories;
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        if (staged_[i].fd >= 0) {  // a staged link has no content of its own
            contents.push_back(staged_[i].fd);
            content_of.push_back(i);
        }
        if (std::find(directories.begin(), directories.end(), staged_[i].directory) ==
            directories.end()) {
            directories.push_back(staged_[i].directory);
        }
    }
    const auto fail = [&](write_status status, int error, std::string path) {
        discard_staged();
        result.written = {status, error};
        result.failed_path = std::move(path);
        return std::move(result);
    };
    auto [failed, error] = sync_contents(contents);
    std::string failed_path =
        failed < content_of.size() ? staged_[content_of[failed]].requested : "";
    for (auto& change : staged_) {
        if (change.fd >= 0 && close(std::exchange(change.fd, -1)) != 0 && error == 0) {
            error = errno;
            failed_path = change.requested;
        }
    }
    if (error != 0) {
        return fail(write_status::write_failed, error, failed_path);
    }
    // The names made at staging (the links that become backups) are durable before any source
    // is replaced.
    for (const auto& directory : directories) {
        if (const int synced = sync_directory(directory); synced != 0) {
            return fail(write_status::write_failed, synced, directory);
        }
    }
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        auto& change = staged_[i];
        const std::string& guarded = change.guard.path;
        const bool left_out =
            !guarded.empty() &&
            std::find(result.changed_meanwhile.begin(), result.changed_meanwhile.end(), guarded) !=
                result.changed_meanwhile.end();
        if (left_out || !guard_holds(change.guard)) {
            if (!left_out) {
                result.changed_meanwhile.push_back(guarded);
            }
            drop(change);
            ++result.in_place;
            continue;
        }
        if (rename(change.temporary.c_str(), change.target.c_str()) != 0) {
            const int renamed = errno;
            return fail(write_status::cannot_create, renamed, change.requested);
        }
        change.temporary.clear();
        change.cleanup.release();
        note_created(change.target);
        note_created(change.requested);
        ++result.in_place;
        if (change.fd < 0 && !guarded.empty()) {
            // The old file moved to its backup name: that changed its status time, which the
            // later changes under the same guard must not take for another program's work.
            struct stat status {};
            if (stat(guarded.c_str(), &status) == 0) {
                const file_identity now = identity_of(status);
                for (std::size_t later = i + 1; later < staged_.size(); ++later) {
                    auto& expected = staged_[later].guard;
                    if (expected.path == guarded && expected.identity.known) {
                        auto renamed = expected.identity;
                        renamed.changed_ns = now.changed_ns;
                        if (renamed == now) {
                            expected.identity = now;
                        }
                    }
                }
            }
        }
    }
    staged_.clear();
    for (const auto& directory : directories) {
        if (const int synced = sync_directory(directory); synced != 0) {
            result.written = {write_status::write_failed, synced};
            result.failed_path = directory;
            return result;
        }
    }
    return result;
}

void posix_file_system::discard_staged() {
    for (auto& change : staged_) {
        drop(change);
    }
    staged_.clear();
}

// A new name of `existing`'s file (symbolic links followed) beside `path`, registered with the
// break handler in `cleanup`: the name, or the errno value why none could be made.
std::variant<std::string, int> posix_file_system::link_beside(const std::string& existing,
                                                              const std::string& path,
                                                              break_cleanup_guard& cleanup) {
    sweep_leftovers(directory_of(path));
    for (int attempt = 0; attempt < 100; ++attempt) {
        // mkstemp's way to a free name, for a link instead of a new file.
        std::string temporary = temporary_template(directory_of(path));
        static constexpr char letters[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        thread_local unsigned long long state =
            static_cast<unsigned long long>(getpid()) * 0x9e3779b97f4a7c15ULL ^
            reinterpret_cast<std::uintptr_t>(&temporary);
        for (std::size_t i = temporary.size() - 6; i < temporary.size(); ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            temporary[i] = letters[(state >> 33) % (sizeof letters - 1)];
        }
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
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
        if (const auto refused = refusal_of(status); !refused.ok()) {
            return refused;
        }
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

write_result posix_file_system::stage_link(const std::string& existing, const std::string& path,
                                           replacement_guard& guard) {
    struct stat status {};
    if (stat(existing.c_str(), &status) != 0) {
        return {write_status::cannot_create, errno};
    }
    if (status.st_nlink != 1) {
        return {write_status::cannot_create, EMLINK};  // the old file is shared: copy it
    }
    if (guard.identity.known && identity_of(status) != guard.identity) {
        return {write_status::cannot_create, changed_by_another_program};
    }
    struct stat there {};
    if (lstat(path.c_str(), &there) == 0 && !S_ISLNK(there.st_mode)) {
        if (const auto refused = refusal_of(there); !refused.ok()) {
            return refused;
        }
    }
    staged_change change;
    auto linked = link_beside(existing, path, change.cleanup);
    if (const int* error = std::get_if<int>(&linked)) {
        return {write_status::cannot_create, *error};
    }
    change.requested = path;
    change.target = path;
    change.directory = directory_of(path);
    change.temporary = std::get<std::string>(std::move(linked));
    // The link is this run's own change of the file's status time.
    if (guard.identity.known && stat(existing.c_str(), &status) == 0) {
        auto linked_identity = guard.identity;
        linked_identity.changed_ns = identity_of(status).changed_ns;
        if (linked_identity == identity_of(status)) {
            guard.identity = linked_identity;
        }
    }
    change.guard = guard;
    staged_.push_back(std::move(change));
    note_created(path);
    return {};
}

namespace {
class posix_directory_lock final : public directory_lock {
public:
    explicit posix_directory_lock(int fd) : fd_(fd) {}
    ~posix_directory_lock() override { close(fd_); }
    posix_directory_lock(const posix_directory_lock&) = delete;
    posix_directory_lock& operator=(const posix_directory_lock&) = delete;

private:
    int fd_;
};
}  // namespace

std::unique_ptr<directory_lock> posix_file_system::lock_current_directory(bool shared, bool wait,
                                                                          int& error) {
    error = 0;
    // A lock on the directory itself: no file to see or to leave behind, and the system
    // releases it with the process, however that ends.
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    const int operation = (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    while (flock(fd, operation) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            error = errno;
        }
        close(fd);
        return nullptr;
    }
    return std::make_unique<posix_directory_lock>(fd);
}

posix_file_system::~posix_file_system() {
    discard_staged();
}

bool posix_file_system::remove_file(const std::string& path) {
    if (unlink(path.c_str()) != 0) {
        return false;
    }
    note_removed(path);
    return true;
}

}  // namespace kova::platform
