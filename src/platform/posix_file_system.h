#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <variant>

#include "platform/break_handler.h"
#include "platform/file_system.h"

namespace kova::platform {

class posix_file_system final : public file_system {
public:
    posix_file_system();
    ~posix_file_system() override;
    posix_file_system(const posix_file_system&) = delete;
    posix_file_system& operator=(const posix_file_system&) = delete;

    using file_system::read_bytes;
    read_result read_bytes(const std::string& path, std::uint64_t limit) const override;
    bool exists(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    std::optional<std::string> case_blind_entry(const std::string& directory,
                                                std::string_view name) const override;
    std::optional<unsigned> permission_bits(const std::string& path) const override;
    std::optional<directory_entry> entry_at(const std::string& path) const override;
    std::optional<std::uint64_t> file_size(const std::string& path) const override;
    std::string resolved_target(const std::string& path) const override;
    bool reads_concurrently() const override { return true; }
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
    std::size_t staging_capacity() const override;
    write_result link_file(const std::string& existing, const std::string& path) override;
    write_result stage_link(const std::string& existing, const std::string& path,
                            replacement_guard& guard) override;

private:
    struct staged_change {
        std::string requested;  // the path as the caller named it
        std::string target;     // the file replaced, symbolic links followed
        std::string directory;  // where it and its temporary file are
        std::string temporary;  // empty once it is gone or in place
        break_cleanup_guard cleanup;
        int fd = -1;
        replacement_guard guard;  // an empty path: none
    };

    class posix_stream;

    write_result write_temporary(const std::string& path, std::string_view bytes,
                                 const std::string& mode_of, staged_change& change);
    void drop(staged_change& change);
    // Removes the temporary files that runs which ended without their clean-up (killed) left
    // in `directory`, once per directory and run.
    void sweep_leftovers(const std::string& directory);
    std::variant<std::string, int> link_beside(const std::string& existing, const std::string& path,
                                               break_cleanup_guard& cleanup);
    void discard_staged();

    // The names of a directory, listed once and kept up to date with the names this program
    // creates and removes, by the name with A to Z in lower case.
    using directory_index = std::multimap<std::string, std::string>;
    void note_created(const std::string& path);
    void note_removed(const std::string& path);
    const std::string& index_key(const std::string& directory) const;

    mutable std::map<std::string, directory_index> indexes_;
    mutable std::map<std::string, std::string> canonical_directories_;
    std::vector<staged_change> staged_;
    std::set<std::string> swept_;
    mode_t new_file_mode_;  // what a newly created file gets: 0666 less the umask
};

}  // namespace kova::platform
