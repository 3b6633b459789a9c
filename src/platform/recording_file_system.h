// A file system that reads through to another and keeps every write, link and removal in
// memory: a walk over it sees the files that a run would have made, and changes nothing on
// disk. `--check` and `--report` run the very walk of a run over it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace kova::platform {

class recording_file_system final : public file_system {
public:
    explicit recording_file_system(const file_system& real) : real_(real) {}
    ~recording_file_system() override;
    recording_file_system(const recording_file_system&) = delete;
    recording_file_system& operator=(const recording_file_system&) = delete;

    using file_system::read_bytes;
    read_result read_bytes(const std::string& path, std::uint64_t limit) const override;
    bool exists(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    std::optional<std::string> case_blind_entry(const std::string& directory,
                                                std::string_view name) const override;
    std::optional<unsigned> permission_bits(const std::string& path) const override;
    std::optional<std::uint64_t> file_size(const std::string& path) const override;
    std::optional<directory_entry> entry_at(const std::string& path) const override;
    std::string resolved_target(const std::string& path) const override;
    bool reads_concurrently() const override { return real_.reads_concurrently(); }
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
    std::size_t staged_count() const override { return staged_.size(); }
    std::size_t staging_capacity() const override { return 128; }
    write_result link_file(const std::string& existing, const std::string& path) override;
    write_result stage_link(const std::string& existing, const std::string& path,
                            replacement_guard& guard) override;

    // The paths written (or linked, or removed) so far, in order.
    const std::vector<std::string>& recorded() const { return recorded_; }

private:
    // A file as the walk left it: its content and bits, or gone. A large content is kept in a
    // scratch file outside the tree, so that a check of many sources holds little memory.
    struct entry {
        bool removed = false;
        std::string bytes;
        unsigned permission_bits = 0644;
        file_identity identity;
        std::uint64_t size = 0;
        std::int64_t spilled_at = -1;  // where in the scratch file, or -1: in `bytes`
    };
    struct staged_change {
        std::string target;
        entry made;
        replacement_guard guard;
    };

    // The entry at `path` (by its target), when the walk wrote or removed it; locked by the caller.
    const entry* recorded_entry(const std::string& path) const;
    std::string key_of(const std::string& path) const;
    write_result check_place(const std::string& target) const;
    entry made_from(std::string_view bytes, const std::string& mode_of) const;
    std::optional<directory_entry> entry_unlocked(const std::string& path) const;
    file_identity identity_unlocked(const std::string& path) const;

    void keep(entry& made);
    std::optional<std::string> content_of(const entry& made, std::uint64_t limit) const;

    const file_system& real_;
    std::FILE* scratch_ = nullptr;  // removed by the system when closed
    std::int64_t scratch_end_ = 0;
    mutable std::mutex scratch_mutex_;
    mutable std::shared_mutex mutex_;  // the read-ahead reads while the walk records
    std::map<std::string, entry> entries_;
    std::vector<staged_change> staged_;
    std::vector<std::string> recorded_;
    std::uint64_t next_file_ = 1;
};

}  // namespace kova::platform
