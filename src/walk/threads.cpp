/*
 * Spreads numbered tasks over the calling thread and helpers, and passes on the first failure once
 * they have stopped. All threads of a spread draw task numbers from one task_share. The helpers
 * are either started for a single call or kept by helper_threads, where run puts its spread on
 * open_, serve picks it up there, and mutex_ guards the list and the helper counts.
 */
#include "walk/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "platform/break_handler.h"

namespace kova {

namespace {
// The tasks of one spread as its threads take them, and the first failure among them.
class task_share {
public:
    // The task is held by reference, so it must outlive every thread that uses this share.
    task_share(std::size_t count, const std::function<void(std::size_t)>& task)
        : count_(count), task_(task) {}

    void run_some() {
        // The atomic increment gives each number to one thread. With 3 tasks and two threads, 0 to
        // 2 are run and the numbers 3 and 4 merely end the loops, so next_ can pass count_.
        for (std::size_t i = next_++; i < count_ && !failed_; i = next_++) {
            try {
                task_(i);
            } catch (...) {
                const std::lock_guard lock(failure_lock_);
                if (!first_failure_) {
                    first_failure_ = std::current_exception();
                }
                failed_ = true;
            }
        }
    }
    // True means nothing is left to hand out; tasks already taken may still be running.
    bool all_taken() const { return failed_ || next_.load() >= count_; }
    // Reads the failure without the lock, so it may be called only after every helper has left the
    // share.
    void rethrow_failure() const {
        if (first_failure_) {
            std::rethrow_exception(first_failure_);
        }
    }

private:
    std::size_t count_;
    const std::function<void(std::size_t)>& task_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr first_failure_;
    std::mutex failure_lock_;
};
}  // namespace

void run_on_threads(std::size_t count, std::size_t most_threads,
                    const std::function<void(std::size_t)>& task) {
    task_share share(count, task);
    std::vector<std::thread> helpers;
    {
        const platform::break_deferral break_blocked;  // the helpers keep the break blocked
        // Counting from 1 leaves a place for the calling thread: at most 4 threads for 3 tasks
        // makes 2 helpers.
        for (std::size_t n = 1; n < std::min(most_threads, count); ++n) {
            try {
                helpers.emplace_back([&share] { share.run_some(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers: the rest is done here
            }
        }
    }
    // Exceptions from tasks stay in the share, so the joins below are reached; destroying a thread
    // that was not joined would end the program.
    share.run_some();
    for (auto& helper : helpers) {
        helper.join();
    }
    share.rethrow_failure();
}

struct helper_threads::spread {
    task_share share;
    std::size_t most_helpers;
    std::size_t helping = 0;  // helpers at its tasks now
};

helper_threads::~helper_threads() {
    {
        // Set under the lock so that a helper cannot miss it between its test of ending_ and its
        // wait.
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    work_available_.notify_all();
    for (auto& helper : helpers_) {
        helper.join();
    }
}

helper_threads::spread* helper_threads::spread_wanting_help(std::size_t helper) {
    for (spread* open : open_) {
        if (helper < open->most_helpers && open->helping < open->most_helpers &&
            !open->share.all_taken()) {
            return open;
        }
    }
    return nullptr;
}

void helper_threads::serve(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
        spread* helped = spread_wanting_help(index);
        if (helped == nullptr) {
            if (ending_) {
                return;
            }
            work_available_.wait(lock);
            continue;
        }
        // Counted before the lock is released: run waits for this count to fall to 0, which keeps
        // the spread on its stack alive while the helper uses it.
        ++helped->helping;
        lock.unlock();
        helped->share.run_some();
        lock.lock();
        --helped->helping;
        // Several runs may be waiting on this one variable, each for its own spread, so all are
        // woken.
        helper_left_.notify_all();
    }
}

// Starts helpers until `wanted` are idle or at work, as far as the system lets it; with the
// lock held.
void helper_threads::start_helpers(std::size_t wanted) {
    const platform::break_deferral break_blocked;  // the helpers keep the break blocked
    while (helpers_.size() < wanted) {
        try {
            // The index is the helper's place in helpers_. The new thread blocks on mutex_ in
            // serve until the caller lets go of it.
            helpers_.emplace_back([this, index = helpers_.size()] { serve(index); });
        } catch (const std::system_error&) {
            return;  // fewer helpers: the calling threads do the rest
        }
    }
}

void helper_threads::run(std::size_t count, std::size_t most_threads,
                         const std::function<void(std::size_t)>& task) {
    const std::size_t most_helpers = std::min(most_threads, count);
    // The calling thread takes one place, so 4 threads for 10 tasks means 3 helpers. The test for
    // 0 keeps the unsigned subtraction from wrapping when there are no tasks.
    spread mine{task_share(count, task), most_helpers > 0 ? most_helpers - 1 : 0};
    if (mine.most_helpers > 0) {
        {
            const std::lock_guard lock(mutex_);
            start_helpers(mine.most_helpers);
            open_.push_back(&mine);
        }
        work_available_.notify_all();
    }
    mine.share.run_some();
    if (mine.most_helpers > 0) {
        std::unique_lock lock(mutex_);
        // The spread leaves the list first so that no new helper joins, then the wait lets the
        // present ones finish. In the other order a helper could still find a spread about to be
        // destroyed.
        open_.remove(&mine);
        helper_left_.wait(lock, [&] { return mine.helping == 0; });
    }
    mine.share.rethrow_failure();
}

void run_on_threads(helper_threads* helpers, std::size_t count, std::size_t most_threads,
                    const std::function<void(std::size_t)>& task) {
    if (helpers != nullptr) {
        helpers->run(count, most_threads, task);
    } else {
        run_on_threads(count, most_threads, task);
    }
}

}  // namespace kova
