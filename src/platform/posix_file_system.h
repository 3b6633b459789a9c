#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>

#include "platform/file_system.h"

namespace kova::platform {

class posix_file_system final : public file_system {
public:
    posix_file_system();
    ~posix_file_system() override;
    posix_file_system(const posix_file_system&) = delete;
    posix_file_system& operator=(const posix_file_system&) = delete;

    std::optional<std::string> read_file(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    std::optional<std::string> case_blind_entry(const std::string& directory,
                                                std::string_view name) const override;
    bool is_read_only(const std::string& path) const override;
    bool reads_concurrently() const override { return true; }
    write_status replace_file(const std::string& path, std::string_view bytes) override;
    bool remove_file(const std::string& path) override;
    write_status stage_replacement(const std::string& path, std::string_view bytes) override;
    write_status commit_staged(std::size_t& in_place) override;
    void discard_staged() override;
    std::size_t staged_count() const override { return staged_.size(); }
    write_status link_file(const std::string& existing, const std::string& path) override;

private:
    struct staged_change {
        std::string target;                      // the file replaced, symbolic links followed
        std::string directory;                   // where it and its temporary file are
        std::unique_ptr<std::string> temporary;  // a stable name for the break handler
        int fd = -1;
        dev_t device = 0;
    };

    write_status write_temporary(const std::string& path, std::string_view bytes,
                                 staged_change& change,
                                 const std::function<void(const std::string&)>& register_temporary);
    void drop(staged_change& change);
    void publish_cleanup();

    // The names of a directory, listed once and kept up to date with the names this program
    // creates and removes, by the name with A to Z in lower case.
    using directory_index = std::multimap<std::string, std::string>;
    void note_created(const std::string& path);
    void note_removed(const std::string& path);

    mutable std::map<std::string, directory_index> indexes_;
    unsigned long link_counter_ = 0;
    std::vector<staged_change> staged_;
    std::vector<const char*>
        cleanup_;           // the staged temporary names, as the break handler sees them
    mode_t new_file_mode_;  // what a newly created file gets: 0666 less the umask
};

}  // namespace kova::platform
