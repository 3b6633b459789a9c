// A file system that reads through to another and keeps every write, link and removal in
// memory: a walk over it sees the files that a run would have made, and changes nothing on
// disk. `--check` and `--report` run the very walk of a run over it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace kova::platform {

// The words of the filter of names written (65,536 bits: few false hits for thousands of names).
inline constexpr std::size_t recording_name_words = 1024;

class recording_file_system final : public file_system {
public:
    explicit recording_file_system(const file_system& real) : real_(real) {}
    ~recording_file_system() override;
    recording_file_system(const recording_file_system&) = delete;
    recording_file_system& operator=(const recording_file_system&) = delete;

    using file_system::read_bytes;
    read_result read_bytes(const std::string& path, std::uint64_t limit) const override;
    bool holds_bytes(const std::string& path, std::string_view bytes) const override;
    read_result read_prefix_into(const std::string& path, std::uint64_t limit,
                                 std::string storage) const override;
    read_result read_bytes_into(const std::string& path, std::string storage,
                                const task_runner* run) const override;
    bool reads_concurrently() const override { return real_.reads_concurrently(); }
    // A file the walk has written is not read in ranges; its record is read whole.
    std::unique_ptr<ranged_file> open_ranged(const std::string& path) const override;
    bool copies_by_name() const override { return true; }
    std::optional<directory_entry> status(const std::string& path,
                                          bool follow_links) const override;
    std::string resolved_target(const std::string& path) const override;
    std::string shown_name(const std::string& path) const override {
        return real_.shown_name(path);
    }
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
    bool remove_file(const std::string& path) override;
    int sync_directory(const std::string&) override { return 0; }
    void remove_leftover_temporaries(const std::string&) override {}
    std::unique_ptr<directory_lock> lock_current_directory(bool shared, bool wait,
                                                           int& error) override;

    // The paths written (renamed into place, or removed) so far, in order.
    const std::vector<std::string>& recorded() const { return recorded_; }

private:
    friend class recorded_temporary;
    // A file as the walk left it: its content and bits, or gone. A large content is kept in a
    // scratch file outside the tree, so that a check of many sources holds little memory.
    struct entry {
        bool removed = false;
        std::string bytes;
        unsigned permission_bits = 0644;
        file_identity identity;
        std::uint64_t size = 0;        // of the content, wherever it is
        std::int64_t spilled_at = -1;  // where in the scratch file, or -1: in `bytes`
        // A large copy of a real file the walk has not written: that file's name and its
        // identity as read, read again where asked (and only while it is still that file).
        std::string copy_of;
        file_identity copy_identity;
    };

    // The entry at `path` (by its name, else by its target) when the walk wrote or removed
    // it; called with the lock held.
    const entry* recorded_entry(const std::string& path) const;
    const entry* recorded_entry(const std::string& path, const std::string& target) const;
    // The target under which `path` may be recorded, or nothing while nothing is recorded.
    std::optional<std::string> target_to_look_up(const std::string& path) const;
    // What a read of `path` gives where the walk wrote or removed it; nothing elsewhere.
    std::optional<read_result> read_recorded(const std::string& path, std::uint64_t limit) const;
    void keep(entry& made);
    bool append(entry& made, std::string_view bytes);
    std::int64_t to_scratch(std::string_view first, std::string_view more);
    std::optional<std::string> from_scratch(std::int64_t at, std::size_t size) const;
    std::optional<std::string> content_of(const entry& made, std::uint64_t limit) const;
    unsigned bits_of(const std::string& path) const;

    const file_system& real_;
    mutable std::shared_mutex mutex_;               // the read-ahead reads while the walk records
    std::atomic<bool> anything_recorded_{false};    // an entry was recorded
    std::atomic<bool> whole_path_recorded_{false};  // a key that a resolved target may equal
    // A filter of every name recorded or made a temporary: a name whose bit is clear was
    // never written here, and is read from the real system without the lock.
    std::array<std::atomic<std::uint64_t>, recording_name_words> recorded_names_{};
    void note_recorded(const std::string& key);
    bool may_be_recorded(const std::string& key) const;
    std::map<std::string, entry> entries_;
    std::map<std::string, entry> temporaries_;  // by name, until renamed into place
    std::vector<std::string> recorded_;
    std::uint64_t next_file_ = 1;
    std::FILE* scratch_ = nullptr;  // removed by the system when closed
    std::int64_t scratch_end_ = 0;
    mutable std::mutex scratch_mutex_;
};

}  // namespace kova::platform
