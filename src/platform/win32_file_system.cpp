#include "platform/win32_file_system.h"

#include <windows.h>

#include <cerrno>

#include "platform/win32_text.h"

namespace kova::platform {

namespace {
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class file_handle {
public:
    explicit file_handle(HANDLE handle) : handle_(handle) {}
    ~file_handle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

write_result failed(write_status status, int error = last_error_value()) {
    return {status, error};
}

DWORD attributes_of(const std::wstring& path) {
    return GetFileAttributesW(path.c_str());
}

bool is_read_only(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// The refusal of a file that may not be replaced: read-only, or a directory.
std::optional<write_result> refusal_of(const std::wstring& target) {
    const DWORD attributes = attributes_of(target);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return write_result{write_status::cannot_create, EISDIR};
    }
    if (is_read_only(attributes)) {
        return write_result{write_status::cannot_create, EACCES};
    }
    return std::nullopt;
}

bool write_all(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 24));
        if (WriteFile(handle, bytes.data(), piece, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::string to_narrow(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string name(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, name.data(), length, nullptr, nullptr);
    return name;
}

// The file a name stands for: a symbolic link (a reparse point) is followed, so that the link
// stays a link and its target gets the new content.
std::wstring target_of(const std::wstring& path) {
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return path;
    }
    const file_handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    wchar_t final_path[MAX_PATH * 4];
    const DWORD length =
        file.valid() ? GetFinalPathNameByHandleW(file.get(), final_path, MAX_PATH * 4, 0) : 0;
    if (length == 0 || length >= MAX_PATH * 4) {
        return path;
    }
    return std::wstring(final_path, length);
}

std::wstring directory_of(const std::wstring& path) {
    const auto last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1);
}
}  // namespace

win32_file_system::~win32_file_system() {
    discard_staged();
}

read_result win32_file_system::read_bytes(const std::string& path) const {
    std::wstring name;
    if (!to_wide(path, name)) {
        return {std::nullopt, last_error_value()};
    }
    const DWORD attributes = attributes_of(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {std::nullopt, EISDIR};
    }
    const file_handle file(CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        return {std::nullopt, last_error_value()};
    }
    LARGE_INTEGER size{};
    std::string bytes;
    if (GetFileSizeEx(file.get(), &size) != 0 && size.QuadPart > 0) {
        bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    // Read until a read finds the end: the file may grow meanwhile.
    char buffer[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) == 0) {
            return {std::nullopt, last_error_value()};
        }
        if (got == 0) {
            return {std::move(bytes), 0};
        }
        bytes.append(buffer, got);
    }
}

bool win32_file_system::exists(const std::string& path) const {
    std::wstring name;
    return to_wide(path, name) && attributes_of(name) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> win32_file_system::list_directory(const std::string& path) const {
    std::vector<std::string> names;
    std::wstring pattern;
    if (!to_wide(path.empty() ? "." : path, pattern)) {
        return names;
    }
    pattern += L"\\*";
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring_view found = entry.cFileName;
        if (found != L"." && found != L"..") {
            names.push_back(to_narrow(entry.cFileName));
        }
    } while (FindNextFileW(search, &entry) != 0);
    FindClose(search);
    return names;
}

std::optional<std::string> win32_file_system::case_blind_entry(const std::string& directory,
                                                               std::string_view name) const {
    // The file system folds case itself: the name as written is the entry.
    std::string path = directory;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') {
        path += '/';
    }
    path += name;
    if (!exists(path)) {
        return std::nullopt;
    }
    return std::string(name);
}

std::optional<unsigned> win32_file_system::permission_bits(const std::string& path) const {
    std::wstring name;
    if (!to_wide(path, name)) {
        return std::nullopt;
    }
    const DWORD attributes = attributes_of(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    // The read-only attribute is the only permission a Windows file carries here.
    return is_read_only(attributes) ? 0444U : 0666U;
}

std::wstring win32_file_system::temporary_beside(const std::wstring& target) {
    return directory_of(target) + L".kova-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter_) + L".tmp";
}

// Makes the temporary file beside `path`, registered with the break, open for writing.
write_result win32_file_system::open_temporary(const std::string& path, staged_change& change) {
    if (!to_wide(path, change.target)) {
        return failed(write_status::cannot_create);
    }
    change.target = target_of(change.target);
    if (const auto refusal = refusal_of(change.target)) {
        return *refusal;
    }
    const std::wstring temporary = temporary_beside(change.target);
    const break_deferral no_break_meanwhile;
    const HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, share_all, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return failed(write_status::cannot_create);
    }
    change.temporary = temporary;
    change.handle = handle;
    change.cleanup = break_cleanup_guard(to_narrow(temporary.c_str()));
    return {};
}

write_result win32_file_system::write_temporary(const std::string& path, std::string_view bytes,
                                                const std::string& mode_of, staged_change& change) {
    if (const write_result opened = open_temporary(path, change); !opened.ok()) {
        return opened;
    }
    if (!write_all(static_cast<HANDLE>(change.handle), bytes)) {
        const write_result result = failed(write_status::write_failed);
        drop(change);
        return result;
    }
    if (!mode_of.empty()) {
        change.read_only = permission_bits(mode_of) == 0444U;
    }
    return {};
}

void win32_file_system::drop(staged_change& change) {
    if (change.handle != nullptr) {
        CloseHandle(static_cast<HANDLE>(change.handle));
        change.handle = nullptr;
    }
    if (!change.temporary.empty()) {
        SetFileAttributesW(change.temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(change.temporary.c_str());
        change.temporary.clear();
    }
    change.cleanup.release();
}

// Flushes the temporary file, moves it over the target and gives it its attribute.
write_result win32_file_system::move_into_place(staged_change& change) {
    if (change.handle != nullptr) {
        const auto handle = static_cast<HANDLE>(change.handle);
        const bool flushed = FlushFileBuffers(handle) != 0;
        const int error = flushed ? 0 : last_error_value();
        CloseHandle(handle);
        change.handle = nullptr;
        if (!flushed) {
            drop(change);
            return {write_status::write_failed, error};
        }
    }
    if (MoveFileExW(change.temporary.c_str(), change.target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        const write_result result = failed(write_status::cannot_create);
        drop(change);
        return result;
    }
    change.temporary.clear();
    change.cleanup.release();
    if (change.read_only) {
        SetFileAttributesW(change.target.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    return {};
}

write_result win32_file_system::replace_file(const std::string& path, std::string_view bytes,
                                             const std::string& mode_of) {
    staged_change change;
    if (const write_result written = write_temporary(path, bytes, mode_of, change); !written.ok()) {
        return written;
    }
    return move_into_place(change);
}

write_result win32_file_system::stage_replacement(const std::string& path, std::string_view bytes,
                                                  const std::string& mode_of) {
    staged_change change;
    if (const write_result written = write_temporary(path, bytes, mode_of, change); !written.ok()) {
        return written;
    }
    staged_.push_back(std::move(change));
    return {};
}

write_result win32_file_system::commit_staged(std::size_t& in_place) {
    in_place = 0;
    // Every content is flushed before the first moves in.
    for (auto& change : staged_) {
        if (change.handle == nullptr) {
            continue;
        }
        if (FlushFileBuffers(static_cast<HANDLE>(change.handle)) == 0) {
            const write_result result = failed(write_status::write_failed);
            discard_staged();
            return result;
        }
        CloseHandle(static_cast<HANDLE>(change.handle));
        change.handle = nullptr;
    }
    for (auto& change : staged_) {
        if (const write_result moved = move_into_place(change); !moved.ok()) {
            discard_staged();
            return moved;
        }
        ++in_place;
    }
    staged_.clear();
    return {};
}

void win32_file_system::discard_staged() {
    for (auto& change : staged_) {
        drop(change);
    }
    staged_.clear();
}

class win32_file_system::win32_stream final : public content_stream {
public:
    staged_change change;
    write_result write(std::string_view bytes) override {
        if (!write_all(static_cast<HANDLE>(change.handle), bytes)) {
            return failed(write_status::write_failed);
        }
        return {};
    }
    ~win32_stream() override {
        if (change.handle != nullptr) {
            CloseHandle(static_cast<HANDLE>(change.handle));
        }
        if (!change.temporary.empty()) {
            DeleteFileW(change.temporary.c_str());
        }
    }
};

std::unique_ptr<content_stream> win32_file_system::open_replacement(const std::string& path,
                                                                    write_result& opened) {
    auto stream = std::make_unique<win32_stream>();
    opened = open_temporary(path, stream->change);
    if (!opened.ok()) {
        return nullptr;
    }
    return stream;
}

write_result win32_file_system::stage_stream(std::unique_ptr<content_stream> stream) {
    auto* ours = dynamic_cast<win32_stream*>(stream.get());
    if (ours == nullptr) {
        return {write_status::cannot_create, EINVAL};
    }
    staged_.push_back(std::move(ours->change));
    ours->change = staged_change{};
    return {};
}

namespace {
// The file that a link to `existing` names (a symbolic link followed: the backup holds the
// linked file's content, not the link) and the link's target `path`; why no link may be made
// there, if so.
std::optional<write_result> link_names(const std::string& existing, const std::string& path,
                                       std::wstring& source, std::wstring& target) {
    if (!to_wide(existing, source) || !to_wide(path, target)) {
        return failed(write_status::cannot_create);
    }
    source = target_of(source);
    return refusal_of(target);
}
}  // namespace

// A new name of `source`'s file beside the change's target, registered with the break handler:
// a hard link where the file system has them (NTFS), else, where `copy_allowed`, a complete copy
// (which keeps its source's attributes).
write_result win32_file_system::link_beside(const std::wstring& source, staged_change& change,
                                            bool copy_allowed) {
    const std::wstring temporary = temporary_beside(change.target);
    const break_deferral no_break_meanwhile;
    if (CreateHardLinkW(temporary.c_str(), source.c_str(), nullptr) == 0 &&
        (!copy_allowed || CopyFileW(source.c_str(), temporary.c_str(), TRUE) == 0)) {
        return failed(write_status::cannot_create);
    }
    change.temporary = temporary;
    change.cleanup = break_cleanup_guard(to_narrow(temporary.c_str()));
    return {};
}

write_result win32_file_system::link_file(const std::string& existing, const std::string& path) {
    std::wstring source;
    staged_change change;
    if (const auto refusal = link_names(existing, path, source, change.target)) {
        return *refusal;
    }
    if (const write_result linked = link_beside(source, change, true); !linked.ok()) {
        return linked;
    }
    return move_into_place(change);
}

write_result win32_file_system::stage_link(const std::string& existing, const std::string& path) {
    std::wstring source;
    staged_change change;
    if (const auto refusal = link_names(existing, path, source, change.target)) {
        return *refusal;
    }
    {
        const file_handle file(CreateFileW(source.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
        BY_HANDLE_FILE_INFORMATION information{};
        if (!file.valid() || GetFileInformationByHandle(file.get(), &information) == 0) {
            return failed(write_status::cannot_create);
        }
        if (information.nNumberOfLinks > 1) {
            return {write_status::cannot_create, EMLINK};  // the backup would stay shared
        }
    }
    if (const write_result linked = link_beside(source, change, false); !linked.ok()) {
        return linked;
    }
    staged_.push_back(std::move(change));
    return {};
}

bool win32_file_system::remove_file(const std::string& path) {
    std::wstring name;
    if (!to_wide(path, name)) {
        return false;
    }
    if (DeleteFileW(name.c_str()) != 0) {
        return true;
    }
    // A read-only file (a temporary backup of a read-only source) loses its attribute first.
    return GetLastError() == ERROR_ACCESS_DENIED &&
           SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL) != 0 &&
           DeleteFileW(name.c_str()) != 0;
}

}  // namespace kova::platform
