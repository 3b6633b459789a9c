/*
 * Keeps a whole file system in maps and sets, and turns the faults a test has planted there into
 * error numbers. New content is staged: create_temporary or link_temporary adds an entry to
 * `temporaries`, the returned handle appends bytes and closes it, and rename moves the bytes into
 * `files` under the final name. Handles lock the same mutex as the file system's own calls and
 * refer back to it, so it must outlive them.
 */
#include "platform/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <functional>

namespace kova::platform {

namespace {
// "a/b/" and "a/b" name the same directory; "" is the current directory.
std::string directory_prefix(const std::string& path) {
    if (path.empty() || path == ".") {
        return {};
    }
    // The closing slash keeps "a" from matching "ab/c" when names are compared by prefix.
    return path.back() == '/' ? path : path + "/";
}

// Adds the first component of the path below the prefix: with "a/", the path "a/b/c.txt" gives
// "b". The set folds repeats from several files in one subdirectory.
void add_child(std::set<std::string>& names, const std::string& path, const std::string& prefix) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        return;
    }
    const std::string rest = path.substr(prefix.size());
    names.insert(rest.substr(0, rest.find('/')));
}

// Keeps the slash so that a name can be appended directly: "a/b.txt" gives "a/", and "b.txt" gives
// an empty string.
std::string directory_part(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

// A temporary file of the double: its bytes live in `temporaries` under its name.
class memory_temporary final : public temporary_file {
public:
    memory_temporary(memory_file_system& owner, std::string name, std::string target)
        : owner_(owner), name_(std::move(name)), target_(std::move(target)) {}
    // A handle dropped before its rename takes its entry along, so an abandoned write leaves no
    // temporary behind.
    ~memory_temporary() override {
        const std::lock_guard lock(owner_.mutex_);
        if (!gone_) {
            owner_.temporaries.erase(name_);
        }
    }
    const std::string& name() const override { return name_; }
    write_result write(std::string_view bytes) override {
        const std::lock_guard lock(owner_.mutex_);
        // Looked up by the final path, not by the temporary's generated name.
        if (owner_.failing_writes.count(target_) != 0) {
            return {write_status::write_failed, ENOSPC};
        }
        // The room is shared by all temporaries and a write is refused whole: with room for 10 and
        // 8 bytes staged, 3 more fail and add nothing, while 2 fit.
        if (owner_.staging_room && owner_.temporary_bytes() + bytes.size() > *owner_.staging_room) {
            return {write_status::write_failed, ENOSPC};
        }
        owner_.temporaries[name_].bytes += bytes;
        return {};
    }
    int finish() override {
        const std::lock_guard lock(owner_.mutex_);
        // Closing frees a place under `capacity`, but the bytes stay for rename and still count
        // against `staging_room`.
        owner_.temporaries[name_].open = false;
        ++owner_.contents_synced;
        return 0;
    }
    int release() override {
        const std::lock_guard lock(owner_.mutex_);
        owner_.temporaries[name_].open = false;
        ++owner_.contents_released;
        return 0;
    }
    // To be called only after a rename that succeeded: otherwise the entry would stay in
    // `temporaries` after the handle is gone.
    void renamed() override { gone_ = true; }

private:
    memory_file_system& owner_;
    std::string name_;
    std::string target_;
    bool gone_ = false;
};

// Hashing the contents as well as the path gives an edit of the same length a new identity too,
// barring a collision. The shift keeps the two hashes from cancelling out when path and bytes are
// equal.
file_identity memory_file_system::identity_of(const std::string& path, const std::string& bytes) {
    file_identity identity;
    identity.device = 1;
    identity.file = std::hash<std::string>{}(path) ^ (std::hash<std::string>{}(bytes) << 1);
    identity.size = bytes.size();
    identity.known = true;
    return identity;
}

read_result memory_file_system::read_bytes(const std::string& path, std::uint64_t limit) const {
    const std::lock_guard lock(mutex_);
    // Logged before the checks, so reads that fail are counted too.
    read_whole.push_back(path);
    if (other_entries.count(path) != 0) {
        return {std::nullopt, not_a_regular_file, {}};
    }
    const std::string* bytes = bytes_at(path);
    if (bytes == nullptr) {
        return {std::nullopt, is_directory(path) ? EISDIR : ENOENT, {}};
    }
    // Comes after the lookup, so an unreadable path that does not exist gives ENOENT, not EIO.
    if (unreadable.count(path) != 0) {
        return {std::nullopt, EIO, {}};
    }
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes->size()));
    // The identity covers the whole content even when the limit cut the bytes, so it equals the
    // one that status gives for the same file.
    return {bytes->substr(0, size), 0, identity_of(path, *bytes)};
}

// Keeps the path, not the bytes, and looks the file up again at each call, so a change or removal
// after opening is noticed. The identity taken at opening is what unchanged() compares with.
class memory_ranged_file final : public ranged_file {
public:
    memory_ranged_file(const memory_file_system& files, std::string path, file_identity identity)
        : files_(files), path_(std::move(path)), identity_(identity) {}
    const file_identity& identity() const override { return identity_; }
    std::int64_t read_at(std::uint64_t offset, char* into, std::size_t size) const override {
        const std::lock_guard lock(files_.mutex_);
        const std::string* bytes = files_.bytes_at(path_);
        if (bytes == nullptr || files_.unreadable.count(path_) != 0) {
            return -1;
        }
        // Must precede the subtraction below, which is unsigned and would wrap past the end. With
        // 10 bytes stored, 8 asked at offset 6 give 4, and offset 10 gives 0.
        if (offset >= bytes->size()) {
            return 0;
        }
        const std::size_t got = std::min<std::size_t>(size, bytes->size() - offset);
        bytes->copy(into, got, static_cast<std::size_t>(offset));
        return static_cast<std::int64_t>(got);
    }
    bool unchanged() const override {
        const std::lock_guard lock(files_.mutex_);
        const std::string* bytes = files_.bytes_at(path_);
        return bytes != nullptr && memory_file_system::identity_of(path_, *bytes) == identity_;
    }

private:
    const memory_file_system& files_;
    std::string path_;
    file_identity identity_;
};

// Null carries no reason: ranged reads switched off, a missing path and an unreadable one look the
// same to the caller.
std::unique_ptr<ranged_file> memory_file_system::open_ranged(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const std::string* bytes = bytes_at(path);
    if (!ranged_reads || bytes == nullptr || other_entries.count(path) != 0 ||
        unreadable.count(path) != 0) {
        return nullptr;
    }
    return std::make_unique<memory_ranged_file>(*this, path, identity_of(path, *bytes));
}

// The bytes of a file or of a temporary file of that name.
const std::string* memory_file_system::bytes_at(const std::string& path) const {
    // The pointer leads into the map, so callers hold the mutex for as long as they use it.
    if (const auto found = files.find(path); found != files.end()) {
        return &found->second;
    }
    if (const auto made = temporaries.find(path); made != temporaries.end()) {
        return &made->second.bytes;
    }
    return nullptr;
}

// A file "a/b/c" makes both "a" and "a/b" directories, and so does an added directory "a/b/c",
// which counts itself as well. Temporaries are not looked at.
bool memory_file_system::is_directory(const std::string& path) const {
    const std::string prefix = directory_prefix(path);
    if (prefix.empty()) {
        return true;
    }
    const auto under = [&](const std::string& name) {
        return name.compare(0, prefix.size(), prefix) == 0;
    };
    return std::any_of(files.begin(), files.end(),
                       [&](const auto& file) { return under(file.first); }) ||
           std::any_of(directories.begin(), directories.end(),
                       [&](const auto& name) { return under(directory_prefix(name)); });
}

std::optional<directory_entry> memory_file_system::status(const std::string& path,
                                                          bool follow_links) const {
    // Runs before the mutex is taken, so a hook that blocks holds up its own thread and not the
    // calls of others.
    if (on_status) {
        on_status(path);
    }
    const std::lock_guard lock(mutex_);
    directory_entry entry;
    // Links are checked first, so a name that is also in `files` is still reported as a link.
    if (links.count(path) != 0) {
        if (follow_links) {
            return std::nullopt;  // the links of the double lead nowhere
        }
        entry.type = directory_entry::kind::link;
        entry.permission_bits = 0777;
        return entry;
    }
    if (other_entries.count(path) != 0) {
        entry.type = directory_entry::kind::other;
        entry.permission_bits = 0644;
        return entry;
    }
    const std::string* bytes = bytes_at(path);
    if (bytes == nullptr) {
        // is_directory takes the empty path for the current directory, but here it has no status,
        // while "." does.
        if (files.count(path) == 0 && !path.empty() && is_directory(path)) {
            entry.type = directory_entry::kind::directory;
            entry.permission_bits = 0755;
            return entry;
        }
        return std::nullopt;
    }
    entry.permission_bits = is_read_only(path) ? 0444U : 0644U;
    entry.identity = identity_of(path, *bytes);
    return entry;
}

std::vector<std::string> memory_file_system::list_directory(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const std::string prefix = directory_prefix(path);
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) {
        add_child(names, name, prefix);
    }
    for (const auto& name : directories) {
        // With its slash added, the listed directory equals the prefix and is skipped: "a" becomes
        // "a/" and does not appear in its own listing.
        add_child(names, directory_prefix(name), prefix);
    }
    for (const auto& [name, made] : temporaries) {
        add_child(names, name, prefix);
    }
    return {names.begin(), names.end()};
}

// A mark in `read_only` counts only while a file of that name exists, so one can be set before the
// file is made.
bool memory_file_system::is_read_only(const std::string& path) const {
    return files.count(path) != 0 && read_only.count(path) != 0;
}

std::size_t memory_file_system::open_temporaries() const {
    return static_cast<std::size_t>(std::count_if(
        temporaries.begin(), temporaries.end(), [](const auto& made) { return made.second.open; }));
}

std::size_t memory_file_system::temporary_bytes() const {
    std::size_t bytes = 0;
    for (const auto& [name, made] : temporaries) {
        bytes += made.bytes.size();
    }
    return bytes;
}

std::unique_ptr<temporary_file> memory_file_system::create_temporary(const std::string& target,
                                                                     const std::string& model, bool,
                                                                     write_result& made) {
    const std::lock_guard lock(mutex_);
    // Only open temporaries count, so any number may be staged as long as each is finished or
    // released in time.
    if (open_temporaries() >= capacity) {
        made = {write_status::write_failed, EMFILE};
        return nullptr;
    }
    // The counter only goes up, so a name is not reused after its temporary is gone. The first one
    // for "a/b.txt" is "a/.kova-1.tmp".
    const std::string name =
        directory_part(target) + ".kova-" + std::to_string(++next_temporary_) + ".tmp";
    temporaries[name] = temporary{{}, model, true};
    temporaries_made_elsewhere += std::this_thread::get_id() != made_on_ ? 1 : 0;
    made = {};
    return std::make_unique<memory_temporary>(*this, name, target);
}

std::unique_ptr<temporary_file> memory_file_system::link_temporary(const std::string& existing,
                                                                   const std::string& target,
                                                                   int& error) {
    const std::lock_guard lock(mutex_);
    const auto found = files.find(existing);
    if (found == files.end()) {
        error = ENOENT;
        return nullptr;
    }
    const std::string name =
        directory_part(target) + ".kova-" + std::to_string(++next_temporary_) + ".tmp";
    // A copy of the bytes stands for the link. It starts closed, so it takes no place under
    // `capacity`, and naming the existing file as the model carries its read-only state to the
    // target.
    temporaries[name] = temporary{found->second, existing, false};
    error = 0;
    return std::make_unique<memory_temporary>(*this, name, target);
}

namespace {
// Sharing ownership of the counter lets a hold outlive the file system. Copying is forbidden
// because a copy would lower the count on destruction without having raised it.
class memory_hold final : public file_hold {
public:
    explicit memory_hold(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) {
        ++*alive_;
    }
    ~memory_hold() override { --*alive_; }
    memory_hold(const memory_hold&) = delete;
    memory_hold& operator=(const memory_hold&) = delete;

private:
    std::shared_ptr<std::atomic<int>> alive_;
};
}  // namespace

std::unique_ptr<file_hold> memory_file_system::hold(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    // A directory or a temporary gets null just as a missing name does, and nothing is recorded in
    // `held`.
    if (files.count(path) == 0 && links.count(path) == 0 && other_entries.count(path) == 0) {
        return nullptr;
    }
    held.push_back(path);
    return std::make_unique<memory_hold>(holds_alive);
}

int memory_file_system::rename(const std::string& from, const std::string& to) {
    const std::lock_guard lock(mutex_);
    // Recorded before anything can fail, so a refused rename has its entry too.
    holds_at_renames.push_back(*holds_alive);
    if (failing_commits.count(to) != 0) {
        return EIO;
    }
    // A temporary is preferred; without one of that name, an ordinary file is moved.
    const auto made = temporaries.find(from);
    if (made == temporaries.end()) {
        const auto file = files.find(from);
        if (file == files.end()) {
            return ENOENT;
        }
        files[to] = std::move(file->second);
        files.erase(from);
        writes.push_back(to);
        return 0;
    }
    files[to] = std::move(made->second.bytes);
    // A rename replaces a link of the target's name rather than following it.
    links.erase(to);
    // Refers into the entry, so the mode must be settled before the entry is erased below. With no
    // model, the target keeps whatever mark it had.
    const std::string& mode_of = made->second.mode_of;
    if (!mode_of.empty() && read_only.count(mode_of) != 0) {
        read_only.insert(to);
    } else if (!mode_of.empty()) {
        read_only.erase(to);
    }
    temporaries.erase(made);
    writes.push_back(to);
    return 0;
}

bool memory_file_system::remove_file(const std::string& path) {
    const std::lock_guard lock(mutex_);
    return files.erase(path) != 0;
}

int memory_file_system::sync_directory(const std::string&) {
    if (before_commit) {
        // Cleared before it is called, so a hook that leads back here does not run again, and one
        // that sets a new hook keeps it for the next call. The mutex is not held by this call
        // meanwhile.
        auto hook = std::move(before_commit);  // once
        before_commit = nullptr;
        hook(*this);
    }
    return 0;
}

std::unique_ptr<directory_lock> memory_file_system::lock_current_directory(bool shared, bool wait,
                                                                           int& error) {
    error = 0;
    // Null with an error of 0 means that the lock is taken, not that something failed. A waiting
    // call succeeds at once, and a refused one is not logged.
    if (locked_elsewhere && !wait) {
        return nullptr;
    }
    locks_taken.push_back(shared ? "shared" : "exclusive");
    return std::make_unique<directory_lock>();
}

namespace {
class memory_file_system_sync final : public file_system_sync {
public:
    explicit memory_file_system_sync(memory_file_system& owner) : owner_(owner) {}
    int sync() override {
        // Counted even when the sync is set to report an error.
        ++owner_.whole_syncs_done;
        return owner_.whole_sync_error;
    }

private:
    memory_file_system& owner_;
};
}  // namespace

std::unique_ptr<file_system_sync> memory_file_system::watch_file_system(const std::string&) {
    if (!whole_syncs) {
        return nullptr;
    }
    return std::make_unique<memory_file_system_sync>(*this);
}

}  // namespace kova::platform
