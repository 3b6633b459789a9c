// The file services of Windows. Names are bytes in the ANSI code page; the system folds case
// itself, so no directory is listed to find a name. A new content goes to a temporary file
// beside its target, is flushed, and is moved into place with MoveFileExW (replacing, written
// through); a file held open by another program is an error, never a partial file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/break_handler.h"
#include "platform/file_system.h"

namespace kova::platform {

// All of `bytes` to a file or pipe handle (a HANDLE); false when it takes no more.
bool write_all(void* handle, std::string_view bytes);

class win32_file_system final : public file_system {
public:
    win32_file_system() = default;
    win32_file_system(const win32_file_system&) = delete;
    win32_file_system& operator=(const win32_file_system&) = delete;

    using file_system::read_bytes;
    read_result read_bytes(const std::string& path, std::uint64_t limit) const override;
    bool reads_concurrently() const override { return true; }
    std::optional<directory_entry> status(const std::string& path,
                                          bool follow_links) const override;
    std::string resolved_target(const std::string& path) const override;
    std::string shown_name(const std::string& path) const override;
    std::vector<std::string> list_directory(const std::string& path) const override;
    std::optional<std::string> case_blind_entry(const std::string& directory,
                                                std::string_view name) const override;
    std::unique_ptr<temporary_file> create_temporary(const std::string& target,
                                                     const std::string& model, bool strict,
                                                     write_result& made) override;
    std::unique_ptr<temporary_file> link_temporary(const std::string& existing,
                                                   const std::string& target, int& error) override;
    int rename(const std::string& from, const std::string& to) override;
    bool remove_file(const std::string& path) override;
    // MoveFileExW writes through: the names are durable when it returns.
    int sync_directory(const std::string&) override { return 0; }
    void remove_leftover_temporaries(const std::string& directory) override;
    std::unique_ptr<directory_lock> lock_current_directory(bool shared, bool wait,
                                                           int& error) override;

private:
    // ".kova-<pid>-<random>.tmp" beside the target.
    std::wstring temporary_name_beside(const std::wstring& target);

    unsigned long counter_ = 0;
    unsigned long long random_ = 0;
};

}  // namespace kova::platform
