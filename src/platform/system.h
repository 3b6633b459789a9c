// What the system lets this process use, and how it names its errors.
#pragma once

#include <memory>
#include <string>

namespace kova::platform {

class console;
class file_system;

// The cores this process may run on (its affinity mask), not all that the machine has; at
// least 1.
unsigned usable_cores();

// The text of an error value of this program's own (not_a_regular_file and the like), or null.
const char* own_error_text(int error);

// The system's text for an error value that a platform service reported (an errno value, or
// on Windows a system error code that has none).
std::string error_text(int error);

// Readies the process before it opens anything: the null device on each standard descriptor
// that is closed, so that no file this program opens later takes its number (and its output);
// large buffers given back to the system when freed, so that what the read-ahead workers free
// is not kept per thread.
void prepare_process();

// The process's current directory (absolute), and a change of it; false when `path` cannot be
// entered.
std::string current_directory();
bool change_directory(const std::string& path);

// The real console and file system of the platform the build is for.
std::unique_ptr<console> make_native_console();
std::unique_ptr<file_system> make_native_file_system();

}  // namespace kova::platform
