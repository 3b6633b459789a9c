// Reading and annotating the sources of a walk ahead of it, on worker threads. Annotation is a
// pure function of a source's bytes and the catalogue, so a worker's result is the one the
// walk would get; the walk itself (backups, writes, counts, the panel) stays in order on the
// calling thread. A source named a second time is never read ahead: by its turn the walk may
// have rewritten it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annotate/annotator.h"
#include "platform/file_system.h"

namespace kova {

struct prefetched_source {
    std::string path;               // the native path read
    platform::read_result content;  // the bytes, or why the source could not be read
    std::string annotated;
    std::vector<int> annotations;  // the slot of each annotation line, to be counted in order
};

class source_prefetch {
public:
    // `paths` are the sources' native paths, in walk order. Nothing is read ahead when the file
    // system cannot be read from several threads or the machine has one core.
    source_prefetch(const platform::file_system& files, const run_flags& flags,
                    const slot_table& slots, const string_store& store, panel& status,
                    std::vector<std::string> paths);
    ~source_prefetch();
    source_prefetch(const source_prefetch&) = delete;
    source_prefetch& operator=(const source_prefetch&) = delete;

    // The result for the source at `index` (waiting for it), or nothing when it was not read
    // ahead. Indexes must be taken in increasing order.
    std::optional<prefetched_source> take(std::size_t index);

private:
    void work();

    const platform::file_system& files_;
    const run_flags& flags_;
    const slot_table& slots_;
    const string_store& store_;
    panel& status_;
    std::vector<std::string> paths_;
    std::vector<bool> ahead_;  // read ahead, or left to the walk
    std::vector<std::optional<prefetched_source>> results_;
    std::vector<bool> ready_;
    std::size_t next_ = 0;      // the next source a worker takes
    std::size_t consumed_ = 0;  // the sources the walk has reached
    std::size_t window_ = 0;    // how far ahead of the walk the workers may go
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> workers_;
};

}  // namespace kova
