// Work spread over threads for the walk: the syncs of a batch, the pieces of a large source.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kova {

// Runs task(0) to task(count - 1), each once, on at most `most_threads` threads, the calling one
// among them. Helpers are started with the break blocked, which they keep; where none can be
// started the calling thread runs every task. The first exception a task throws is thrown here
// once all threads have stopped (tasks not yet begun by then are not run).
void run_on_threads(std::size_t count, std::size_t most_threads,
                    const std::function<void(std::size_t)>& task);

// Helper threads kept for a walk's spreads of work, so that each spread does not start (and end)
// threads of its own: a thread costs its start, its stack and its memory arena, and a large
// source is spread several times. `run` is run_on_threads on these helpers, started as the
// spreads need them; several threads may run spreads at once, each gets its share of helpers.
// A spread of n threads is helped by the first n - 1 helpers only: what its tasks allocate stays
// in those helpers' memory arenas, not in the arenas of every helper over the run.
class helper_threads {
public:
    helper_threads() = default;
    ~helper_threads();  // waits for the helpers to end
    helper_threads(const helper_threads&) = delete;
    helper_threads& operator=(const helper_threads&) = delete;

    void run(std::size_t count, std::size_t most_threads,
             const std::function<void(std::size_t)>& task);

private:
    struct spread;
    void serve(std::size_t index);
    spread* spread_wanting_help(std::size_t helper);
    void start_helpers(std::size_t wanted);

    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable helper_left_;
    std::list<spread*> open_;  // spreads with tasks not yet taken
    std::vector<std::thread> helpers_;
    bool ending_ = false;
};

// Runs the tasks on the helpers where there are any, else on threads of their own.
void run_on_threads(helper_threads* helpers, std::size_t count, std::size_t most_threads,
                    const std::function<void(std::size_t)>& task);

}  // namespace kova
