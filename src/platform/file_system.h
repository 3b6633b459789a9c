// File services. Paths here are native POSIX paths; resolve_dos_path (dos_path.h) maps the
// DOS-style names that the program handles onto them.
#pragma once

#include <cstdint>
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

// What stands at a name, symbolic links not followed.
struct directory_entry {
    enum class kind { regular, link, other };
    kind type = kind::regular;
    unsigned permission_bits = 0;  // a regular file's user, group and others bits
};

// A replacement is made only while the file at `path` is still the one read: otherwise it is
// left out of the commit, and so is anything else staged under the same guard.
struct replacement_guard {
    std::string path;
    file_identity identity;
};

// What a commit did: the staged changes it went through (put in place or left out), and the
// guarded paths whose files had changed, so that their changes were left out.
struct commit_result {
    write_result written;
    std::string failed_path;  // the file or directory the failure concerns
    std::size_t in_place = 0;
    std::vector<std::string> changed_meanwhile;
};

// A lock on the current directory, held while it lives and released by the system when the
// process ends.
class directory_lock {
public:
    virtual ~directory_lock() = default;
};

// A new content written in pieces to a temporary file beside the file it is to replace; it is
// staged when complete, and leaves nothing behind when dropped unstaged.
class content_stream {
public:
    virtual ~content_stream() = default;
    virtual write_result write(std::string_view bytes) = 0;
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
    virtual bool exists(const std::string& path) const = 0;
    // The names in a directory ("." and ".." left out); empty when it cannot be listed.
    virtual std::vector<std::string> list_directory(const std::string& path) const = 0;
    // The entry of a directory ("" is the current one) whose name equals `name` but for the case
    // of a to z; the smallest such name when there are several, so that the choice does not
    // depend on the directory's order.
    virtual std::optional<std::string> case_blind_entry(const std::string& directory,
                                                        std::string_view name) const;

    // The permission bits of a file (user, group, others), or nothing when it does not exist.
    // A file without a write bit is read-only: it is never written, whoever runs the program.
    virtual std::optional<unsigned> permission_bits(const std::string& path) const = 0;
    // The file a path stands for, symbolic links followed (the path itself for a new file, or
    // where the system has no links): where a replacement of `path` lands.
    virtual std::string resolved_target(const std::string& path) const { return path; }
    // The size of the file at `path` (links followed), or nothing when it cannot be had.
    virtual std::optional<std::uint64_t> file_size(const std::string& path) const = 0;
    // What stands at `path` itself, a symbolic link not followed; nothing when nothing does.
    virtual std::optional<directory_entry> entry_at(const std::string& path) const = 0;

    // Whether read_file may be called from several threads at once, also while this one writes.
    virtual bool reads_concurrently() const { return false; }

    // Puts `bytes` in place of the file's content, whole or not at all: until the new content is
    // complete and synced the file keeps its old content (or does not exist). A symbolic link is
    // followed and stays a link. The file gets the permission bits and owner of `mode_of` when
    // that is given (a backup gets its source's), else keeps its own (a new file gets the usual
    // ones). A read-only file is refused.
    virtual write_result replace_file(const std::string& path, std::string_view bytes,
                                      const std::string& mode_of) = 0;

    virtual bool remove_file(const std::string& path) = 0;

    // Locks the current directory against other runs: exclusive for a run that writes, shared
    // for one that only reads. Without `wait`, nothing when another run holds a lock that
    // conflicts; with it, waits for that run. `error` tells why a lock could not be had at all
    // (the run then goes on without one).
    virtual std::unique_ptr<directory_lock> lock_current_directory(bool shared, bool wait,
                                                                   int& error) = 0;

    // Batched replacements, for many files at the cost of one sync. `stage_replacement` writes
    // the new content beside the file, with the same checks as replace_file, and changes
    // nothing visible; `commit_staged` makes every staged content durable, then moves each into
    // place in the order staged, each only while its guard holds, and tells how many it went
    // through (all of them unless it fails; what was not moved in is dropped). Until the
    // commit, and whatever happens, each file keeps its old content. `mode_of` names the file
    // whose owner, permission bits and access control list a backup gets; a source keeps its
    // own. A path that is a symbolic link is followed to its target, unless `mode_of` is given:
    // a backup's name is replaced as a name.
    virtual write_result stage_replacement(const std::string& path, std::string_view bytes,
                                           const std::string& mode_of,
                                           const replacement_guard& guard) = 0;
    virtual commit_result commit_staged() = 0;
    // The same for a content written in pieces: `open_replacement` makes the temporary file
    // (with the checks of stage_replacement; a failure is in `opened`), `stage_stream` stages
    // what was written, in the order of the staging calls.
    virtual std::unique_ptr<content_stream> open_replacement(const std::string& path,
                                                             const replacement_guard& guard,
                                                             write_result& opened) = 0;
    virtual write_result stage_stream(std::unique_ptr<content_stream> stream) = 0;
    virtual std::size_t staged_count() const = 0;
    // How many files a batch may stage at most: each holds a descriptor until its commit, and
    // the process may have only so many open.
    virtual std::size_t staging_capacity() const { return 128; }

    // Makes `path` another name of `existing`'s content at once (a hard link, where the file
    // system has them; a complete copy otherwise), replacing a file of that name only when
    // done. A read-only `path` is refused.
    virtual write_result link_file(const std::string& existing, const std::string& path) = 0;

    // Stages `path` as another name of `existing`'s file as it is now (a hard link made at once
    // beside `path`, moved into place by the commit in staged order): the old file itself
    // becomes `path`, nothing is copied. Refused where that file has another name already (it
    // would stay shared), is no longer the one `guard` names, or the file system has no hard
    // links; the caller then stages a copy. The link changes the file's status change time:
    // `guard` is brought up to date with it.
    virtual write_result stage_link(const std::string& existing, const std::string& path,
                                    replacement_guard& guard) = 0;
};

}  // namespace kova::platform
