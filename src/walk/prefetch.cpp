#include "walk/prefetch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "platform/break_handler.h"
#include "platform/dos_path.h"
#include "platform/system.h"
#include "walk/decision.h"
#include "walk/threads.h"

namespace kova {

namespace {
// The threads that work on one large source (its parts read, its pieces annotated): every core
// where the pieces are only compared, but where they go to a file, a few, since each holds its
// piece's new bytes and the pieces wait for each other in order (a few are enough to write
// faster than the file system takes the bytes).
std::size_t large_source_threads(bool written_in_order = false) {
    const std::size_t most = written_in_order ? 8 : 16;
    return std::min<std::size_t>(platform::usable_cores(), most);
}
}  // namespace

pieced_annotation annotate_large_source(const source_annotator& annotator, std::string_view source,
                                        helper_threads* helpers, const output_sink& sink) {
    const std::size_t threads = large_source_threads(true);
    const task_runner on_threads = [threads, helpers](std::size_t count, const auto& task) {
        run_on_threads(helpers, count, threads, task);
    };
    return annotator.annotate_in_pieces(source, on_threads, threads, &sink);
}

namespace {
// Whether the backup holds the bytes of the source `source`, compared part by part on the
// helpers: nothing where that cannot be told so (it is then told from the whole source).
std::optional<bool> backup_holds_in_parts(const platform::file_system& files,
                                          const std::string& backup_path,
                                          const platform::ranged_file& source,
                                          const read_options& options) {
    const auto backup = files.open_ranged(backup_path);
    if (!backup) {
        // Missing, or no file that can be read so.
        return files.file_size(backup_path) ? std::nullopt : std::optional<bool>(false);
    }
    const std::uint64_t size = source.identity().size;
    if (backup->identity().size != size) {
        return false;
    }
    constexpr std::size_t part_size = std::size_t{64} << 10;  // as the pieces: held in cache
    const auto parts = static_cast<std::size_t>((size + part_size - 1) / part_size);
    std::atomic<int> verdict{1};  // 1 the same so far, 0 differs, -1 a read failed
    std::atomic<std::size_t> next{0};
    run_on_threads(
        options.helpers, large_source_threads(), large_source_threads(), [&](std::size_t) {
            std::string ours(part_size, '\0'), theirs(part_size, '\0');
            for (std::size_t part = next++; part < parts && verdict == 1; part = next++) {
                const std::uint64_t at = part * std::uint64_t{part_size};
                const auto length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(part_size, size - at));
                const auto got = source.read_at(at, ours.data(), length);
                const auto got_backup = backup->read_at(at, theirs.data(), length);
                if (got != static_cast<std::int64_t>(length) ||
                    got_backup != static_cast<std::int64_t>(length)) {
                    verdict = -1;
                } else if (std::memcmp(ours.data(), theirs.data(), length) != 0) {
                    int same = 1;
                    verdict.compare_exchange_strong(same, 0);
                }
            }
        });
    if (verdict < 0 || !backup->unchanged()) {
        return std::nullopt;
    }
    return verdict == 1;
}

// A large source that stays as it is, found so in pieces read in ranges: nothing where it
// changes, or cannot be told so, or a copy of it for its backup would need its bytes.
std::optional<read_source> unchanged_in_pieces(const platform::file_system& files,
                                               const source_annotator& annotator,
                                               const source_job& job, const read_options& options) {
    const auto file = files.open_ranged(job.source_path);
    if (!file || file->identity().size <= streamed_source_size) {
        return std::nullopt;
    }
    const std::size_t threads = large_source_threads();
    const task_runner on_threads = [threads, &options](std::size_t count, const auto& task) {
        run_on_threads(options.helpers, count, threads, task);
    };
    const range_reader read = [&file](std::uint64_t offset, char* into, std::size_t size) {
        return file->read_at(offset, into, size);
    };
    auto annotated = annotator.annotate_unchanged_in_ranges(file->identity().size, read, on_threads,
                                                            threads, std::size_t{64} << 10);
    if (!annotated) {
        return std::nullopt;
    }
    read_source source;
    if (options.kept_backups && job.backup) {
        source.backup_holds_content = backup_holds_in_parts(files, job.backup_path, *file, options);
        if (!source.backup_holds_content ||
            (!*source.backup_holds_content && !files.copies_by_name())) {
            return std::nullopt;  // the backup is made a copy of the bytes: they are read whole
        }
    }
    if (!file->unchanged()) {
        return std::nullopt;  // written meanwhile: read whole, as any other
    }
    source.path = job.source_path;
    source.content = {std::string(), 0, file->identity()};
    source.content_not_held = true;
    source.annotated = std::move(*annotated);
    return source;
}

read_source read_and_annotate_or_throw(const platform::file_system& files,
                                       const source_annotator& annotator, const source_job& job,
                                       const read_options& options, std::string storage,
                                       bool large) {
    if (large && !options.every_content) {
        if (auto unchanged = unchanged_in_pieces(files, annotator, job, options)) {
            storage.clear();  // kept for the next large source, which may be read whole
            unchanged->content.bytes = std::move(storage);
            return std::move(*unchanged);
        }
    }
    const platform::file_system::task_runner read_parts = [&options](std::size_t count,
                                                                     const auto& task) {
        run_on_threads(options.helpers, count, large_source_threads(), task);
    };
    read_source source;
    source.path = job.source_path;
    source.content = files.read_bytes_into(job.source_path, std::move(storage), &read_parts);
    if (source.content.bytes) {
        const std::string& content = *source.content.bytes;
        if (content.size() > streamed_source_size) {
            source.annotation_deferred = true;  // the walk annotates it into its file
            return source;
        }
        auto annotated = annotator.annotate_changes(content);
        source.annotated = std::move(annotated.annotated);
        source.changed = annotated.changed;
        if (options.kept_backups && job.backup && !source.changed) {
            source.backup_holds_content =
                backup_holds(files, job.backup_path, *source.content.bytes);
        }
    }
    return source;
}

}  // namespace

read_source read_and_annotate(const platform::file_system& files, const source_annotator& annotator,
                              const source_job& job, const read_options& options,
                              std::string storage, bool large) {
    try {
        return read_and_annotate_or_throw(files, annotator, job, options, std::move(storage),
                                          large);
    } catch (const std::bad_alloc&) {
        // No room for the source or its annotation: a failure of reading it, as any other.
        read_source source;
        source.path = job.source_path;
        source.content = {std::nullopt, ENOMEM, {}};
        return source;
    }
}

namespace {
// How far ahead of the walk the workers may read: one batch of the walk, and at most so many
// bytes held; where they write ahead too, as far as they may write (each written content is an
// open file until the walk stages it).
constexpr std::size_t look_ahead = 128;
constexpr std::uint64_t most_held = std::uint64_t{64} << 20;
}  // namespace

source_prefetch::source_prefetch(const platform::file_system& files,
                                 const source_annotator& annotator,
                                 const std::vector<source_job>& jobs, const read_options& options,
                                 replacement_batch* writer)
    : files_(files),
      annotator_(annotator),
      jobs_(jobs),
      options_(options),
      ahead_(jobs_.size(), false),
      undecided_in_pieces_(jobs_.size(), false),
      results_(jobs_.size()),
      ready_(jobs_.size(), false),
      reserved_(jobs_.size(), 0),
      writer_(files.writes_concurrently() ? writer : nullptr) {
    const unsigned cores = platform::usable_cores();
    if (!files.reads_concurrently() || cores < 2 || jobs_.size() < 2) {
        return;
    }
    std::set<std::string> seen;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        const std::string& path = jobs_[i].source_path;
        ahead_[i] = !path.empty() && seen.insert(platform::folded(path)).second;
    }
    // The walk's own thread reads and annotates too when it comes to a source no worker has
    // taken yet, so one worker fewer than the cores keeps every core busy.
    const unsigned threads = std::min(cores - 1, 7u);
    window_ = writer_ != nullptr ? most_written_ahead : look_ahead;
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
    work_available_.notify_all();
    room_available_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void source_prefetch::work() {
    for (;;) {
        std::size_t index = 0;
        std::uint64_t size = 0;
        {
            std::unique_lock lock(mutex_);
            if (!stopping_ && next_ < jobs_.size() && next_ >= consumed_ + window_) {
                work_available_.wait(lock, [&] { return stopping_ || window_has_room(); });
            }
            while (next_ < jobs_.size() && !ahead_[next_]) {
                ++next_;
            }
            if (stopping_ || next_ >= jobs_.size()) {
                return;
            }
            if (next_ >= consumed_ + window_) {
                continue;  // the sources skipped took the window up
            }
            index = next_++;
            const auto reserved = reserve(index, lock, size);
            if (reserved == reservation::stopping) {
                return;
            }
            if (reserved == reservation::left_to_the_walk) {
                continue;
            }
            if (reserved == reservation::in_pieces) {
                lock.unlock();
                test_in_pieces(index);
                continue;
            }
        }
        read_source result =
            read_and_annotate(files_, annotator_, jobs_[index], options_, reused_storage(size));
        const bool wrote = write_ahead(jobs_[index], result);
        const std::uint64_t cost = cost_of(result);
        {
            const std::lock_guard lock(mutex_);
            held_ = held_ - reserved_[index] + cost;
            reserved_[index] = cost;
            store(index, std::move(result), wrote);
        }
        result_ready_.notify_one();  // only the walk waits for results
    }
}

// A large source that a worker finds to stay as it is, in pieces on the helpers, is there for
// the walk as any source read ahead; one it cannot decide so (it changes, or its backup is to be
// a copy of its bytes) is left to the walk, to be read whole.
// While the walk's spread over one large source ends, a worker's over the next one keeps the
// helpers busy.
void source_prefetch::test_in_pieces(std::size_t index) {
    std::optional<read_source> unchanged;
    try {
        unchanged = unchanged_in_pieces(files_, annotator_, jobs_[index], options_);
    } catch (const std::bad_alloc&) {
        // No room for the pieces: the walk meets the source itself.
    }
    {
        const std::lock_guard lock(mutex_);
        if (unchanged) {
            store(index, std::move(*unchanged), false);
        } else {
            ahead_[index] = false;
            undecided_in_pieces_[index] = true;
        }
    }
    result_ready_.notify_one();  // only the walk waits for results
}

// Writes the new content of a source that changes to a temporary file beside it, where that is
// wanted and the bound on open files leaves room: whether it was tried (a write counted in
// `writing_` until stored). The walk decides what becomes of it, as of any source.
bool source_prefetch::write_ahead(const source_job& job, read_source& source) {
    if (!source.changed || source.annotation_deferred || !source.content.bytes || !job.backup ||
        job.name_too_long) {
        return false;
    }
    replacement_batch* writer = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (writer_ == nullptr || written_ahead_ >= most_written_ahead) {
            return false;
        }
        writer = writer_;
        ++written_ahead_;
        ++writing_;
    }
    try {
        platform::write_result written;
        source.written_ahead = writer->open_replacement(
            job.source_path, {job.source_path, source.content.identity}, written);
        if (written.ok() && !source.written_ahead->write(source.annotated.bytes).ok()) {
            source.written_ahead.reset();  // the walk meets the failure, and may make room
        }
    } catch (const std::bad_alloc&) {
        source.written_ahead.reset();
    }
    return true;
}

// Under the lock: the result of the source at `index` is there for the walk.
void source_prefetch::store(std::size_t index, read_source result, bool written_ahead) {
    if (written_ahead) {
        --writing_;
        written_ahead_ -= result.written_ahead ? 0 : 1;
    }
    results_[index] = std::move(result);
    ready_[index] = true;
}

bool source_prefetch::stop_writing_ahead() {
    std::unique_lock lock(mutex_);
    const bool any = written_ahead_ != 0 || writing_ != 0;
    writer_ = nullptr;
    result_ready_.wait(lock, [&] { return writing_ == 0; });
    for (auto& result : results_) {
        if (result) {
            result->written_ahead.reset();
        }
    }
    written_ahead_ = 0;
    return any;
}

// Whether a worker that found the window full may go on (or the jobs are all taken, so that it
// ends).
bool source_prefetch::window_has_room() const {
    // A worker that found the window full sleeps until a quarter of it is free again (or the
    // rest of the jobs fit): waking a worker for every source the walk moves on costs the walk
    // more than the worker saves.
    const std::size_t refill = window_ / 4;
    return next_ >= jobs_.size() || std::min(next_ + refill, jobs_.size()) <= consumed_ + window_;
}

// What a source of `size` bytes is expected to hold once read ahead: its content, and where it
// is annotated ahead its annotation, which the annotation lines make up to about twice as long.
// Corrected to what it holds once read.
std::uint64_t source_prefetch::expected_cost(std::uint64_t size) const {
    return size > streamed_source_size ? size : 3 * size;
}

std::uint64_t source_prefetch::cost_of(const read_source& source) {
    return (source.content.bytes ? source.content.bytes->capacity() : 0) +
           source.annotated.bytes.capacity();
}

source_prefetch::reservation source_prefetch::reserve(std::size_t index,
                                                      std::unique_lock<std::mutex>& lock,
                                                      std::uint64_t& size) {
    lock.unlock();
    size = files_.file_size(jobs_[index].source_path).value_or(0);
    const std::uint64_t needed = expected_cost(size);
    lock.lock();
    if (size > streamed_source_size) {
        if (!options_.every_content) {
            return reservation::in_pieces;  // never held whole
        }
        // A large source is read by the walk when it comes to it (and annotated in pieces on
        // every core then): two are never held at once.
        ahead_[index] = false;
        result_ready_.notify_one();  // the walk may wait for this one: it reads it itself
        return reservation::left_to_the_walk;
    }
    room_available_.wait(lock, [&] {
        // What the walk holds of the source it took last counts too.
        const std::uint64_t holding = held_ + walk_holds_;
        return stopping_ || holding == 0 || holding + needed <= most_held || index < consumed_;
    });
    if (stopping_) {
        return reservation::stopping;
    }
    reserved_[index] = needed;
    held_ += needed;
    return reservation::reserved;
}

read_source source_prefetch::take(std::size_t index, const source_job& job) {
    auto ahead = take_ahead(index);
    if (ahead && ahead->path == job.source_path) {
        std::string().swap(spare_);  // a small source: the spare would only be held
        return std::move(*ahead);
    }
    // Read under another name than the job's now (the walk created a file of that name), or
    // not read ahead.
    if (!job.backup) {
        std::string().swap(spare_);
        return read_source{};
    }
    std::string storage;
    const std::uint64_t size = files_.file_size(job.source_path).value_or(0);
    bool tested_in_pieces = false;  // by a worker (so only where there are workers)
    if (!workers_.empty() || spare_.capacity() != 0) {
        if (size > streamed_source_size && size <= spare_.capacity()) {
            storage = std::move(spare_);
        }
        std::string().swap(spare_);
        if (size <= streamed_source_size) {
            storage = reused_storage(size);
        }
        const std::lock_guard lock(mutex_);
        walk_holds_ = expected_cost(size);  // the workers leave room for it while it is read
        tested_in_pieces = index < undecided_in_pieces_.size() && undecided_in_pieces_[index];
    }
    read_source source = read_and_annotate(files_, annotator_, job, options_, std::move(storage),
                                           size > streamed_source_size && !tested_in_pieces);
    {
        const std::lock_guard lock(mutex_);
        walk_holds_ = cost_of(source);
    }
    room_available_.notify_all();
    return source;
}

namespace {
// Small sources' storage kept for later reads: a few more than the threads reading at once, of
// bounded size, so that what is kept stays small next to the sources held.
constexpr std::size_t most_kept_storage = 16;
constexpr std::size_t most_kept_bytes = std::size_t{4} << 20;
constexpr std::size_t largest_kept_storage = std::size_t{1} << 20;
}  // namespace

void source_prefetch::give_back(std::optional<std::string>& content) {
    if (!content) {
        return;
    }
    const std::size_t capacity = content->capacity();
    if (capacity > streamed_source_size) {
        spare_ = std::move(*content);
        content.reset();
        return;
    }
    if (workers_.empty() || capacity > largest_kept_storage) {
        return;
    }
    const std::lock_guard lock(storage_mutex_);
    if (kept_storage_.size() < most_kept_storage && kept_bytes_ + capacity <= most_kept_bytes) {
        kept_bytes_ += capacity;
        kept_storage_.push_back(std::move(*content));
        content.reset();
    }
}

// The smallest that fits: a source's storage counts whole in what the read-ahead holds.
std::string source_prefetch::reused_storage(std::uint64_t size) {
    const std::lock_guard lock(storage_mutex_);
    auto best = kept_storage_.end();
    for (auto kept = kept_storage_.begin(); kept != kept_storage_.end(); ++kept) {
        if (kept->capacity() >= size &&
            (best == kept_storage_.end() || kept->capacity() < best->capacity())) {
            best = kept;
        }
    }
    if (best == kept_storage_.end()) {
        return {};
    }
    std::string storage = std::move(*best);
    kept_storage_.erase(best);
    kept_bytes_ -= storage.capacity();
    return storage;
}

std::optional<read_source> source_prefetch::take_ahead(std::size_t index) {
    std::unique_lock lock(mutex_);
    walk_holds_ = 0;  // done with the source before
    consumed_ = std::max(consumed_, index + 1);
    if (window_has_room()) {
        work_available_.notify_all();  // a system call only where workers wait
    }
    if (index >= ahead_.size() || !ahead_[index]) {
        return std::nullopt;
    }
    if (!ready_[index] && index >= next_) {
        ahead_[index] = false;  // no worker has it yet: the walk does it itself
        return std::nullopt;
    }
    room_available_.notify_all();  // a worker may wait for the walk to want its source
    // While a worker is at this source, the walk's thread takes on the next one no worker has
    // taken, rather than wait idle. The worker may also leave a large source to the walk.
    while (!ready_[index] && ahead_[index]) {
        while (next_ < jobs_.size() && !ahead_[next_]) {
            ++next_;
        }
        if (next_ >= jobs_.size() || next_ >= consumed_ + window_ || held_ >= most_held) {
            result_ready_.wait(lock, [&] { return ready_[index] || !ahead_[index]; });
            break;
        }
        // Helped only below the bound, one source at a time: what it holds counts once read.
        // A large source is left for the walk to read when it comes to it.
        const std::size_t helped = next_++;
        lock.unlock();
        if (files_.file_size(jobs_[helped].source_path).value_or(0) > streamed_source_size) {
            lock.lock();
            ahead_[helped] = false;
            continue;
        }
        read_source result = read_and_annotate(files_, annotator_, jobs_[helped], options_);
        const bool wrote = write_ahead(jobs_[helped], result);
        const std::uint64_t cost = cost_of(result);
        lock.lock();
        held_ += cost;
        reserved_[helped] = cost;
        store(helped, std::move(result), wrote);
    }
    if (!ready_[index]) {
        return std::nullopt;  // left to the walk: it reads the source itself
    }
    walk_holds_ = std::exchange(reserved_[index], 0);
    held_ -= walk_holds_;
    room_available_.notify_all();
    written_ahead_ -= results_[index]->written_ahead ? 1 : 0;
    return std::move(results_[index]);
}

}  // namespace kova
