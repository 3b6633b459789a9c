#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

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
    file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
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

// The prefix of this program's temporary files. A run's own carry its process id
// (".kova-<pid>-XXXXXX"), so that a later run can tell those of a run that is gone.
constexpr std::string_view temporary_prefix = ".kova-";

std::string temporary_template(const std::string& directory) {
    // The process never forks: its id is asked once, not for every file.
    static const std::string own_part = std::string(temporary_prefix) + std::to_string(getpid());
    return directory + "/" + own_part + "-XXXXXX";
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
        bool whole = false;
        for (auto& entry : listing_of(directory_key(directory), whole)) {
            index->second.emplace(folded(entry), std::move(entry));
        }
        if (whole) {
            listed_whole_.insert(key);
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

bool posix_file_system::listed_as_spelled(const std::string& directory,
                                          std::string_view name) const {
    const auto index = indexes_.find(index_key(directory));
    if (index == indexes_.end()) {
        return false;
    }
    const auto [first, last] = index->second.equal_range(folded(name));
    return std::any_of(first, last, [&](const auto& entry) { return entry.second == name; });
}

bool posix_file_system::listed_as_absent(const std::string& directory,
                                         std::string_view name) const {
    const std::string& key = index_key(directory);
    const auto index = indexes_.find(key);
    return index != indexes_.end() && listed_whole_.contains(key) &&
           index->second.count(folded(name)) == 0;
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

namespace {
// A regular file opened for reading, with its status, or why not (a FIFO or a device is
// looked at before it is opened, and never opened for its content).
file_descriptor open_regular_file(const std::string& path, struct stat& status, int& error) {
    if (stat(path.c_str(), &status) != 0) {
        error = errno;
        return file_descriptor(-1);
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : not_a_regular_file;
        return file_descriptor(-1);
    }
    file_descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        error = errno;
        return fd;
    }
    if (fstat(fd.get(), &status) != 0) {
        error = errno;
        return file_descriptor(-1);
    }
    if (!S_ISREG(status.st_mode)) {  // put in place of the file looked at
        error = not_a_regular_file;
        return file_descriptor(-1);
    }
    error = 0;
    return fd;
}
}  // namespace

namespace {
// Up to `size` bytes from `offset` into `into`: how many (fewer only where the file ends
// sooner), or -1 with errno set.
std::int64_t read_fully_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

class posix_ranged_file final : public ranged_file {
public:
    posix_ranged_file(file_descriptor fd, const struct stat& status)
        : fd_(std::move(fd)), identity_(identity_of(status)) {}
    const file_identity& identity() const override { return identity_; }
    std::int64_t read_at(std::uint64_t offset, char* into, std::size_t size) const override {
        return read_fully_at(fd_.get(), into, size, offset);
    }
    bool unchanged() const override {
        struct stat status {};
        return fstat(fd_.get(), &status) == 0 && identity_of(status) == identity_;
    }

private:
    file_descriptor fd_;
    file_identity identity_;
};
}  // namespace

std::unique_ptr<ranged_file> posix_file_system::open_ranged(const std::string& path) const {
    struct stat status {};
    int error = 0;
    file_descriptor fd = open_regular_file(path, status, error);
    if (fd.get() < 0) {
        return nullptr;
    }
    return std::make_unique<posix_ranged_file>(std::move(fd), status);
}

bool posix_file_system::holds_bytes(const std::string& path, std::string_view bytes) const {
    struct stat status {};
    int error = 0;
    const file_descriptor fd = open_regular_file(path, status, error);
    if (fd.get() < 0) {
        return false;
    }
    char piece[64 << 10];
    std::size_t compared = 0;
    for (;;) {
        // One byte more than the bytes left tells a longer file.
        const std::size_t room = std::min(sizeof piece, bytes.size() - compared + 1);
        const ssize_t got = read(fd.get(), piece, room);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0 && compared == bytes.size();
        }
        const auto size = static_cast<std::size_t>(got);
        if (size > bytes.size() - compared ||
            std::memcmp(piece, bytes.data() + compared, size) != 0) {
            return false;
        }
        compared += size;
    }
}

read_result posix_file_system::read_bytes(const std::string& path, std::uint64_t limit) const {
    return read_into(path, limit, std::string(), nullptr);
}

read_result posix_file_system::read_prefix_into(const std::string& path, std::uint64_t limit,
                                                std::string storage) const {
    return read_into(path, limit, std::move(storage), nullptr);
}

read_result posix_file_system::read_bytes_into(const std::string& path, std::string storage,
                                               const task_runner* run) const {
    return read_into(path, std::numeric_limits<std::uint64_t>::max(), std::move(storage), run);
}

namespace {
// Files from this size on are read in parts of this size at once, where threads are given.
constexpr std::size_t read_part_size = std::size_t{4} << 20;

// Memory that a read lands in is found by the system a page at a time, each a fault that costs
// more than copying the page (several microseconds on a virtual machine): a buffer of this size
// or more has its pages made present in one call before it is read into.
constexpr std::size_t present_from = std::size_t{256} << 10;

void make_present(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    if (size < present_from) {
        return;
    }
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    if (end > begin) {
        // Only whole pages of the buffer; a system that does not know the advice finds them
        // as they are read.
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#else
    (void)data;
    (void)size;
#endif
}

// Reads `size` bytes from the start of the file into `into`, a part on each task: how many
// bytes from the start were read without a gap (fewer where the file ended sooner), or -1 with
// errno set.
std::int64_t read_parts_at_once(int fd, char* into, std::size_t size,
                                const file_system::task_runner& run) {
    const std::size_t parts = (size + read_part_size - 1) / read_part_size;
    std::vector<std::size_t> got(parts, 0);
    std::atomic<int> failure{0};
    run(parts, [&](std::size_t part) {
        const std::size_t begin = part * read_part_size;
        if (failure.load(std::memory_order_relaxed) != 0) {
            return;
        }
        const std::int64_t n =
            read_fully_at(fd, into + begin, std::min(read_part_size, size - begin), begin);
        if (n < 0) {
            failure = errno;
            return;
        }
        got[part] = static_cast<std::size_t>(n);  // fewer where the file ends sooner
    });
    if (const int error = failure.load(); error != 0) {
        errno = error;
        return -1;
    }
    std::size_t whole = 0;
    for (std::size_t part = 0; part < parts; ++part) {
        whole += got[part];
        if (got[part] < std::min(read_part_size, size - part * read_part_size)) {
            break;
        }
    }
    return static_cast<std::int64_t>(whole);
}
}  // namespace

read_result posix_file_system::read_into(const std::string& path, std::uint64_t limit,
                                         std::string storage, const task_runner* run) const {
    struct stat status {};
    int error = 0;
    const file_descriptor fd = open_regular_file(path, status, error);
    if (fd.get() < 0) {
        return {std::nullopt, error, {}};
    }
    // The identity before the bytes: a write while they are read changes the file's times.
    read_result result{std::move(storage), 0, identity_of(status)};
    std::string& bytes = *result.bytes;
    const auto wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), limit);
    try {
        if (wanted >= 2 * read_part_size && bytes.capacity() < wanted) {
            // Room to spare that is never touched costs no memory, and lets the storage serve
            // the next large file too where that is a little larger.
            bytes.reserve(static_cast<std::size_t>(wanted + wanted / 8));
        }
        // The pages of what the storage held are present already (a string that grows moves
        // its bytes): only those behind them are made present.
        const std::size_t present = std::min<std::size_t>(bytes.size(), wanted);
        // The bytes are read into the string as it grows: nothing is zero-filled first.
#if defined(__cpp_lib_string_resize_and_overwrite)
        bytes.resize_and_overwrite(static_cast<std::size_t>(wanted),
                                   [](char*, std::size_t size) { return size; });
#else
        bytes.resize(static_cast<std::size_t>(wanted));
#endif
        std::size_t filled = 0;
        if (run != nullptr && bytes.size() >= 2 * read_part_size) {
            // Read in parts at once; the loop below goes on from the first gap (a file that
            // ended sooner) or from the end, and finds out whether the file grew.
            const std::int64_t read_so_far =
                read_parts_at_once(fd.get(), bytes.data(), bytes.size(), *run);
            if (read_so_far < 0 || lseek(fd.get(), read_so_far, SEEK_SET) < 0) {
                return {std::nullopt, errno, {}};
            }
            filled = static_cast<std::size_t>(read_so_far);
            if (filled < bytes.size()) {
                bytes.resize(filled);  // ended sooner: what is read from here on is appended
            }
        } else {
            make_present(bytes.data() + present, bytes.size() - present);
        }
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

std::vector<std::string> posix_file_system::list_directory(const std::string& path) const {
    bool whole = false;
    return listing_of(path, whole);
}

// The names of a directory, and in `whole` whether it was read to its end: a directory that
// cannot be opened, or a read that fails on the way, lists only part of what is there.
std::vector<std::string> posix_file_system::listing_of(const std::string& path, bool& whole) {
    std::vector<std::string> names;
    whole = false;
    DIR* directory = opendir(path.empty() ? "." : path.c_str());
    if (directory == nullptr) {
        return names;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr) {
            whole = errno == 0;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    return names;
}

std::string posix_file_system::resolved_target(const std::string& path) const {
    return target_of(path);
}

std::optional<directory_entry> posix_file_system::status(const std::string& path,
                                                         bool follow_links) const {
    struct stat found {};
    if ((follow_links ? stat : lstat)(path.c_str(), &found) != 0) {
        return std::nullopt;
    }
    directory_entry entry;
    entry.type = S_ISREG(found.st_mode)   ? directory_entry::kind::regular
                 : S_ISLNK(found.st_mode) ? directory_entry::kind::link
                 : S_ISDIR(found.st_mode) ? directory_entry::kind::directory
                                          : directory_entry::kind::other;
    entry.permission_bits = static_cast<unsigned>(found.st_mode & 07777);
    entry.links = static_cast<std::uint64_t>(found.st_nlink);
    entry.identity = identity_of(found);
    return entry;
}

void posix_file_system::remove_leftover_temporaries(const std::string& directory) {
    for (const auto& name : list_directory(directory)) {
        if (!left_by_ended_run(name)) {
            continue;
        }
        const std::string path = directory + "/" + name;
        struct stat found {};
        if (lstat(path.c_str(), &found) == 0 && S_ISREG(found.st_mode)) {
            unlink(path.c_str());
        }
    }
}

// A temporary file of this process: its descriptor until finished, its name until renamed or
// removed, and the break's registration of that name.
class posix_temporary final : public temporary_file {
public:
    posix_temporary(std::string name, int fd, break_cleanup_guard cleanup)
        : name_(std::move(name)), fd_(fd), cleanup_(std::move(cleanup)) {}
    ~posix_temporary() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!gone_) {
            unlink(name_.c_str());
        }
    }
    posix_temporary(const posix_temporary&) = delete;
    posix_temporary& operator=(const posix_temporary&) = delete;

    const std::string& name() const override { return name_; }
    write_result write(std::string_view bytes) override {
        if (!write_all(fd_, bytes)) {
            return {write_status::write_failed, errno != 0 ? errno : EIO};
        }
        return {};
    }
    int finish() override {
        if (fd_ < 0) {
            return 0;
        }
        int error = fdatasync(fd_) != 0 ? errno : 0;
        if (close(std::exchange(fd_, -1)) != 0 && error == 0) {
            error = errno;  // the last place a write error shows
        }
        return error;
    }
    void renamed() override {
        gone_ = true;
        cleanup_.release();
    }
    int release() override { return fd_ < 0 || close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

private:
    std::string name_;
    int fd_;
    break_cleanup_guard cleanup_;
    bool gone_ = false;
};

std::unique_ptr<temporary_file> posix_file_system::create_temporary(const std::string& target,
                                                                    const std::string& model,
                                                                    bool strict,
                                                                    write_result& made) {
    std::string name = temporary_template(directory_of(target));
    int fd = -1;
    break_cleanup_guard cleanup;
    {
        // Made and registered with no break in between.
        const break_deferral deferral;
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            made = {error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE
                        ? write_status::write_failed
                        : write_status::cannot_create,
                    error};
            return nullptr;
        }
        cleanup = break_cleanup_guard(name);
    }
    auto file = std::make_unique<posix_temporary>(name, fd, std::move(cleanup));
    struct stat model_status {};
    if (model.empty() || stat(model.c_str(), &model_status) != 0) {
        // Set exactly, not through the umask.
        made = fchmod(fd, new_file_mode_) == 0 ? write_result{}
                                               : write_result{write_status::cannot_create, errno};
        return made.ok() ? std::move(file) : nullptr;
    }
    if (const int error = take_metadata(fd, model, model_status, strict); error != 0) {
        made = {write_status::cannot_create, error};
        return nullptr;
    }
    made = {};
    return file;
}

std::unique_ptr<temporary_file> posix_file_system::link_temporary(const std::string& existing,
                                                                  const std::string& target,
                                                                  int& error) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local unsigned long long state =
        static_cast<unsigned long long>(getpid()) * 0x9e3779b97f4a7c15ULL ^
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&error));
    for (int attempt = 0; attempt < 100; ++attempt) {
        // mkstemp's way to a free name, for a link instead of a new file.
        std::string name = temporary_template(directory_of(target));
        for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            name[i] = letters[(state >> 33) % (sizeof letters - 1)];
        }
        const break_deferral deferral;
        break_cleanup_guard cleanup(name);
        if (linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            error = 0;
            return std::make_unique<posix_temporary>(name, -1, std::move(cleanup));
        }
        error = errno;
        if (error != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

namespace {
class posix_file_hold final : public file_hold {
public:
    explicit posix_file_hold(file_descriptor fd) : fd_(std::move(fd)) {}

private:
    file_descriptor fd_;
};

#ifdef __linux__
// The local file systems on disks, where freeing a file's blocks is work (and with discard a
// wait). A network file system is never held on: one that sees the file in use moves it aside
// before a rename replaces it, and the name would be missing for a moment.
bool frees_blocks_on_disk(int fd) {
    struct statfs system {};
    if (fstatfs(fd, &system) != 0) {
        return false;
    }
    constexpr unsigned long ext = 0xEF53, xfs = 0x58465342, btrfs = 0x9123683E, f2fs = 0xF2F52010;
    const auto type = static_cast<unsigned long>(system.f_type);
    return type == ext || type == xfs || type == btrfs || type == f2fs;
}
#endif
}  // namespace

std::unique_ptr<file_hold> posix_file_system::hold(const std::string& path) const {
#if defined(__linux__) && defined(O_PATH)
    // A path descriptor opens nothing (no device is touched, no right to read is needed), and
    // keeps the file in being.
    file_descriptor fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (fd.get() >= 0 && fstat(fd.get(), &status) == 0 && status.st_nlink == 1 &&
        frees_blocks_on_disk(fd.get())) {
        return std::make_unique<posix_file_hold>(std::move(fd));
    }
#else
    (void)path;
#endif
    return nullptr;
}

int posix_file_system::rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    note_created(to);
    return 0;
}

int posix_file_system::sync_directory(const std::string& directory) {
    return kova::platform::sync_directory(directory);
}

std::size_t posix_file_system::open_file_limit() const {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

void posix_file_system::make_room_for_open_files(std::size_t count) {
    const std::size_t wanted = std::min(count, open_file_limit());
    if (wanted < 2 || wanted - 1 > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return;
    }
    const std::size_t highest = wanted - 1;
    // The lowest free descriptor at or above the highest wanted: none of ours is touched, and
    // the table grows to hold it (it never shrinks).
    const int placed = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(highest));
    if (placed >= 0) {
        close(placed);
    }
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

bool posix_file_system::remove_file(const std::string& path) {
    if (unlink(path.c_str()) != 0) {
        return false;
    }
    note_removed(path);
    return true;
}

namespace {
// syncfs on a descriptor of the file system's directory: the kernel reports the write-back
// errors of the whole file system since that descriptor was opened.
class posix_file_system_sync final : public file_system_sync {
public:
    explicit posix_file_system_sync(int fd) : fd_(fd) {}
    ~posix_file_system_sync() override { close(fd_); }
    int sync() override { return syncfs(fd_) == 0 ? 0 : errno; }

private:
    int fd_;
};
}  // namespace

std::unique_ptr<file_system_sync> posix_file_system::watch_file_system(
    const std::string& directory) {
    const int fd =
        open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<posix_file_system_sync>(fd);
}

std::optional<std::uint64_t> posix_file_system::unwritten_bytes() const {
    // Dirty and Writeback of /proc/meminfo, in KiB: the page cache's data not yet on disk.
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[8192];
    const ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    if (size <= 0) {
        return std::nullopt;
    }
    const std::string_view meminfo(text, static_cast<std::size_t>(size));
    std::uint64_t total = 0;
    int found = 0;
    for (const std::string_view field :
         {std::string_view("\nDirty:"), std::string_view("\nWriteback:")}) {
        const std::size_t at = meminfo.find(field);
        if (at == std::string_view::npos) {
            continue;
        }
        std::size_t digit = at + field.size();
        while (digit < meminfo.size() && meminfo[digit] == ' ') {
            ++digit;
        }
        std::uint64_t kib = 0;
        while (digit < meminfo.size() && meminfo[digit] >= '0' && meminfo[digit] <= '9') {
            kib = kib * 10 + static_cast<std::uint64_t>(meminfo[digit++] - '0');
        }
        total += kib * 1024;
        ++found;
    }
    return found == 2 ? std::optional<std::uint64_t>(total) : std::nullopt;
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

}  // namespace kova::platform
