// File services. Paths here are native POSIX paths; resolve_dos_path (dos_path.h) maps the
// DOS-style names that the program handles onto them.
#pragma once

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
    friend bool operator==(const write_result& result, write_status status) {
        return result.status == status;
    }
};

// A file's bytes, or the system's reason (an errno value) why they could not be had.
struct read_result {
    std::optional<std::string> bytes;
    int error = 0;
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

    // The whole file as raw bytes, or why it cannot be opened or read.
    virtual read_result read_bytes(const std::string& path) const = 0;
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
    // Removes files without waiting for it: the names count as gone at once, and a later write
    // to one of them waits until it is. A break may leave some of them.
    virtual void remove_files_later(std::vector<std::string> paths) {
        for (const auto& path : paths) {
            remove_file(path);
        }
    }

    // Batched replacements, for many files at the cost of one sync. `stage_replacement` writes
    // the new content beside the file, with the same checks as replace_file, and changes
    // nothing visible; `commit_staged` makes every staged content durable, then moves each into
    // place in the order staged, and tells how many are in place (all of them unless it
    // fails; what was not moved in is dropped). Until the commit, and whatever happens, each
    // file keeps its old content.
    virtual write_result stage_replacement(const std::string& path, std::string_view bytes,
                                           const std::string& mode_of) = 0;
    virtual write_result commit_staged(std::size_t& in_place) = 0;
    // The same for a content written in pieces: `open_replacement` makes the temporary file
    // (with the checks of stage_replacement; a failure is in `opened`), `stage_stream` stages
    // what was written, in the order of the staging calls.
    virtual std::unique_ptr<content_stream> open_replacement(const std::string& path,
                                                             write_result& opened) = 0;
    virtual write_result stage_stream(std::unique_ptr<content_stream> stream) = 0;
    virtual std::size_t staged_count() const = 0;

    // Makes `path` another name of `existing`'s content at once (a hard link, where the file
    // system has them; a complete copy otherwise), replacing a file of that name only when
    // done. A read-only `path` is refused.
    virtual write_result link_file(const std::string& existing, const std::string& path) = 0;

    // Stages `path` as another name of `existing`'s file as it is now (a hard link made at once
    // beside `path`, moved into place by the commit in staged order): the old file itself
    // becomes `path`, nothing is copied. Refused where that file has another name already (it
    // would stay shared) or the file system has no hard links; the caller then stages a copy.
    virtual write_result stage_link(const std::string& existing, const std::string& path) = 0;
};

}  // namespace kova::platform
