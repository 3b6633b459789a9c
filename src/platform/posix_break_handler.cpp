#include "platform/break_handler.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace kova::platform {

namespace {
constexpr int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The registry of temporary files: chunks of slots that are only ever added, never given back,
// so the handler can walk them at any moment. A slot holds the name of one file, or nothing.
// Any thread may fill or empty a slot, inside a break_deferral and with no lock (the handler
// may have interrupted a thread at any point): the handler, on the main thread, never
// interrupts a name being given back there, and waits for the other threads to give theirs.
struct cleanup_chunk {
    static constexpr std::size_t slots = 64;
    std::atomic<char*> paths[slots] = {};
    std::atomic<cleanup_chunk*> next{nullptr};
};

// The one piece of process-wide state: a signal handler cannot be given arguments.
cleanup_chunk first_chunk;
std::atomic<const char*> restore_data{nullptr};
std::atomic<std::size_t> restore_size{0};
std::atomic<const char*> hide_data{nullptr};
std::atomic<std::size_t> hide_size{0};
std::atomic<bool> screen_change{false};
// Files being made and registered (or registrations given back) inside a break_deferral, on
// any thread. The handler runs on the main thread while other threads go on: it waits for them
// before it removes the registered files, and no file is made after it has begun.
std::atomic<int> files_being_made{0};
std::atomic<bool> ending{false};

static_assert(std::atomic<char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The lowest slot that may be empty, a hint: a registration starts there rather than walk past
// every temporary file of a large batch again.
std::atomic<std::size_t> first_maybe_free{0};

cleanup_chunk* next_chunk(cleanup_chunk* of) {
    cleanup_chunk* next = of->next.load();
    if (next != nullptr) {
        return next;
    }
    auto* fresh = new cleanup_chunk;  // complete before the handler can see it
    if (of->next.compare_exchange_strong(next, fresh)) {
        return fresh;
    }
    delete fresh;  // another thread linked one first: `next` holds it
    return next;
}

std::atomic<char*>& slot_at(std::size_t index) {
    cleanup_chunk* chunk = &first_chunk;
    for (; index >= cleanup_chunk::slots; index -= cleanup_chunk::slots) {
        chunk = chunk->next.load();
    }
    return chunk->paths[index];
}

std::size_t register_path(const std::string& path) {
    char* copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    std::size_t index = first_maybe_free.load();
    cleanup_chunk* chunk = &first_chunk;
    for (std::size_t skipped = index; skipped >= cleanup_chunk::slots;
         skipped -= cleanup_chunk::slots) {
        chunk = next_chunk(chunk);
    }
    for (std::size_t at = index % cleanup_chunk::slots;; at = 0, chunk = next_chunk(chunk)) {
        for (; at < cleanup_chunk::slots; ++at, ++index) {
            char* expected = nullptr;
            if (chunk->paths[at].load() == nullptr &&
                chunk->paths[at].compare_exchange_strong(expected, copy)) {
                first_maybe_free.store(index + 1);
                return index;
            }
        }
    }
}

void unregister_path(std::size_t index) {
    delete[] slot_at(index).exchange(nullptr);
    first_maybe_free.store(std::min(first_maybe_free.load(), index));
}

// Waits until the files being made elsewhere are registered. A thread held up meanwhile (by a
// lock that the interrupted main thread holds) is not waited for long: its file, if any, is
// then left for a later run to remove.
void wait_for_files_being_made() {
    ending.store(true);
    for (int waited_ms = 0; files_being_made.load() != 0 && waited_ms < 1000; ++waited_ms) {
        poll(nullptr, 0, 1);
    }
}

void write_prepared(const std::atomic<const char*>& prepared,
                    const std::atomic<std::size_t>& size) {
    const char* data = prepared.load();
    std::size_t left = size.load();
    while (data != nullptr && left > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, left);
        if (written <= 0) {
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void write_restore_bytes() {
    write_prepared(restore_data, restore_size);
}

// Ctrl-Z: the cursor shown below the panel, then stopped as by default.
extern "C" void on_stop(int signal_number) {
    const int saved_errno = errno;
    write_restore_bytes();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    struct sigaction ours {};
    sigaction(signal_number, &default_action, &ours);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    raise(signal_number);  // stopped here until continued
    sigaction(signal_number, &ours, nullptr);
    errno = saved_errno;
}

// Going on after a stop, or a new size: the cursor hidden again and the panel to be drawn anew.
extern "C" void on_screen_change(int signal_number) {
    const int saved_errno = errno;
    if (signal_number == SIGCONT) {
        write_prepared(hide_data, hide_size);
    }
    screen_change.store(true);
    errno = saved_errno;
}

extern "C" void on_break(int signal_number) {
    wait_for_files_being_made();
    for (cleanup_chunk* chunk = &first_chunk; chunk != nullptr; chunk = chunk->next.load()) {
        for (auto& slot : chunk->paths) {
            if (const char* path = slot.load()) {
                unlink(path);
            }
        }
    }
    write_restore_bytes();
    // Ended by the same signal, so that whoever started the run sees it interrupted.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // not reached
}
}  // namespace

void install_break_handler(console& screen, int column, int row) {
    const std::string restore_bytes = screen.show_cursor_at_sequence(column, row);
    // Kept for the life of the process: the handler may read it at any moment.
    static const std::string* kept = nullptr;
    const auto* bytes = new std::string(restore_bytes);
    restore_size.store(0);
    restore_data.store(bytes->data());
    restore_size.store(bytes->size());
    delete kept;
    kept = bytes;

    struct sigaction action {};
    action.sa_handler = on_break;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : break_signals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    action.sa_flags = 0;
    for (const int signal_number : break_signals) {
        sigaction(signal_number, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (screen.is_terminal()) {
        static const std::string hide = screen.hide_cursor_sequence();
        hide_size.store(0);
        hide_data.store(hide.data());
        hide_size.store(hide.size());
        struct sigaction stop {};
        stop.sa_handler = on_stop;
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = SA_RESTART;
        sigaction(SIGTSTP, &stop, nullptr);
        struct sigaction change {};
        change.sa_handler = on_screen_change;
        sigemptyset(&change.sa_mask);
        change.sa_flags = SA_RESTART;
        sigaction(SIGCONT, &change, nullptr);
        sigaction(SIGWINCH, &change, nullptr);
    }
}

bool screen_changed() {
    return screen_change.exchange(false);
}

void end_process(int status) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : break_signals) {
        sigaddset(&blocked, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::fflush(nullptr);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (const int signal_number : break_signals) {
        if (sigismember(&pending, signal_number) == 1) {
            on_break(signal_number);  // removes what is left and ends by the break
        }
    }
    // From here to the end the break is held off: it could only be lost, not half-handled.
    _exit(status);
}

break_deferral::break_deferral() {
    static_assert(sizeof saved_ >= sizeof(sigset_t));
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : break_signals) {
        sigaddset(&blocked, signal_number);
    }
    // The mask of this thread alone (and of the threads it starts meanwhile).
    pthread_sigmask(SIG_BLOCK, &blocked, reinterpret_cast<sigset_t*>(saved_));
    // Another thread may be in the handler, which waits for this one's file.
    files_being_made.fetch_add(1);
    if (ending.load()) {
        files_being_made.fetch_sub(1);
        for (;;) {
            pause();  // the process ends meanwhile
        }
    }
}

break_deferral::~break_deferral() {
    files_being_made.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

break_cleanup_guard::break_cleanup_guard(const std::string& path) : slot_(register_path(path)) {}

void break_cleanup_guard::release() {
    if (slot_ != none) {
        const break_deferral deferral;  // the handler may be reading the name
        unregister_path(slot_);
        slot_ = none;
    }
}

}  // namespace kova::platform
