#include "walk/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/break_handler.h"

namespace kova {

void run_on_threads(std::size_t count, std::size_t most_threads,
                    const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_failure;
    std::mutex failure_lock;
    const auto run_some = [&] {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                task(i);
            } catch (...) {
                const std::lock_guard lock(failure_lock);
                if (!first_failure) {
                    first_failure = std::current_exception();
                }
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    {
        const platform::break_deferral break_blocked;  // the helpers keep the break blocked
        for (std::size_t n = 1; n < std::min(most_threads, count); ++n) {
            try {
                helpers.emplace_back(run_some);
            } catch (const std::system_error&) {
                break;  // fewer helpers: the rest is done here
            }
        }
    }
    run_some();
    for (auto& helper : helpers) {
        helper.join();
    }
    if (first_failure) {
        std::rethrow_exception(first_failure);
    }
}

}  // namespace kova
