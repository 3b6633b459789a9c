#include "walk/prefetch.h"

#include <algorithm>
#include <set>

#include "platform/break_handler.h"
#include "platform/dos_path.h"

namespace kova {

read_source read_and_annotate(const platform::file_system& files, const source_annotator& annotator,
                              const std::string& path) {
    read_source source{path, files.read_bytes(path), {}};
    if (source.content.bytes) {
        source.annotated = annotator.annotate(*source.content.bytes);
    }
    return source;
}

namespace {
std::vector<std::string> source_paths(const std::vector<source_job>& jobs) {
    std::vector<std::string> paths;
    paths.reserve(jobs.size());
    for (const auto& job : jobs) {
        paths.push_back(job.source_path);
    }
    return paths;
}
}  // namespace

source_prefetch::source_prefetch(const platform::file_system& files,
                                 const source_annotator& annotator,
                                 const std::vector<source_job>& jobs)
    : files_(files),
      annotator_(annotator),
      paths_(source_paths(jobs)),
      ahead_(paths_.size(), false),
      results_(paths_.size()),
      ready_(paths_.size(), false) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (!files.reads_concurrently() || cores < 2 || paths_.size() < 2) {
        return;
    }
    std::set<std::string> seen;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        ahead_[i] = !paths_[i].empty() && seen.insert(platform::folded(paths_[i])).second;
    }
    const unsigned threads = std::min(cores - 1, 7u);
    window_ = 4 * threads;
    try {
        // Started with the break blocked, which they inherit and keep: the break always reaches
        // the main thread, where the creation of a temporary file can hold it off.
        const platform::break_deferral break_blocked;
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    } catch (const std::system_error&) {
        // No threads to be had: whatever did start still helps, the walk does the rest.
    }
    if (workers_.empty()) {
        std::fill(ahead_.begin(), ahead_.end(), false);
    }
}

source_prefetch::~source_prefetch() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void source_prefetch::work() {
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return stopping_ || next_ >= paths_.size() || next_ < consumed_ + window_;
            });
            while (next_ < paths_.size() && !ahead_[next_]) {
                ++next_;
            }
            if (stopping_ || next_ >= paths_.size()) {
                return;
            }
            index = next_++;
        }
        read_source result = read_and_annotate(files_, annotator_, paths_[index]);
        {
            const std::lock_guard lock(mutex_);
            results_[index] = std::move(result);
            ready_[index] = true;
        }
        changed_.notify_all();
    }
}

read_source source_prefetch::take(std::size_t index, const source_job& job) {
    auto ahead = take_ahead(index);
    if (ahead && ahead->path == job.source_path) {
        return std::move(*ahead);
    }
    // Read under another name than the job's now (the walk created a file of that name), or
    // not read ahead.
    return job.backup ? read_and_annotate(files_, annotator_, job.source_path) : read_source{};
}

std::optional<read_source> source_prefetch::take_ahead(std::size_t index) {
    std::unique_lock lock(mutex_);
    consumed_ = std::max(consumed_, index + 1);
    changed_.notify_all();
    if (index >= ahead_.size() || !ahead_[index]) {
        return std::nullopt;
    }
    changed_.wait(lock, [&] { return ready_[index]; });
    return std::move(results_[index]);
}

}  // namespace kova
