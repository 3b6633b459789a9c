// Reading and annotating the sources of a walk ahead of it, on worker threads. Annotation is a
// pure function of a source's bytes and the catalogue, so a worker's result is the one the
// walk would get; the walk itself (backups, writes, counts, the panel) stays in order on the
// calling thread. A source named a second time is never read ahead: by its turn the walk may
// have rewritten it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annotate/annotator.h"
#include "platform/file_system.h"
#include "walk/batch.h"
#include "walk/jobs.h"

namespace kova {

// A source as read, with its annotation.
struct read_source {
    std::string path;               // the native path read
    platform::read_result content;  // the bytes, or why the source could not be read
    annotation_result annotated;
    // The annotated bytes differ from the source's: compared where the source was annotated,
    // on a read-ahead worker, not on the walk's thread.
    bool changed = false;
    // For a source that stays as it is, with backups kept: whether its backup holds its bytes
    // already (nothing when not looked at).
    std::optional<bool> backup_holds_content;
    // A large source is annotated by the walk itself, into its temporary file as it goes,
    // rather than held twice.
    bool annotation_deferred = false;
    // A large source found to stay as it is in pieces, never held whole: `content` has its
    // identity as read and no bytes of it (an empty string).
    bool content_not_held = false;
    // The annotated bytes of a source that changes, written to a temporary file beside it by
    // the worker that read it, for the walk to stage: nothing where that was not done or
    // failed (the walk writes them itself then).
    std::unique_ptr<content_stream> written_ahead;
};

// Sources larger than this are annotated into their temporary file, where a run writes them.
inline constexpr std::size_t streamed_source_size = std::size_t{16} << 20;

// How the walk wants its sources read.
struct read_options {
    bool kept_backups = false;          // compare the backup of a source that stays as it is
    helper_threads* helpers = nullptr;  // where a large source is spread (own threads if none)
    bool every_content = false;         // hold every source's content, also a large one that stays
};

// A source larger than `streamed_source_size`, annotated in pieces on several cores, its
// annotated bytes given to `sink` in order.
pieced_annotation annotate_large_source(const source_annotator& annotator, std::string_view source,
                                        helper_threads* helpers, const output_sink& sink);

// Reads the job's source and annotates it: the one way the walk, its workers and the check take
// a source.
// A source known to be larger than `streamed_source_size` (`large`) is first read in pieces:
// where it stays as it is (and a copy of it needs no bytes), it is never held whole.
read_source read_and_annotate(const platform::file_system& files, const source_annotator& annotator,
                              const source_job& job, const read_options& options,
                              std::string storage = {}, bool large = false);

class source_prefetch {
public:
    // How many sources at most hold a content written ahead, each an open file, at once.
    static constexpr std::size_t most_written_ahead = 32;

    // The jobs' sources are read ahead in walk order (a job without a backup name is not
    // read). Nothing is read ahead when the file system cannot be read from several threads or
    // the machine has one core. With `writer`, the new content of a source that changes is
    // written ahead too, into a stream of that batch, where the file system writes
    // concurrently.
    source_prefetch(const platform::file_system& files, const source_annotator& annotator,
                    const std::vector<source_job>& jobs, const read_options& options,
                    replacement_batch* writer = nullptr);
    ~source_prefetch();
    source_prefetch(const source_prefetch&) = delete;
    source_prefetch& operator=(const source_prefetch&) = delete;

    // The source of `job`, the job at `index` or a later form of it: read ahead (waiting for
    // it) where it was read under the same path, else read now; nothing is read for a job
    // without a backup name. Indexes must be taken in increasing order.
    read_source take(std::size_t index, const source_job& job);
    // The walk is done with a source's content: its storage is kept for a later source, so
    // that its pages need not be found again, and the storage a worker reads into is not freed
    // by the walk's thread for the worker to allocate anew (a check of 1,000 small sources
    // whose backups were not there yet took 12% less time). A large one's serves the next
    // source where that is large too (and is dropped otherwise); a small one's goes to a few
    // kept for the reads of small sources. Called by the walk's thread, like take.
    void give_back(std::optional<std::string>& content);
    // Removes every content written ahead and not taken yet, and writes none ahead from now on:
    // the room they take is wanted. Whether there was any. Called by the walk's thread.
    bool stop_writing_ahead();

private:
    std::optional<read_source> take_ahead(std::size_t index);
    void work();
    bool write_ahead(const source_job& job, read_source& source);
    void store(std::size_t index, read_source result, bool written_ahead);
    void test_in_pieces(std::size_t index);
    // Reserves room for the source at `index`, waiting while the bound is reached and the walk
    // does not wait for this one; a large source is left to the walk. `size` is the size the
    // source was found to have.
    // A large source is tested in pieces (`in_pieces`: it holds a piece a thread at most).
    enum class reservation { reserved, in_pieces, left_to_the_walk, stopping };
    reservation reserve(std::size_t index, std::unique_lock<std::mutex>& lock, std::uint64_t& size);
    // The kept storage that holds `size` bytes without growing, or none.
    std::string reused_storage(std::uint64_t size);
    std::uint64_t expected_cost(std::uint64_t size) const;
    bool window_has_room() const;
    static std::uint64_t cost_of(const read_source& source);

    const platform::file_system& files_;
    const source_annotator& annotator_;
    std::vector<source_job> jobs_;
    read_options options_;
    std::vector<bool> ahead_;  // read ahead, or left to the walk
    // Large sources a worker tested in pieces without deciding them (they change, or a copy of
    // them for the backup needs their bytes): the walk reads them whole without a second test.
    std::vector<bool> undecided_in_pieces_;
    std::vector<std::optional<read_source>> results_;
    std::vector<bool> ready_;
    std::size_t next_ = 0;      // the next source a worker takes
    std::size_t consumed_ = 0;  // the sources the walk has reached
    std::size_t window_ = 0;    // how far ahead of the walk the workers may go
    // The bytes that sources read ahead hold (their content and its annotation), reserved
    // before a source is read: they stay within a bound however many workers there are.
    std::vector<std::uint64_t> reserved_;
    std::uint64_t held_ = 0;
    std::uint64_t walk_holds_ = 0;  // what the source the walk took last holds
    std::string spare_;             // the storage of the large source the walk had last
    // Small sources' storage, for the next reads; under a lock of its own, so that handing it
    // back and taking it never waits for the read-ahead's lock.
    std::mutex storage_mutex_;
    std::vector<std::string> kept_storage_;
    std::size_t kept_bytes_ = 0;
    std::condition_variable room_available_;  // workers that wait for held bytes to go
    bool stopping_ = false;
    replacement_batch* writer_;      // where contents are written ahead, or nothing
    std::size_t written_ahead_ = 0;  // the results holding a content written ahead
    std::size_t writing_ = 0;        // the workers writing one now
    std::mutex mutex_;
    std::condition_variable work_available_;  // workers wait here
    std::condition_variable result_ready_;    // the walk waits here
    std::vector<std::thread> workers_;
};

}  // namespace kova
