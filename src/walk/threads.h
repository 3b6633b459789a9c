// Work spread over threads for the walk: the syncs of a batch, the pieces of a large source.
#pragma once

#include <cstddef>
#include <functional>

namespace kova {

// Runs task(0) to task(count - 1), each once, on at most `most_threads` threads, the calling one
// among them. Helpers are started with the break blocked, which they keep; where none can be
// started the calling thread runs every task. The first exception a task throws is thrown here
// once all threads have stopped (tasks not yet begun by then are not run).
void run_on_threads(std::size_t count, std::size_t most_threads,
                    const std::function<void(std::size_t)>& task);

}  // namespace kova
