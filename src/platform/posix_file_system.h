// The file services of POSIX. A temporary file is made with mkostemp beside its target and takes
// its model's owner, group, mode and extended attributes; rename(2) moves it into place; the
// names a directory holds are listed once and kept up to date for the case-blind resolution of
// DOS names; the directory lock is flock(2) on the directory itself; a hold on a file is an
// O_PATH descriptor.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>

#include "platform/break_handler.h"
#include "platform/file_system.h"

namespace kova::platform {

// All of `bytes` to a descriptor, written again after a signal; false when it takes no more (a
// full disk, a pipe whose reader has gone).
bool write_all(int fd, std::string_view bytes);

class posix_file_system final : public file_system {
public:
    posix_file_system();
    posix_file_system(const posix_file_system&) = delete;
    posix_file_system& operator=(const posix_file_system&) = delete;

    using file_system::read_bytes;
    read_result read_bytes(const std::string& path, std::uint64_t limit) const override;
    std::unique_ptr<ranged_file> open_ranged(const std::string& path) const override;
    read_result read_prefix_into(const std::string& path, std::uint64_t limit,
                                 std::string storage) const override;
    read_result read_bytes_into(const std::string& path, std::string storage,
                                const task_runner* run) const override;
    // Compared as it is read, a piece at a time: a large file is never held.
    bool holds_bytes(const std::string& path, std::string_view bytes) const override;
    bool reads_concurrently() const override { return true; }
    bool writes_concurrently() const override { return true; }
    std::optional<directory_entry> status(const std::string& path,
                                          bool follow_links) const override;
    std::string resolved_target(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    std::optional<std::string> case_blind_entry(const std::string& directory,
                                                std::string_view name) const override;
    bool listed_as_spelled(const std::string& directory, std::string_view name) const override;
    bool listed_as_absent(const std::string& directory, std::string_view name) const override;
    std::unique_ptr<temporary_file> create_temporary(const std::string& target,
                                                     const std::string& model, bool strict,
                                                     write_result& made) override;
    std::unique_ptr<temporary_file> link_temporary(const std::string& existing,
                                                   const std::string& target, int& error) override;
    int rename(const std::string& from, const std::string& to) override;
    std::unique_ptr<file_hold> hold(const std::string& path) const override;
    bool remove_file(const std::string& path) override;
    int sync_directory(const std::string& directory) override;
    std::unique_ptr<file_system_sync> watch_file_system(const std::string& directory) override;
    std::optional<std::uint64_t> unwritten_bytes() const override;
    void remove_leftover_temporaries(const std::string& directory) override;
    std::size_t open_file_limit() const override;
    void make_room_for_open_files(std::size_t count) override;
    std::unique_ptr<directory_lock> lock_current_directory(bool shared, bool wait,
                                                           int& error) override;

private:
    read_result read_into(const std::string& path, std::uint64_t limit, std::string storage,
                          const task_runner* run) const;
    // The names of a directory, listed once and kept up to date with the names this program
    // creates and removes, by the name with A to Z in lower case.
    using directory_index = std::multimap<std::string, std::string>;
    void note_created(const std::string& path);
    void note_removed(const std::string& path);
    const std::string& index_key(const std::string& directory) const;
    static std::vector<std::string> listing_of(const std::string& path, bool& whole);

    mutable std::map<std::string, directory_index> indexes_;
    mutable std::set<std::string> listed_whole_;  // the indexes read to the listing's end
    mutable std::map<std::string, std::string> canonical_directories_;
    mode_t new_file_mode_;  // what a newly created file gets: 0666 less the umask
};

}  // namespace kova::platform
