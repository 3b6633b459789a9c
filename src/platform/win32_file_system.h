// The file services of Windows. Names are bytes in the ANSI code page; the system folds case
// itself, so no directory is listed to find a name. A new content goes to a temporary file
// beside its target, is flushed, and is moved into place with MoveFileExW (replacing, written
// through); a file held open by another program is an error, never a partial file.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/break_handler.h"
#include "platform/file_system.h"

namespace kova::platform {

class win32_file_system final : public file_system {
public:
    win32_file_system() = default;
    ~win32_file_system() override;
    win32_file_system(const win32_file_system&) = delete;
    win32_file_system& operator=(const win32_file_system&) = delete;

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
    write_result link_file(const std::string& existing, const std::string& path) override;
    write_result stage_link(const std::string& existing, const std::string& path,
                            replacement_guard& guard) override;

    struct staged_change {
        std::string requested;  // the path as the caller named it
        std::wstring target;
        std::wstring temporary;  // empty once it is gone or in place
        void* handle = nullptr;  // open until flushed (none for a link)
        bool read_only = false;  // the attribute the file gets once in place
        break_cleanup_guard cleanup;
        replacement_guard guard;  // an empty path: none
    };

private:
    class win32_stream;

    write_result open_temporary(const std::string& path, bool backup, staged_change& change);
    // Removes the temporary files that runs which ended without their clean-up (killed) left
    // in `directory`, once per directory and run.
    void sweep_leftovers(const std::wstring& directory);
    write_result write_temporary(const std::string& path, std::string_view bytes,
                                 const std::string& mode_of, staged_change& change);
    write_result move_into_place(staged_change& change);
    void drop(staged_change& change);
    void discard_staged();
    std::wstring temporary_beside(const std::wstring& target);
    write_result link_beside(const std::wstring& source, staged_change& change, bool copy_allowed);

    unsigned long counter_ = 0;
    std::vector<staged_change> staged_;
    std::set<std::wstring> swept_;
};

}  // namespace kova::platform
