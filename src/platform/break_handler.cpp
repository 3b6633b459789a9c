/*
 * Ends the process on SIGINT, SIGTERM or SIGHUP after removing the registered temporary files and
 * writing the prepared terminal bytes. Ordinary code publishes pointers and sizes through atomics;
 * the handler only loads them and calls unlink, write and _exit, which are allowed in signal
 * context. The cleanup setters store pointers without copying, so the caller must keep the paths
 * and their array alive while they are registered.
 */
#include "platform/break_handler.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace kova::platform {

namespace {
constexpr int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The one piece of process-wide state: a signal handler cannot be given arguments.
std::atomic<const char*> restore_data{nullptr};
std::atomic<std::size_t> restore_size{0};
std::atomic<const char*> cleanup_path{nullptr};
std::atomic<const char* const*> cleanup_paths{nullptr};
std::atomic<std::size_t> cleanup_count{0};

// An atomic built on a lock could hang the handler: the code it interrupted might hold that lock.
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

extern "C" void on_break(int) {
    if (const char* path = cleanup_path.load()) {
        unlink(path);
    }
    const char* const* paths = cleanup_paths.load();
    for (std::size_t i = 0, count = cleanup_count.load(); paths != nullptr && i < count; ++i) {
        unlink(paths[i]);
    }
    const char* data = restore_data.load();
    std::size_t left = restore_size.load();
    // A write may take part of the bytes: of 10 with 6 written, the next round sends 4 from data +
    // 6. An error or zero ends the loop.
    while (data != nullptr && left > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, left);
        if (written <= 0) {
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Skips destructors, atexit functions and stdio flushing, whose state may be half changed at
    // the moment of the signal.
    _exit(0);
}
}  // namespace

void install_break_handler(const std::string& restore_bytes) {
    // Kept for the life of the process: the handler may read it at any moment.
    static const std::string* kept = nullptr;
    const auto* bytes = new std::string(restore_bytes);
    // With the size at zero, a break that interrupts these stores writes nothing rather than the
    // new pointer with the old length. The old string is deleted once nothing points to it.
    restore_size.store(0);
    restore_data.store(bytes->data());
    restore_size.store(bytes->size());
    delete kept;
    kept = bytes;

    struct sigaction action {};
    action.sa_handler = on_break;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : break_signals) {
        // Blocks all three signals while the handler runs, so a second break cannot cut into the
        // cleanup.
        sigaddset(&action.sa_mask, signal_number);
    }
    action.sa_flags = 0;
    for (const int signal_number : break_signals) {
        sigaction(signal_number, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

break_deferral::break_deferral() {
    static_assert(sizeof saved_ >= sizeof(sigset_t));
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : break_signals) {
        sigaddset(&blocked, signal_number);
    }
    // Keeps the previous mask, so the end of an inner deferral leaves the signals blocked for the
    // outer one.
    sigprocmask(SIG_BLOCK, &blocked, reinterpret_cast<sigset_t*>(saved_));
}

break_deferral::~break_deferral() {
    sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

void set_break_cleanup_path(const char* path) {
    cleanup_path.store(path);
}

void set_break_cleanup_paths(const char* const* paths, std::size_t count) {
    // Zero first, so that a break between these stores cannot walk the new array with the old
    // count.
    cleanup_count.store(0);
    cleanup_paths.store(paths);
    cleanup_count.store(count);
}

}  // namespace kova::platform
