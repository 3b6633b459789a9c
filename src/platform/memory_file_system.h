// An in-memory file system for tests. Directories exist implicitly as the prefixes of file
// paths, and can be added empty. Faults are set per path.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/file_system.h"

namespace kova::platform {

class memory_file_system final : public file_system {
public:
    void add_file(const std::string& path, std::string bytes) { files[path] = std::move(bytes); }
    void add_directory(const std::string& path) { directories.insert(path); }

    using file_system::read_bytes;
    read_result read_bytes(const std::string& path, std::uint64_t limit) const override;
    bool exists(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    bool is_read_only(const std::string& path) const;
    std::optional<unsigned> permission_bits(const std::string& path) const override;
    std::optional<directory_entry> entry_at(const std::string& path) const override;
    std::optional<std::uint64_t> file_size(const std::string& path) const override;
    write_result replace_file(const std::string& path, std::string_view bytes,
                              const std::string& mode_of) override;
    bool remove_file(const std::string& path) override;
    std::unique_ptr<directory_lock> lock_current_directory(bool shared, bool wait,
                                                           int& error) override;
    write_result stage_replacement(const std::string& path, std::string_view bytes,
                                   const std::string& mode_of,
                                   const replacement_guard& guard) override;
    commit_result commit_staged() override;
    std::unique_ptr<content_stream> open_replacement(const std::string& path,
                                                     const replacement_guard& guard,
                                                     write_result& opened) override;
    write_result stage_stream(std::unique_ptr<content_stream> stream) override;
    std::size_t staged_count() const override { return staged.size(); }
    std::size_t staging_capacity() const override { return capacity; }
    write_result link_file(const std::string& existing, const std::string& path) override;
    write_result stage_link(const std::string& existing, const std::string& path,
                            replacement_guard& guard) override;

    // The identity a file has while its bytes stay as they are (a test may change them
    // directly in `files`).
    static file_identity identity_of(const std::string& bytes);

    std::map<std::string, std::string> files;
    std::set<std::string> directories;
    // Files that may not be written; a new file made from another's mode (a backup) inherits
    // its source's read-only state.
    std::set<std::string> read_only;
    std::set<std::string> unreadable;      // files that exist but cannot be read
    std::set<std::string> failing_writes;  // paths whose writes fail (a full disk)
    std::vector<std::string> writes;       // every path written, in order
    std::set<std::string> other_entries;   // names that are neither files nor links (a FIFO)
    std::set<std::string> links;           // names that are symbolic links (to nowhere here)
    struct staged_change {
        std::string path, bytes, mode_of;
        replacement_guard guard;
    };
    std::vector<staged_change> staged;
    std::set<std::string> failing_commits;  // paths whose staged content cannot be moved in
    // Room for staged bytes not yet committed: a stage that does not fit fails with ENOSPC.
    std::optional<std::size_t> staging_room;
    std::size_t capacity = 128;
    // Runs just before a commit moves anything in: another program at work meanwhile.
    std::function<void(memory_file_system&)> before_commit;
    bool locked_elsewhere = false;  // another run holds the directory: a lock without waiting fails
    std::vector<std::string> locks_taken;  // "shared" or "exclusive", in order
    // Read from several threads, as the real ones are (the read-ahead then runs in tests too).
    bool reads_concurrently() const override { return true; }

private:
    // Held by every call, so that the read-ahead's reads and the walk's writes take turns. Tests
    // change the public members directly only while no walk runs (or from before_commit).
    // A copy of the file system (tests copy a project) gets a lock of its own.
    struct copyable_lock : std::recursive_mutex {
        copyable_lock() = default;
        copyable_lock(const copyable_lock&) : std::recursive_mutex() {}
        copyable_lock& operator=(const copyable_lock&) { return *this; }
    };
    mutable copyable_lock mutex_;
    write_result check_writable(const std::string& path, std::size_t size) const;
    void take_mode(const std::string& path, const std::string& mode_of);
};

}  // namespace kova::platform
