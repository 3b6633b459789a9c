// An in-memory file system for tests. Directories exist implicitly as the prefixes of file
// paths, and can be added empty. Faults are set per path.
#pragma once

#include <map>
#include <set>

#include "platform/file_system.h"

namespace kova::platform {

class memory_file_system final : public file_system {
public:
    void add_file(const std::string& path, std::string bytes) { files[path] = std::move(bytes); }
    void add_directory(const std::string& path) { directories.insert(path); }

    read_result read_bytes(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    bool is_read_only(const std::string& path) const;
    std::optional<unsigned> permission_bits(const std::string& path) const override;
    write_result replace_file(const std::string& path, std::string_view bytes,
                              const std::string& mode_of) override;
    bool remove_file(const std::string& path) override;
    write_result stage_replacement(const std::string& path, std::string_view bytes,
                                   const std::string& mode_of) override;
    write_result commit_staged(std::size_t& in_place) override;
    std::unique_ptr<content_stream> open_replacement(const std::string& path,
                                                     write_result& opened) override;
    write_result stage_stream(std::unique_ptr<content_stream> stream) override;
    std::size_t staged_count() const override { return staged.size(); }
    write_result link_file(const std::string& existing, const std::string& path) override;
    write_result stage_link(const std::string& existing, const std::string& path) override;

    std::map<std::string, std::string> files;
    std::set<std::string> directories;
    // Files that may not be written; a new file made from another's mode (a backup) inherits
    // its source's read-only state.
    std::set<std::string> read_only;
    std::set<std::string> unreadable;      // files that exist but cannot be read
    std::set<std::string> failing_writes;  // paths whose writes fail (a full disk)
    std::vector<std::string> writes;       // every path written, in order
    struct staged_change {
        std::string path, bytes, mode_of;
    };
    std::vector<staged_change> staged;
    std::set<std::string> failing_commits;  // paths whose staged content cannot be moved in

private:
    write_result check_writable(const std::string& path) const;
    void take_mode(const std::string& path, const std::string& mode_of);
};

}  // namespace kova::platform
