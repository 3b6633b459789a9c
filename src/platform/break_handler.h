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
// SIGPIPE and SIGXFSZ are ignored from then on, so that a closed pipe or a file-size limit makes
// a write fail instead of ending the program in the middle of its work.
void install_break_handler(const std::string& restore_bytes);

// Names the temporary file that a break must remove; nullptr when there is none. The string
// must stay alive until it is replaced.
void set_break_cleanup_path(const char* path);

// Names further temporary files that a break must remove (a batch of staged writes); the array
// and its strings must stay alive until replaced. Call with the break deferred.
void set_break_cleanup_paths(const char* const* paths, std::size_t count);

// Holds the break off while it lives, so that a file can be created and registered for
// cleanup without a break landing in between; a break that came meanwhile arrives afterwards.
class break_deferral {
public:
    break_deferral();
    ~break_deferral();
    break_deferral(const break_deferral&) = delete;
    break_deferral& operator=(const break_deferral&) = delete;

private:
    unsigned long long saved_[16];  // the signal mask to go back to (a sigset_t)
};

// Keeps a temporary file registered with the break handler for as long as it exists.
class break_cleanup_guard {
public:
    explicit break_cleanup_guard(const std::string& path) { set_break_cleanup_path(path.c_str()); }
    ~break_cleanup_guard() { set_break_cleanup_path(nullptr); }
    break_cleanup_guard(const break_cleanup_guard&) = delete;
    break_cleanup_guard& operator=(const break_cleanup_guard&) = delete;
};

}  // namespace kova::platform
