// File services: the primitives a program needs of a file system, and nothing of what the
// program does with them. Paths are the system's own (resolve_dos_path in dos_path.h maps the
// program's DOS-style names onto them). The batch of replacements that the walk makes durable
// together is built on these primitives, once for every system (walk/batch.h).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::platform {

enum class write_status {
    written,
    cannot_create,  // the file may not be written (read-only) or its place cannot be had
    write_failed,   // the bytes could not all be written (a full disk, a file-size limit)
};

// What a write came to, with the system's reason (an errno value) when it failed.
struct write_result {
    write_status status = write_status::written;
    int error = 0;

    bool ok() const { return status == write_status::written; }
    // A write that failed for want of room (space, a quota, descriptors), which a smaller
    // batch may have.
    bool for_want_of_room() const;
    friend bool operator==(const write_result& result, write_status status) {
        return result.status == status;
    }
};

// The error value of a name that stands for something other than a regular file (a FIFO, a
// device, a socket, a directory): such a file is never opened for its content, since reading
// it may block for ever or never end.
inline constexpr int not_a_regular_file = -1;
// The error value of a source that another program changed between its reading and its
// replacement.
inline constexpr int changed_by_another_program = -2;

// Which file a name stood for when it was read, and as what: a file that any program writes,
// renames over or replaces meanwhile no longer matches it.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;  // inode or file ID
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;  // status change time; 0 where the system has none
    bool known = false;

    friend bool operator==(const file_identity&, const file_identity&) = default;
};

// A file's bytes, or the system's reason (an errno value) why they could not be had.
struct read_result {
    std::optional<std::string> bytes;
    int error = 0;
    file_identity identity;  // the file read, when it was read
};

// What stands at a name.
struct directory_entry {
    enum class kind { regular, link, directory, other };
    kind type = kind::regular;
    unsigned permission_bits = 0;  // user, group and others bits (with set-id bits on POSIX)
    std::uint64_t links = 1;       // how many names the file has
    file_identity identity;
};

// A lock on the current directory, held while it lives and released by the system when the
// process ends.
class directory_lock {
public:
    virtual ~directory_lock() = default;
};

// Keeps a file in being while it is held: a rename that replaces it takes away its name only,
// and its data is freed where the last hold is dropped.
class file_hold {
public:
    virtual ~file_hold() = default;
};

// A regular file opened to be read in ranges, from several threads at once, never whole.
class ranged_file {
public:
    virtual ~ranged_file() = default;
    virtual const file_identity& identity() const = 0;  // as opened
    // Up to `size` bytes from `offset` into `into`: how many were read (fewer where the file
    // ends sooner), or -1 where reading failed.
    virtual std::int64_t read_at(std::uint64_t offset, char* into, std::size_t size) const = 0;
    // Whether the file is still as it was opened: a write meanwhile changes its times.
    virtual bool unchanged() const = 0;
};

// A file of this program's own beside the file it is to replace, with a free name that no
// other run takes, registered with the break handler from the moment it exists: a break
// removes it. Dropped (its name removed) when destroyed, unless `renamed` says that its name
// has gone into place.
class temporary_file {
public:
    virtual ~temporary_file() = default;
    virtual const std::string& name() const = 0;
    virtual write_result write(std::string_view bytes) = 0;
    // Writes `bytes`, the whole content of the file at `path` as read with `identity`: a file
    // system that only records what is written may keep that file's name instead of the bytes.
    virtual write_result write_copy(std::string_view bytes, const std::string& path,
                                    const file_identity& identity) {
        (void)path;
        (void)identity;
        return write(bytes);
    }
    // The same where the caller does not hold the bytes: only a file system that records
    // copies by name (`copies_by_name`) writes it; the others refuse with ENOTSUP.
    virtual write_result write_copy_by_name(const std::string& path,
                                            const file_identity& identity) {
        (void)path;
        (void)identity;
        return {write_status::write_failed, ENOTSUP};
    }
    // Makes the content durable (may run on another thread than the one that wrote it), then
    // gives up the descriptor; 0 or why not.
    virtual int finish() = 0;
    // The name was renamed onto its target (or removed): nothing of it is left to remove.
    virtual void renamed() = 0;
    // Gives up the descriptor of a content made durable by other means (its whole file system
    // synced); 0 or why not. Where there are no such means, the same as finish().
    virtual int release() { return finish(); }
};

// One sync of a whole file system, made durable at once: every file's data and every name
// written to it. It reports the write errors of any file there since it was made, so it is made
// before the writes whose durability it is to report.
class file_system_sync {
public:
    virtual ~file_system_sync() = default;
    // 0, or why the file system could not be made durable.
    virtual int sync() = 0;
};

class file_system {
public:
    virtual ~file_system() = default;

    // The file as raw bytes, at most `limit` of them, or why it cannot be opened or read. Only
    // a regular file is read (symbolic links followed); anything else is refused with
    // not_a_regular_file, without waiting for it. A failed allocation is ENOMEM.
    virtual read_result read_bytes(const std::string& path, std::uint64_t limit) const = 0;
    read_result read_bytes(const std::string& path) const {
        return read_bytes(path, std::numeric_limits<std::uint64_t>::max());
    }
    std::optional<std::string> read_file(const std::string& path) const {
        return read_bytes(path).bytes;
    }
    // The whole file as read_bytes reads it, into `storage` where it has room: a large file read
    // after another need not have its memory found anew. With `run` (which runs task(0) to
    // task(count - 1) on several threads) a large file may be read in parts at once.
    using task_runner =
        std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;
    virtual read_result read_bytes_into(const std::string& path, std::string storage,
                                        const task_runner* run) const {
        (void)storage;
        (void)run;
        return read_bytes(path);
    }
    // At most `limit` bytes of the file as read_bytes reads them, into `storage` where it has
    // room: memory a program has used already costs less than memory found anew.
    virtual read_result read_prefix_into(const std::string& path, std::uint64_t limit,
                                         std::string storage) const {
        (void)storage;
        return read_bytes(path, limit);
    }
    // Whether the file, read as read_bytes reads it, holds exactly `bytes`; false where it
    // cannot be read.
    virtual bool holds_bytes(const std::string& path, std::string_view bytes) const;
    // Whether read_bytes may be called from several threads at once, also while this one
    // writes.
    virtual bool reads_concurrently() const { return false; }
    // The file opened to be read in ranges (symbolic links followed): nothing where this file
    // system does not read that way, or the file is no regular file or cannot be opened (a
    // whole read then tells why).
    virtual std::unique_ptr<ranged_file> open_ranged(const std::string& path) const {
        (void)path;
        return nullptr;
    }
    // Whether temporary files take copies by name (`write_copy_by_name`).
    virtual bool copies_by_name() const { return false; }
    // Whether temporary files may also be made, written and removed from several threads at
    // once (with status, resolved_target, watch_file_system and remove_leftover_temporaries).
    virtual bool writes_concurrently() const { return false; }

    // What stands at `path`: the file a symbolic link leads to when `follow_links`, the link
    // itself otherwise; nothing when nothing does.
    virtual std::optional<directory_entry> status(const std::string& path,
                                                  bool follow_links) const = 0;
    // A path as the system writes it, for a user to read (the system's separator).
    virtual std::string shown_name(const std::string& path) const { return path; }
    // The file a path stands for, symbolic links followed (the path itself for a new file, or
    // where the system has no links): where a replacement of `path` lands.
    virtual std::string resolved_target(const std::string& path) const { return path; }

    // The names in a directory ("." and ".." left out); empty when it cannot be listed.
    virtual std::vector<std::string> list_directory(const std::string& path) const = 0;
    // The entry of a directory ("" is the current one) whose name equals `name` but for the case
    // of a to z; the smallest such name when there are several, so that the choice does not
    // depend on the directory's order.
    virtual std::optional<std::string> case_blind_entry(const std::string& directory,
                                                        std::string_view name) const;
    // Whether a listing of `directory` that the system read for `case_blind_entry` holds `name`
    // as spelled: a name it lists needs no look of its own (one made since is not listed, so
    // false says nothing). False where no listing was read.
    virtual bool listed_as_spelled(const std::string& /*directory*/,
                                   std::string_view /*name*/) const {
        return false;
    }
    // Whether a listing of `directory` that the system read whole for `case_blind_entry` holds
    // no name that equals `name` but for the case of a to z (one made since by another program
    // is not listed either). False where no listing was read, or it could not be read to its
    // end.
    virtual bool listed_as_absent(const std::string& /*directory*/,
                                  std::string_view /*name*/) const {
        return false;
    }

    // A new temporary file beside `target` (in its directory), with the owner, group,
    // permission bits and extended attributes (an access control list among them) of `model`
    // where one is named, else the usual ones of a new file. With `strict`, what cannot be
    // kept is an error (a source keeps its own or is not replaced); otherwise it is narrowed,
    // never widened (a backup that cannot be given away keeps no set-id or group bits).
    // Running out of space or descriptors is write_failed.
    virtual std::unique_ptr<temporary_file> create_temporary(const std::string& target,
                                                             const std::string& model, bool strict,
                                                             write_result& made) = 0;
    // A new name beside `target` for the file `existing` stands for (links followed): a hard
    // link, or nothing with the reason where the file system has none.
    virtual std::unique_ptr<temporary_file> link_temporary(const std::string& existing,
                                                           const std::string& target,
                                                           int& error) = 0;
    // Moves `from` onto `to`, replacing what is there as a name, at once; 0 or why not.
    virtual int rename(const std::string& from, const std::string& to) = 0;
    // A hold on the file at `path` (a link itself, not followed), or nothing where there is no
    // file, where another name keeps the file (replacing this one frees nothing), or where the
    // system has no such thing. Freeing a file's blocks can cost far more than the
    // rename that replaces it (on a file system mounted with discard, a wait for the device):
    // a caller that holds the files it replaces can free them on other threads.
    virtual std::unique_ptr<file_hold> hold(const std::string& /*path*/) const { return nullptr; }
    virtual bool remove_file(const std::string& path) = 0;
    // Makes the names of a directory durable; 0 or why not (a system that keeps them durable by
    // itself has nothing to do).
    virtual int sync_directory(const std::string& directory) = 0;
    // The sync of the whole file system that holds `directory`, where the system has one;
    // nothing elsewhere.
    virtual std::unique_ptr<file_system_sync> watch_file_system(const std::string& directory) {
        (void)directory;
        return nullptr;
    }
    // How many bytes the whole system holds written but not yet on disk (dirty or under
    // write-back), where it tells; nothing elsewhere.
    virtual std::optional<std::uint64_t> unwritten_bytes() const { return std::nullopt; }
    // Removes the temporary files that runs which ended without their clean-up (killed) left in
    // `directory`: only this program's own names, only of runs that are gone.
    virtual void remove_leftover_temporaries(const std::string& directory) = 0;
    // How many files this process may hold open at once.
    virtual std::size_t open_file_limit() const { return 1024; }
    // Makes the process's table of open files hold `count` descriptors now. Called while the
    // process has one thread: a table that grows while threads run (as a batch's files are
    // opened) waits at each doubling until every thread has passed through the kernel (an RCU
    // grace period, milliseconds on a virtual machine), and no thread runs meanwhile.
    virtual void make_room_for_open_files(std::size_t count) { (void)count; }

    // Locks the current directory against other runs: exclusive for a run that writes, shared
    // for one that only reads. Without `wait`, nothing when another run holds a lock that
    // conflicts; with it, waits for that run. `error` tells why a lock could not be had at all
    // (the run then goes on without one).
    virtual std::unique_ptr<directory_lock> lock_current_directory(bool shared, bool wait,
                                                                   int& error) = 0;

    // Built on the primitives above.
    bool exists(const std::string& path) const { return status(path, true).has_value(); }
    std::optional<unsigned> permission_bits(const std::string& path) const;
    std::optional<std::uint64_t> file_size(const std::string& path) const;
    std::optional<directory_entry> entry_at(const std::string& path) const {
        return status(path, false);
    }
};

}  // namespace kova::platform
