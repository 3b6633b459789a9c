/*
 * Supplies the Windows side of the platform layer: process facts, error values, name conversion,
 * the working directory and the standard streams, plus factories for the console and file system.
 * Failures travel as one int: error_value turns a system code into an errno value or an offset
 * code, and error_text undoes the offset to find the message. last_error_value reads the thread's
 * last error, so it must run before another system call replaces it.
 */
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/file_system.h"
#include "platform/standard_streams.h"
#include "platform/system.h"
#include "platform/win32_console.h"
#include "platform/win32_file_system.h"
#include "platform/win32_text.h"

namespace kova::platform {

unsigned usable_cores() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // The set bits are counted: a mask of 0b1011 gives 3. Windows reports a zero mask for a
    // process spread over several processor groups, which falls back to 1.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0 &&
        process_mask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
    }
    return 1;
}

int error_value(unsigned long windows_error) {
    switch (windows_error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            // The offset keeps system codes clear of errno values: code 32 becomes 1048576 + 32 =
            // 1048608.
            return windows_error_base + static_cast<int>(windows_error);
    }
}

int last_error_value() {
    return error_value(GetLastError());
}

bool to_wide(const std::string& name, std::wstring& wide) {
    wide.clear();
    // MultiByteToWideChar fails on a zero length, so an empty name succeeds here.
    if (name.empty()) {
        return true;
    }
    const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(),
                                           static_cast<int>(name.size()), nullptr, 0);
    if (length <= 0) {
        // Set explicitly, so that a following last_error_value reports the conversion whatever
        // made it fail.
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    wide.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                        wide.data(), length);
    return true;
}

std::string error_text(int error) {
    if (const char* own = own_error_text(error)) {
        return own;
    }
    if (error < windows_error_base) {
        return std::strerror(error);
    }
    char text[512] = {};
    // Without the ignore flag, a message containing %1 would look for arguments that are not
    // passed. On failure the length is 0, which leads to the numbered text below.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(error - windows_error_base), 0,
                                        text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "Windows error " + std::to_string(error - windows_error_base)
                           : message;
}

void prepare_process() {
    // A Windows process started without standard handles writes to none: its C runtime opens
    // nothing in their place.
}

std::unique_ptr<console> make_native_console() {
    return std::make_unique<win32_console>();
}

std::unique_ptr<file_system> make_native_file_system() {
    return std::make_unique<win32_file_system>();
}

std::string current_directory() {
    const DWORD length = GetCurrentDirectoryA(0, nullptr);
    std::string path(length, '\0');
    const DWORD written = GetCurrentDirectoryA(length, path.data());
    // The first call counts the terminator, the second does not: for a six-character path, 7 then
    // 6. If the directory grew longer in between, the second returns a size of at least `length`,
    // and the result becomes ".".
    path.resize(written < length ? written : 0);
    return path.empty() ? "." : path;
}

bool change_directory(const std::string& path) {
    return SetCurrentDirectoryA(path.c_str()) != 0;
}

namespace {
// The standard handles as the system has them: bytes, no text mode of the C library.
class win32_standard_streams final : public standard_streams {
public:
    std::size_t read_input(char* into, std::size_t size) override {
        DWORD read_now = 0;
        // At most 1 MiB is asked for at once, which fits a DWORD; a short count is therefore not
        // the end of input.
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), into, asked, &read_now, nullptr)) {
            return 0;  // a broken pipe is the input's end
        }
        return read_now;
    }

    bool write_output(std::string_view bytes) override {
        return write_all(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
    }
};
}  // namespace

standard_streams& native_standard_streams() {
    static auto* const streams = new win32_standard_streams;  // never destroyed: see the header
    return *streams;
}

}  // namespace kova::platform
