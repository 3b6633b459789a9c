// Replacements made durable together, built once on the file system's primitives for every
// system: each new content goes to a temporary file beside the file it replaces; the commit
// makes every content durable by the cheaper sound way (one sync of the whole file system where
// little of other programs' data waits to be written there, else an fdatasync of each file, a
// few at a time, so that nothing waits for other programs' data), then the directories' names,
// then renames each into place in the order staged, each only while the file it is guarded by
// is still the one read. Until the commit,
// and whatever happens, each file keeps its old content; a temporary name stays registered
// with the break handler until it has gone into place or is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "walk/threads.h"

namespace kova {

// A replacement is made only while the file at `path` is still the one read: otherwise it is
// left out of the commit, and so is anything else staged under the same guard.
struct replacement_guard {
    std::string path;
    platform::file_identity identity;
};

// What a commit did: the staged changes it went through (put in place or left out), the
// guarded paths whose files had changed, so that their changes were left out, and on failure
// the file or directory it failed on.
struct commit_result {
    platform::write_result written;
    std::string failed_path;
    std::size_t in_place = 0;
    std::vector<std::string> changed_meanwhile;
};

// A new content written in pieces to its temporary file; staged when complete, or removed with
// the stream. Until staged, what it holds counts as the batch's own unwritten data.
class content_stream {
public:
    content_stream() = default;
    ~content_stream();
    content_stream(const content_stream&) = delete;
    content_stream& operator=(const content_stream&) = delete;

    platform::write_result write(std::string_view bytes);
    std::uint64_t size() const { return written_; }

private:
    friend class replacement_batch;
    std::unique_ptr<platform::temporary_file> file_;
    std::string requested_;  // the path as the caller named it
    std::string target_;
    replacement_guard guard_;
    std::uint64_t written_ = 0;
    std::atomic<std::uint64_t>* unstaged_ = nullptr;  // the batch's count, until staged
};

class replacement_batch {
public:
    // The commit's syncs and frees are spread on `helpers` where given (else on threads of
    // their own), which must outlive the batch.
    explicit replacement_batch(platform::file_system& files, helper_threads* helpers = nullptr)
        : files_(files), helpers_(helpers) {}
    ~replacement_batch() = default;  // what is staged and not committed is dropped
    replacement_batch(const replacement_batch&) = delete;
    replacement_batch& operator=(const replacement_batch&) = delete;

    // Stages `bytes` for `path`: a source (no `mode_of`) is replaced at the file its link leads
    // to and keeps its owner, group, bits and attributes, or is refused; a backup's name
    // (`mode_of` names its source, whose metadata it gets) is replaced as a name, never
    // followed. A read-only file, a directory or anything but a file at the place is refused.
    platform::write_result stage_replacement(const std::string& path, std::string_view bytes,
                                             const std::string& mode_of,
                                             const replacement_guard& guard);
    // A copy of the guarded file's content as read (`bytes`) staged at `path`, its metadata
    // that file's.
    platform::write_result stage_copy(const std::string& path, std::string_view bytes,
                                      const replacement_guard& guard);
    // The same copy without its bytes, where the file system takes copies by name
    // (`copies_by_name`; ENOTSUP elsewhere).
    platform::write_result stage_copy_by_name(const std::string& path,
                                              const replacement_guard& guard);
    // The same for a content written in pieces. Where the file system writes concurrently,
    // other threads may open, write and destroy streams while the batch's own thread stages
    // (only it stages them) and commits.
    std::unique_ptr<content_stream> open_replacement(const std::string& path,
                                                     const replacement_guard& guard,
                                                     platform::write_result& opened);
    platform::write_result stage_stream(std::unique_ptr<content_stream> stream);
    // Stages `path` as another name of `existing`'s file as it is now: the old file itself
    // becomes `path` (a kept backup), nothing is copied. Refused where that file has another
    // name already (it would stay shared), is no longer the one `guard` names
    // (changed_by_another_program), or the file system has no hard links; the caller then
    // stages a copy. The link changes the file's status change time: `guard` follows it.
    platform::write_result stage_link(const std::string& existing, const std::string& path,
                                      replacement_guard& guard);
    commit_result commit();
    // One replacement at once, outside any batch.
    platform::write_result replace_now(const std::string& path, std::string_view bytes,
                                       const std::string& mode_of);

    // Removes what killed runs left beside `path`, once per directory: a run does so for every
    // source it processes, whether it writes or not (and where a source's link leads, at its
    // first write there).
    void clear_leftovers_beside(const std::string& path);

    std::size_t staged_count() const { return staged_.size(); }

    // How the last commit made its contents durable: each file's data synced on its own, or
    // the whole file system synced at once (where little else waits to be written there).
    enum class durability { per_file, whole_file_system };
    durability last_durability() const { return last_durability_; }
    // How many files a batch may stage: each holds a descriptor until its commit.
    std::size_t capacity() const;
    // Besides the staged files a run holds a few descriptors of its own: the standard ones, the
    // directory lock, one for each read-ahead worker, a directory being listed or synced.
    static constexpr std::size_t reserved_descriptors = 20;

private:
    struct staged_change {
        std::string requested;  // the path as the caller named it
        std::string target;     // where it goes
        std::unique_ptr<platform::temporary_file> file;
        bool has_content = true;  // false for a link to an existing file
        replacement_guard guard;
    };

    platform::write_result place_for(const std::string& target, bool as_name, bool& exists) const;
    // What a staged file is written with: new bytes, a copy of the guarded file's bytes as read,
    // or that copy by the file's name alone (no bytes given).
    enum class written_as { new_bytes, copy, copy_by_name };
    platform::write_result stage_bytes(const std::string& path, std::string_view bytes,
                                       const std::string& mode_of, const replacement_guard& guard,
                                       written_as how);
    void prepare_directory(const std::string& target);
    platform::write_result open_temporary(const std::string& path, const std::string& mode_of,
                                          staged_change& change);
    std::optional<std::pair<std::string, int>> make_durable(
        const std::vector<std::string>& directories);
    int move_into_place(std::size_t index, commit_result& result,
                        std::vector<std::unique_ptr<platform::file_hold>>& replaced);
    void follow_own_change(std::size_t from, const std::string& guarded);

    bool sync_whole_file_systems(const std::vector<std::string>& directories);

    platform::file_system& files_;
    helper_threads* helpers_;
    std::vector<staged_change> staged_;
    std::mutex directories_mutex_;    // the directories' state, from the threads that write
    std::set<std::string> prepared_;  // directories whose leftovers were removed
    // The sync of each directory's file system, made when the directory is first staged in
    // (before anything is written there), one for each file system (by device).
    std::map<std::string, platform::file_system_sync*> sync_of_directory_;
    std::map<std::uint64_t, std::unique_ptr<platform::file_system_sync>> syncs_;
    std::uint64_t staged_bytes_ = 0;                // the contents written since the last commit
    std::atomic<std::uint64_t> unstaged_bytes_{0};  // in streams not staged yet
    durability last_durability_ = durability::per_file;
};

}  // namespace kova
