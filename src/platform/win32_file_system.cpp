/*
 * Reads, lists, replaces and locks files with the wide-character Windows API behind an interface
 * of narrow paths. New content goes through a temporary file in the target's own directory:
 * create_temporary or link_temporary makes it, write and finish fill and flush it, rename moves it
 * over the target, and renamed tells the object that its old name is gone. Without that last call
 * the destructor deletes the temporary, which is how an abandoned one disappears. The names carry
 * the process id, by which remove_leftover_temporaries tells the files of ended runs from those of
 * live ones.
 */
#include "platform/win32_file_system.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/win32_text.h"

namespace kova::platform {

namespace {
// Without FILE_SHARE_DELETE an open temporary could not be renamed or removed by its name.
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

// The default argument is evaluated at the call, so this belongs straight after the failing system
// call, before another one replaces the last error.
write_result failed(write_status status, int error = last_error_value()) {
    return {status, error};
}

DWORD attributes_of(const std::wstring& path) {
    return GetFileAttributesW(path.c_str());
}

bool is_read_only(DWORD attributes) {
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would
    // look read-only.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

std::string to_narrow(const wchar_t* wide) {
    // A length of -1 makes the count include the terminator: "abc" gives 4 and a string of 3. A
    // result of 0 is a failure and 1 an empty name; both give an empty string.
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
    // A buffer that is too small yields the length needed rather than a path. That case, and a
    // link that cannot be opened, such as a dangling one, fall back to the name as given.
    if (length == 0 || length >= MAX_PATH * 4) {
        return path;
    }
    return std::wstring(final_path, length);
}

std::wstring directory_of(const std::wstring& path) {
    const auto last = path.find_last_of(L"\\/");
    // The separator stays, so that a file name can be appended directly: "src\main.cpp" gives
    // "src\". A bare name gives an empty string, which stands for the current directory.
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
    // Both queries must succeed; otherwise the identity goes back without `known` being set here,
    // and lock_current_directory refuses such a one.
    if (GetFileInformationByHandle(file, &information) == 0 ||
        GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times) == 0) {
        return identity;
    }
    identity.device = information.dwVolumeSerialNumber;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined: halves of 1 and
    // 5 make 4,294,967,301.
    identity.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    identity.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    identity.modified_ns = ticks(times.LastWriteTime) * 100;
    identity.changed_ns = ticks(times.ChangeTime) * 100;
    identity.known = true;
    return identity;
}

constexpr std::wstring_view temporary_prefix = L".kova-";

// Whether a name is a temporary file of a run that has ended: ".kova-<pid>-<n>.tmp" with the
// process id of a process that no longer exists.
bool left_by_ended_run(std::wstring_view name) {
    if (name.substr(0, temporary_prefix.size()) != temporary_prefix) {
        return false;
    }
    name.remove_prefix(temporary_prefix.size());
    // For ".kova-1234-ab12cd34.tmp" the rest is "1234-ab12cd34.tmp": the dash is at 4 and the
    // owner is 1234. Anything but digits before the dash rules the name out.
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
        // A process that exists but may not be opened fails with another error, and its files are
        // left alone.
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    }
    // A zero timeout only polls. A process object outlives its process while a handle to it is
    // open, so opening it does not prove that it still runs.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}
}  // namespace

// A file longer than `limit` yields its first `limit` bytes without an error; only the size in the
// identity shows the cut.
read_result win32_file_system::read_bytes(const std::string& path, std::uint64_t limit) const {
    std::wstring name;
    if (!to_wide(path, name)) {
        return {std::nullopt, last_error_value(), {}};
    }
    // Opening a directory this way would fail as an access error, so it is recognised first and
    // reported as EISDIR.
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
    // The identity is taken before the first byte is read, so that a change made during the read
    // can show as a difference from a later identity.
    read_result result{std::string(), 0, identity_of(file.get())};
    std::string& bytes = *result.bytes;
    try {
        // Only a reservation: the loop does not rely on this size. One too large to allocate
        // throws and comes back as ENOMEM.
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

std::string win32_file_system::shown_name(const std::string& path) const {
    std::string shown = path;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    // The file system folds case itself, so a name found is as typed: its own case is asked.
    std::wstring wide;
    WIN32_FIND_DATAW entry{};
    // A `*` or `?` would make FindFirstFileW match some other file, so such names keep the case
    // they were typed in.
    if (to_wide(path, wide) && wide.find_first_of(L"*?") == std::wstring::npos) {
        const HANDLE found = FindFirstFileW(wide.c_str(), &entry);
        if (found != INVALID_HANDLE_VALUE) {
            FindClose(found);
            const auto slash = shown.find_last_of('\\');
            const std::string real = to_narrow(entry.cFileName);
            if (!real.empty()) {
                // Only the last part takes its case from the disk: "src/MAIN.CPP", stored as
                // "Main.cpp", becomes "src\Main.cpp", and the directory part stays as typed.
                shown = (slash == std::string::npos ? std::string() : shown.substr(0, slash + 1)) +
                        real;
            }
        }
    }
    return shown;
}

std::string win32_file_system::resolved_target(const std::string& path) const {
    std::wstring name;
    if (!to_wide(path, name)) {
        return path;
    }
    const std::wstring target = target_of(name);
    // A path that is not a link comes back exactly as given, without a conversion that could alter
    // it.
    return target == name ? path : to_narrow(target.c_str());
}

std::vector<std::string> win32_file_system::list_directory(const std::string& path) const {
    std::vector<std::string> names;
    std::wstring pattern;
    // For an empty path the pattern would otherwise be "\*", the root of the drive, instead of the
    // current directory.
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
    // An empty directory gets no slash, since "/name" would mean the root of the drive.
    if (!path.empty() && path.back() != '/' && path.back() != '\\') {
        path += '/';
    }
    path += name;
    if (!exists(path)) {
        return std::nullopt;
    }
    return std::string(name);
}

namespace {
// A temporary file of this process: its handle until finished, its name until renamed or
// removed, and the break's registration of that name.
class win32_temporary final : public temporary_file {
public:
    // `wide_` is declared, and so initialised, before `name_`, which reads the member because the
    // parameter has already been moved from.
    win32_temporary(std::wstring wide, HANDLE handle, bool read_only, break_cleanup_guard cleanup)
        : wide_(std::move(wide)),
          name_(to_narrow(wide_.c_str())),
          handle_(handle),
          read_only_(read_only),
          cleanup_(std::move(cleanup)) {}
    ~win32_temporary() override {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
        if (!gone_) {
            // DeleteFileW refuses a read-only file, and finish may have set that attribute.
            SetFileAttributesW(wide_.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(wide_.c_str());
        }
    }
    win32_temporary(const win32_temporary&) = delete;
    win32_temporary& operator=(const win32_temporary&) = delete;

    const std::string& name() const override { return name_; }
    write_result write(std::string_view bytes) override {
        if (!write_all(handle_, bytes)) {
            return failed(write_status::write_failed);
        }
        return {};
    }
    int finish() override {
        // A hard link has no handle, and a second call finds none left: both succeed with nothing
        // to do.
        if (handle_ == nullptr) {
            return 0;
        }
        // The error is read before CloseHandle can replace it, and the handle is cleared so that
        // the destructor does not close it again.
        const int error = FlushFileBuffers(handle_) != 0 ? 0 : last_error_value();
        CloseHandle(std::exchange(handle_, nullptr));
        // A backup of a read-only source is read-only too; a file can still be moved so.
        if (error == 0 && read_only_) {
            SetFileAttributesW(wide_.c_str(), FILE_ATTRIBUTE_READONLY);
        }
        return error;
    }
    void renamed() override {
        gone_ = true;
        cleanup_.release();
    }

private:
    std::wstring wide_;
    std::string name_;
    HANDLE handle_;
    bool read_only_;
    break_cleanup_guard cleanup_;
    bool gone_ = false;
};
}  // namespace

std::wstring win32_file_system::temporary_name_beside(const std::wstring& target) {
    // The process id tells a later run whose it was; the rest is random, so that a name left
    // by an earlier process of the same id is seldom met (and passed over when it is).
    static constexpr wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    // Zero means not seeded yet. The seed mixes the clock, the process id and a counter, so that
    // processes started together are likely to differ.
    if (random_ == 0) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        random_ = static_cast<unsigned long long>(now.QuadPart) ^
                  (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ ++counter_;
    }
    // For the target "src\main.cpp" in process 1234 the result looks like
    // "src\.kova-1234-k3x9a0qz.tmp". Staying in the target's directory lets the rename remain
    // within one volume.
    std::wstring name =
        directory_of(target) + L".kova-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (int i = 0; i < 8; ++i) {
        random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper bits are used because the low bits of such a generator repeat quickly. The
        // subtraction leaves out the terminator, so the index runs from 0 to 35.
        name += letters[(random_ >> 33) % (sizeof letters / sizeof letters[0] - 1)];
    }
    return name + L".tmp";
}

std::unique_ptr<temporary_file> win32_file_system::create_temporary(const std::string& target,
                                                                    const std::string& model, bool,
                                                                    write_result& made) {
    std::wstring wide_target;
    if (!to_wide(target, wide_target)) {
        made = failed(write_status::cannot_create);
        return nullptr;
    }
    // The read-only attribute is the only metadata a Windows file carries here.
    const bool read_only = !model.empty() && permission_bits(model) == 0444U;
    // A name left by a run that had this process's id is passed over, not taken for a failure.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring name = temporary_name_beside(wide_target);
        // Held from before the file exists until its name is registered, and let go before the
        // next attempt.
        const break_deferral no_break_meanwhile;
        const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            const int error = last_error_value();
            // A full disk or too many open files count as a failed write; other errors mean that
            // no file can be made there.
            made = {error == ENOSPC || error == EMFILE ? write_status::write_failed
                                                       : write_status::cannot_create,
                    error};
            return nullptr;
        }
        made = {};
        return std::make_unique<win32_temporary>(name, handle, read_only,
                                                 break_cleanup_guard(name));
    }
    made = {write_status::cannot_create, EEXIST};
    return nullptr;
}

std::unique_ptr<temporary_file> win32_file_system::link_temporary(const std::string& existing,
                                                                  const std::string& target,
                                                                  int& error) {
    std::wstring source, wide_target;
    if (!to_wide(existing, source) || !to_wide(target, wide_target)) {
        error = last_error_value();
        return nullptr;
    }
    // Resolved first, since CreateHardLinkW would otherwise link to the symbolic link itself.
    source = target_of(source);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring name = temporary_name_beside(wide_target);
        const break_deferral no_break_meanwhile;
        if (CreateHardLinkW(name.c_str(), source.c_str(), nullptr) != 0) {
            error = 0;
            // The new name shares the existing file's content, so there is no handle to write
            // through and the object only looks after the name.
            return std::make_unique<win32_temporary>(name, nullptr, false,
                                                     break_cleanup_guard(name));
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
            error = last_error_value();
            return nullptr;
        }
    }
    error = EEXIST;
    return nullptr;
}

int win32_file_system::rename(const std::string& from, const std::string& to) {
    std::wstring wide_from, wide_to;
    if (!to_wide(from, wide_from) || !to_wide(to, wide_to)) {
        return last_error_value();
    }
    // The call returns only once the move is on disk. Without MOVEFILE_COPY_ALLOWED a move to
    // another volume fails instead of turning into a copy.
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return last_error_value();
    }
    return 0;
}

std::optional<directory_entry> win32_file_system::status(const std::string& path,
                                                         bool follow_links) const {
    std::wstring name;
    if (!to_wide(path, name)) {
        return std::nullopt;
    }
    const DWORD attributes = attributes_of(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    directory_entry entry;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link && !follow_links) {
        entry.type = directory_entry::kind::link;
        entry.permission_bits = 0666U;
        return entry;
    }
    const std::wstring target = link ? target_of(name) : name;
    const DWORD target_attributes = link ? attributes_of(target) : attributes;
    if (target_attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    entry.type = (target_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                     ? directory_entry::kind::directory
                     : directory_entry::kind::regular;
    entry.permission_bits = is_read_only(target_attributes) ? 0444U : 0666U;
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory. If the open fails, the entry still
    // carries the type and bits taken from the attributes.
    const file_handle file(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.valid()) {
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileInformationByHandle(file.get(), &information) != 0) {
            entry.links = information.nNumberOfLinks;
        }
        if (GetFileType(file.get()) != FILE_TYPE_DISK) {
            entry.type = directory_entry::kind::other;
        }
        entry.identity = identity_of(file.get());
    }
    return entry;
}

void win32_file_system::remove_leftover_temporaries(const std::string& directory) {
    std::wstring wide;
    if (!to_wide(directory, wide)) {
        return;
    }
    if (!wide.empty() && wide.back() != L'\\' && wide.back() != L'/') {
        wide += L'\\';
    }
    WIN32_FIND_DATAW entry{};
    // The pattern is only a first sieve; left_by_ended_run then decides by the process id.
    const std::wstring pattern = wide + L".kova-*.tmp";
    const HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                0 &&
            left_by_ended_run(entry.cFileName)) {
            const std::wstring path = wide + entry.cFileName;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(path.c_str());
        }
    } while (FindNextFileW(search, &entry) != 0);
    FindClose(search);
}

namespace {
// Closing the handle releases the byte range; the lock file itself stays in place.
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
    // A null result with an error of 0 means that the lock is held elsewhere, which a caller can
    // tell from a real failure.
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
    // Two paths to one directory give the same name: volume 7 and file 42 make "kova-7-42.lock".
    const std::wstring name = std::wstring(folder, length) + L"kova-" +
                              std::to_wstring(directory.device) + L"-" +
                              std::to_wstring(directory.file) + L".lock";
    // Full sharing lets other processes open the same file, so that they compete for the byte
    // range and not for the open.
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error_value();
        return nullptr;
    }
    OVERLAPPED at{};
    const DWORD flags =
        (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    // One byte at offset 0 is locked, which works on an empty file too, since a locked range may
    // lie past the end.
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
    // Attributes are touched only after access was denied; another failure, such as a missing
    // file, returns false at once.
    if (DeleteFileW(name.c_str()) != 0) {
        return true;
    }
    // A read-only file (a temporary backup of a read-only source) loses its attribute first.
    return GetLastError() == ERROR_ACCESS_DENIED &&
           SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL) != 0 &&
           DeleteFileW(name.c_str()) != 0;
}

// After a false result part of the bytes may already be written. Empty input succeeds without a
// system call.
bool write_all(void* handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so the input goes in pieces of up to 16 MiB: 40,000,000
        // bytes are offered as 16,777,216 twice and then 6,445,568.
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 24));
        if (WriteFile(handle, bytes.data(), piece, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace kova::platform
