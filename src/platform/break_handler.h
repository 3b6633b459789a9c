// The break: Ctrl-C (SIGINT), SIGTERM and SIGHUP end the run at once, with status 0, after the
// cursor is shown again and the temporary file being written (if any) is removed.
//
// The handler runs in signal context, so everything it needs is prepared beforehand: the bytes
// that restore the cursor, and the path of the current temporary file.
#pragma once

#include <string>

namespace kova::platform {

// Installs the handler for SIGINT, SIGTERM and SIGHUP. `restore_bytes` is written to standard
// output when a break arrives (empty when standard output is not a terminal).
void install_break_handler(const std::string& restore_bytes);

// Names the temporary file that a break must remove; nullptr when there is none. The string
// must stay alive until it is replaced.
void set_break_cleanup_path(const char* path);

// Keeps a temporary file registered with the break handler for as long as it exists.
class break_cleanup_guard {
  public:
    explicit break_cleanup_guard(const std::string& path) { set_break_cleanup_path(path.c_str()); }
    ~break_cleanup_guard() { set_break_cleanup_path(nullptr); }
    break_cleanup_guard(const break_cleanup_guard&) = delete;
    break_cleanup_guard& operator=(const break_cleanup_guard&) = delete;
};

}  // namespace kova::platform
