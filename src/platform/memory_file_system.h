// An in-memory file system for tests. Directories exist implicitly as the prefixes of file
// paths, and can be added empty. Faults are set per path. It keeps the contract of the real
// ones (tests/file_system_contract_test.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/file_system.h"

namespace kova::platform {

class memory_file_system final : public file_system {
public:
    void add_file(const std::string& path, std::string bytes) { files[path] = std::move(bytes); }
    void add_directory(const std::string& path) { directories.insert(path); }

    using file_system::read_bytes;
    read_result read_bytes(const std::string& path, std::uint64_t limit) const override;
    // Read from several threads, as the real ones are (the read-ahead then runs in tests too).
    bool reads_concurrently() const override { return true; }
    std::unique_ptr<ranged_file> open_ranged(const std::string& path) const override;
    bool writes_concurrently() const override { return true; }
    std::optional<directory_entry> status(const std::string& path,
                                          bool follow_links) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    std::unique_ptr<temporary_file> create_temporary(const std::string& target,
                                                     const std::string& model, bool strict,
                                                     write_result& made) override;
    std::unique_ptr<temporary_file> link_temporary(const std::string& existing,
                                                   const std::string& target, int& error) override;
    int rename(const std::string& from, const std::string& to) override;
    std::unique_ptr<file_hold> hold(const std::string& path) const override;
    bool remove_file(const std::string& path) override;
    int sync_directory(const std::string& directory) override;
    void remove_leftover_temporaries(const std::string&) override {}
    std::size_t open_file_limit() const override { return capacity + 20; }
    std::unique_ptr<directory_lock> lock_current_directory(bool shared, bool wait,
                                                           int& error) override;

    bool is_read_only(const std::string& path) const;
    // The identity a file has while its bytes stay as they are (a test may change them
    // directly in `files`).
    static file_identity identity_of(const std::string& path, const std::string& bytes);

    std::map<std::string, std::string> files;
    std::set<std::string> directories;
    // Files that may not be written; a new file made from another's mode (a backup) inherits
    // its source's read-only state.
    std::set<std::string> read_only;
    std::set<std::string> unreadable;             // files that exist but cannot be read
    std::set<std::string> failing_writes;         // paths whose writes fail (a full disk)
    std::set<std::string> other_entries;          // names that are neither files nor links (a FIFO)
    std::set<std::string> links;                  // names that are symbolic links (to nowhere here)
    std::vector<std::string> writes;              // every path written, in order
    mutable std::vector<std::string> read_whole;  // every path read whole, in order
    bool ranged_reads = true;               // files may be read in ranges (the real POSIX one does)
    std::set<std::string> failing_commits;  // paths whose staged content cannot be moved in
    // Room for the bytes of temporary files not yet in place: a write that does not fit fails
    // with ENOSPC.
    std::optional<std::size_t> staging_room;
    std::size_t capacity = 128;  // temporary files open at once, past which EMFILE
    // Runs when a batch makes its names durable, just before its renames: another program at
    // work meanwhile.
    std::function<void(memory_file_system&)> before_commit;
    // Runs as a file's status is asked, before the system is looked at (from any thread): a
    // system slow to answer.
    std::function<void(const std::string& path)> on_status;
    // A system that tells its unwritten bytes (nothing: one that does not) and can sync a
    // whole file system, with the error each sync gives; what the contents were made durable by.
    std::optional<std::uint64_t> unwritten;
    bool whole_syncs = false;
    int whole_sync_error = 0;
    std::size_t whole_syncs_done = 0;
    std::size_t contents_synced = 0;    // each on its own (finish)
    std::size_t contents_released = 0;  // made durable by a whole sync
    std::unique_ptr<file_system_sync> watch_file_system(const std::string& directory) override;
    std::optional<std::uint64_t> unwritten_bytes() const override { return unwritten; }
    bool locked_elsewhere = false;  // another run holds the directory: a lock without waiting fails
    std::vector<std::string> locks_taken;  // "shared" or "exclusive", in order

    // Temporary files that exist now, by name: their content and the mode they take.
    struct temporary {
        std::string bytes;
        std::string mode_of;  // whose read-only state it takes
        bool open = true;
    };
    std::map<std::string, temporary> temporaries;
    // How many temporary files were made on threads other than the one that made the file
    // system (a test's own).
    std::size_t temporaries_made_elsewhere = 0;

    // The holds alive now (shared with a copy of the file system), every name held, and how
    // many were alive at each rename.
    std::shared_ptr<std::atomic<int>> holds_alive = std::make_shared<std::atomic<int>>(0);
    mutable std::vector<std::string> held;
    std::vector<int> holds_at_renames;

private:
    friend class memory_temporary;
    friend class memory_ranged_file;
    // Held by every call, so that the read-ahead's reads and the walk's writes take turns. Tests
    // change the public members directly only while no walk runs (or from before_commit). A
    // copy of the file system (tests copy a project) gets a lock of its own.
    struct copyable_lock : std::recursive_mutex {
        copyable_lock() = default;
        copyable_lock(const copyable_lock&) : std::recursive_mutex() {}
        copyable_lock& operator=(const copyable_lock&) { return *this; }
    };
    mutable copyable_lock mutex_;
    std::size_t next_temporary_ = 0;
    std::thread::id made_on_ = std::this_thread::get_id();

    bool is_directory(const std::string& path) const;
    const std::string* bytes_at(const std::string& path) const;
    std::size_t open_temporaries() const;
    std::size_t temporary_bytes() const;
};

}  // namespace kova::platform
