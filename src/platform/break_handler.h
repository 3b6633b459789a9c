// The break: on POSIX Ctrl-C (SIGINT), SIGTERM and SIGHUP, on Windows Ctrl-C, Ctrl-Break and
// the console's closing, end the run at once. The handler removes every temporary file
// registered with it, shows the cursor again (below the panel on a terminal), and then ends the
// process the way the system tells an interrupted program (by the same signal; with
// STATUS_CONTROL_C_EXIT), so that make, shells and CI see an interrupted run.
//
// On POSIX the handler runs in signal context, so everything it needs is prepared beforehand:
// the bytes that restore the cursor, and a registry of temporary files whose storage is never
// given back while the handler may read it. Only the main thread takes the break signals:
// every other thread is started with them blocked (start threads inside a `break_deferral`).
// Any thread may make and register a temporary file inside a `break_deferral`, and release a
// registration: the handler waits for those to end before it removes the files.
// On Windows the handler runs on a thread of its own and waits for any `break_deferral` to end.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace kova::platform {

class console;

// Installs the handler. When a break arrives on a terminal, the cursor is shown again at
// (column, row) of `screen`, which must live as long as the process. On POSIX, SIGPIPE and
// SIGXFSZ are ignored from then on, so that a closed pipe or a file-size limit makes a write
// fail instead of ending the program in the middle of its work.
void install_break_handler(console& screen, int column, int row);

// Whether the terminal was resized, or the program continued after a stop (Ctrl-Z), since the
// last call. On a terminal the handler shows the cursor below the panel when the program is
// stopped and hides it again when it goes on.
bool screen_changed();

// Ends the process with `status` once everything is cleaned up, unless a break has come
// meanwhile: then it ends by that break, as the handler does. A break that comes until the
// very end is not lost.
[[noreturn]] void end_process(int status);

// Holds the break off in the calling thread while it lives, so that a file can be created and
// registered for cleanup without a break landing in between; a break that came meanwhile
// arrives afterwards, and a break handled on another thread meanwhile waits for it. Keep it
// short. Threads started meanwhile keep the break blocked for good.
class break_deferral {
public:
    break_deferral();
    ~break_deferral();
    break_deferral(const break_deferral&) = delete;
    break_deferral& operator=(const break_deferral&) = delete;

private:
    unsigned long long saved_[16];  // the signal mask to go back to (a sigset_t)
};

// Keeps a temporary file registered with the break handler while it lives (or until
// `release`): a break removes the file. Make the file and register it inside one
// `break_deferral`; release the registration once the file is gone or has become a real one.
class break_cleanup_guard {
public:
    break_cleanup_guard() = default;
    explicit break_cleanup_guard(const std::string& path);
#ifdef _WIN32
    // A name as the system gave it, so that a break removes it whatever the code page holds.
    explicit break_cleanup_guard(const std::wstring& path);
#endif
    ~break_cleanup_guard() {
        release();
    }
    break_cleanup_guard(break_cleanup_guard&& other) noexcept
        : slot_(std::exchange(other.slot_, none)) {}
    break_cleanup_guard& operator=(break_cleanup_guard&& other) noexcept {
        if (this != &other) {
            release();
            slot_ = std::exchange(other.slot_, none);
        }
        return *this;
    }
    break_cleanup_guard(const break_cleanup_guard&) = delete;
    break_cleanup_guard& operator=(const break_cleanup_guard&) = delete;

    void release();

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t slot_ = none;
};

}  // namespace kova::platform
