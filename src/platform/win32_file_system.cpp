#include "platform/win32_file_system.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <new>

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

std::int64_t ticks(const LARGE_INTEGER& time) {
    return static_cast<std::int64_t>(time.QuadPart);
}

// The identity of an open file: its volume and file ID, size, and times.
file_identity identity_of(HANDLE file) {
    file_identity identity;
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO times{};
    if (GetFileInformationByHandle(file, &information) == 0 ||
        GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times) == 0) {
        return identity;
    }
    identity.device = information.dwVolumeSerialNumber;
    identity.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    identity.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    identity.modified_ns = ticks(times.LastWriteTime) * 100;
    identity.changed_ns = ticks(times.ChangeTime) * 100;
    identity.known = true;
    return identity;
}

file_identity identity_at(const std::wstring& path) {
    const file_handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    return file.valid() ? identity_of(file.get()) : file_identity{};
}

bool guard_holds(const replacement_guard& guard) {
    if (guard.path.empty() || !guard.identity.known) {
        return true;
    }
    std::wstring name;
    return to_wide(guard.path, name) && identity_at(name) == guard.identity;
}

constexpr std::wstring_view temporary_prefix = L".kova-";

// Whether a name is a temporary file of a run that has ended: ".kova-<pid>-<n>.tmp" with the
// process id of a process that no longer exists.
bool left_by_ended_run(std::wstring_view name) {
    if (name.substr(0, temporary_prefix.size()) != temporary_prefix) {
        return false;
    }
    name.remove_prefix(temporary_prefix.size());
    const auto dash = name.find(L'-');
    if (dash == 0 || dash == std::wstring_view::npos || dash > 10 ||
        name.substr(0, dash).find_first_not_of(L"0123456789") != std::wstring_view::npos) {
        return false;
    }
    const auto owner = static_cast<DWORD>(std::stoul(std::wstring(name.substr(0, dash))));
    if (owner == GetCurrentProcessId()) {
        return false;
    }
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner);
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    }
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}
}  // namespace

win32_file_system::~win32_file_system() {
    discard_staged();
}

read_result win32_file_system::read_bytes(const std::string& path, std::uint64_t limit) const {
    std::wstring name;
    if (!to_wide(path, name)) {
        return {std::nullopt, last_error_value(), {}};
    }
    const DWORD attributes = attributes_of(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {std::nullopt, EISDIR, {}};
    }
    const file_handle file(CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        return {std::nullopt, last_error_value(), {}};
    }
    // A pipe, a console or a device (NUL, CON) is not read: it may never end.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return {std::nullopt, not_a_regular_file, {}};
    }
    read_result result{std::string(), 0, identity_of(file.get())};
    std::string& bytes = *result.bytes;
    try {
        bytes.reserve(static_cast<std::size_t>(std::min(result.identity.size, limit)));
        // Read until a read finds the end: the file may grow meanwhile.
        char buffer[1 << 16];
        while (bytes.size() < limit) {
            DWORD got = 0;
            const auto wanted =
                static_cast<DWORD>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
            if (ReadFile(file.get(), buffer, wanted, &got, nullptr) == 0) {
                return {std::nullopt, last_error_value(), {}};
            }
            if (got == 0) {
                break;
            }
            bytes.append(buffer, got);
        }
    } catch (const std::bad_alloc&) {
        return {std::nullopt, ENOMEM, {}};
    } catch (const std::length_error&) {
        return {std::nullopt, ENOMEM, {}};
    }
    return result;
}

std::string win32_file_system::resolved_target(const std::string& path) const {
    std::wstring name;
    if (!to_wide(path, name)) {
        return path;
    }
    const std::wstring target = target_of(name);
    return target == name ? path : to_narrow(target.c_str());
}

std::optional<std::uint64_t> win32_file_system::file_size(const std::string& path) const {
    std::wstring name;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!to_wide(path, name) ||
        GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) == 0) {
        return std::nullopt;
    }
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

std::optional<directory_entry> win32_file_system::entry_at(const std::string& path) const {
    std::wstring name;
    if (!to_wide(path, name)) {
        return std::nullopt;
    }
    const DWORD attributes = attributes_of(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    directory_entry entry;
    entry.type = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? directory_entry::kind::link
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? directory_entry::kind::other
                                                                  : directory_entry::kind::regular;
    entry.permission_bits = is_read_only(attributes) ? 0444U : 0666U;
    return entry;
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

void win32_file_system::sweep_leftovers(const std::wstring& directory) {
    if (!swept_.insert(directory).second) {
        return;
    }
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = directory + L".kova-*.tmp";
    const HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                0 &&
            left_by_ended_run(entry.cFileName)) {
            const std::wstring path = directory + entry.cFileName;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(path.c_str());
        }
    } while (FindNextFileW(search, &entry) != 0);
    FindClose(search);
}

// Makes the temporary file beside `path`, registered with the break, open for writing. A
// source is replaced at the file its link leads to; a backup's name is replaced as a name.
write_result win32_file_system::open_temporary(const std::string& path, bool backup,
                                               staged_change& change) {
    change.requested = path;
    if (!to_wide(path, change.target)) {
        return failed(write_status::cannot_create);
    }
    if (!backup) {
        change.target = target_of(change.target);
    }
    const DWORD attributes = attributes_of(change.target);
    const bool link =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!(backup && link)) {
        if (const auto refusal = refusal_of(change.target)) {
            return *refusal;
        }
    }
    sweep_leftovers(directory_of(change.target));
    // A name left by a run that had this process's id is skipped, not taken for a failure.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring temporary = temporary_beside(change.target);
        const break_deferral no_break_meanwhile;
        const HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, share_all, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            const int error = last_error_value();
            return {error == ENOSPC || error == EMFILE ? write_status::write_failed
                                                       : write_status::cannot_create,
                    error};
        }
        change.temporary = temporary;
        change.handle = handle;
        change.cleanup = break_cleanup_guard(temporary);
        return {};
    }
    return {write_status::cannot_create, EEXIST};
}

write_result win32_file_system::write_temporary(const std::string& path, std::string_view bytes,
                                                const std::string& mode_of, staged_change& change) {
    if (const write_result opened = open_temporary(path, !mode_of.empty(), change); !opened.ok()) {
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
                                                  const std::string& mode_of,
                                                  const replacement_guard& guard) {
    staged_change change;
    if (const write_result written = write_temporary(path, bytes, mode_of, change); !written.ok()) {
        return written;
    }
    change.guard = guard;
    staged_.push_back(std::move(change));
    return {};
}

commit_result win32_file_system::commit_staged() {
    commit_result result;
    // Every content is flushed before the first moves in.
    for (auto& change : staged_) {
        if (change.handle == nullptr) {
            continue;
        }
        if (FlushFileBuffers(static_cast<HANDLE>(change.handle)) == 0) {
            result.written = failed(write_status::write_failed);
            result.failed_path = change.requested;
            discard_staged();
            return result;
        }
        CloseHandle(static_cast<HANDLE>(change.handle));
        change.handle = nullptr;
    }
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        auto& change = staged_[i];
        ++result.in_place;
        const std::string& guarded = change.guard.path;
        const bool left_out =
            !guarded.empty() &&
            std::find(result.changed_meanwhile.begin(), result.changed_meanwhile.end(), guarded) !=
                result.changed_meanwhile.end();
        if (left_out || !guard_holds(change.guard)) {
            if (!left_out) {
                result.changed_meanwhile.push_back(guarded);
            }
            drop(change);
            continue;
        }
        const bool link = change.handle == nullptr && change.guard.identity.known;
        if (const write_result moved = move_into_place(change); !moved.ok()) {
            --result.in_place;
            result.written = moved;
            result.failed_path = change.requested;
            discard_staged();
            return result;
        }
        if (link) {
            // The old file moved to its backup name, which changed its change time: the later
            // changes under the same guard must not take that for another program's work.
            std::wstring name;
            if (to_wide(guarded, name)) {
                const file_identity now = identity_at(name);
                for (std::size_t later = i + 1; later < staged_.size(); ++later) {
                    auto& expected = staged_[later].guard;
                    auto moved_identity = expected.identity;
                    moved_identity.changed_ns = now.changed_ns;
                    if (expected.path == guarded && moved_identity == now) {
                        expected.identity = now;
                    }
                }
            }
        }
    }
    staged_.clear();
    return result;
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
                                                                    const replacement_guard& guard,
                                                                    write_result& opened) {
    auto stream = std::make_unique<win32_stream>();
    stream->change.guard = guard;
    opened = open_temporary(path, false, stream->change);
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
// linked file's content, not the link) and the link's target `path`, replaced as a name; why no
// link may be made there, if so.
std::optional<write_result> link_names(const std::string& existing, const std::string& path,
                                       std::wstring& source, std::wstring& target) {
    if (!to_wide(existing, source) || !to_wide(path, target)) {
        return failed(write_status::cannot_create);
    }
    source = target_of(source);
    const DWORD attributes = attributes_of(target);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::nullopt;
    }
    return refusal_of(target);
}
}  // namespace

// A new name of `source`'s file beside the change's target, registered with the break handler:
// a hard link where the file system has them (NTFS), else, where `copy_allowed`, a complete copy
// (which keeps its source's attributes).
write_result win32_file_system::link_beside(const std::wstring& source, staged_change& change,
                                            bool copy_allowed) {
    sweep_leftovers(directory_of(change.target));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring temporary = temporary_beside(change.target);
        const break_deferral no_break_meanwhile;
        if (CreateHardLinkW(temporary.c_str(), source.c_str(), nullptr) == 0 &&
            (GetLastError() == ERROR_ALREADY_EXISTS || !copy_allowed ||
             CopyFileW(source.c_str(), temporary.c_str(), TRUE) == 0)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            return failed(write_status::cannot_create);
        }
        change.temporary = temporary;
        change.cleanup = break_cleanup_guard(temporary);
        return {};
    }
    return {write_status::cannot_create, EEXIST};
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

write_result win32_file_system::stage_link(const std::string& existing, const std::string& path,
                                           replacement_guard& guard) {
    std::wstring source;
    staged_change change;
    change.requested = path;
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
        if (guard.identity.known && identity_of(file.get()) != guard.identity) {
            return {write_status::cannot_create, changed_by_another_program};
        }
    }
    if (const write_result linked = link_beside(source, change, false); !linked.ok()) {
        return linked;
    }
    // The link is this run's own change of the file's change time.
    if (guard.identity.known) {
        const file_identity now = identity_at(source);
        auto linked_identity = guard.identity;
        linked_identity.changed_ns = now.changed_ns;
        if (linked_identity == now) {
            guard.identity = now;
        }
    }
    change.guard = guard;
    staged_.push_back(std::move(change));
    return {};
}

namespace {
class win32_directory_lock final : public directory_lock {
public:
    explicit win32_directory_lock(HANDLE file) : file_(file) {}
    ~win32_directory_lock() override { CloseHandle(file_); }
    win32_directory_lock(const win32_directory_lock&) = delete;
    win32_directory_lock& operator=(const win32_directory_lock&) = delete;

private:
    HANDLE file_;
};
}  // namespace

// A directory cannot be locked on Windows, and holding it open without sharing would stop
// renames in it: the lock is a byte range of a file in the temporary directory, named by the
// directory's volume and file ID, so that no file appears in the user's tree. The system
// releases it when the process ends.
std::unique_ptr<directory_lock> win32_file_system::lock_current_directory(bool shared, bool wait,
                                                                          int& error) {
    error = 0;
    file_identity directory;
    {
        const file_handle here(CreateFileW(L".", FILE_READ_ATTRIBUTES, share_all, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!here.valid()) {
            error = last_error_value();
            return nullptr;
        }
        directory = identity_of(here.get());
    }
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (!directory.known || length == 0 || length > MAX_PATH) {
        error = last_error_value();
        return nullptr;
    }
    const std::wstring name = std::wstring(folder, length) + L"kova-" +
                              std::to_wstring(directory.device) + L"-" +
                              std::to_wstring(directory.file) + L".lock";
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error_value();
        return nullptr;
    }
    OVERLAPPED at{};
    const DWORD flags =
        (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(file, flags, 0, 1, 0, &at) == 0) {
        const DWORD reason = GetLastError();
        CloseHandle(file);
        if (reason != ERROR_LOCK_VIOLATION && reason != ERROR_IO_PENDING) {
            error = error_value(reason);
        }
        return nullptr;
    }
    return std::make_unique<win32_directory_lock>(file);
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
