#include "walk/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "common/text.h"
#include "platform/dos_path.h"
#include "platform/system.h"
#include "walk/batch.h"
#include "walk/decision.h"
#include "walk/jobs.h"
#include "walk/prefetch.h"
#include "walk/threads.h"

namespace kova {

// Once a source: the count after its annotations and the string file of its last one (the
// panel would show no more than that, and a source may hold hundreds of thousands).
void annotation_count::add(const std::vector<int>& annotations) {
    if (annotations.empty()) {
        return;
    }
    total_ += static_cast<std::uint32_t>(annotations.size());
    status_.show_comments(total_);
    status_.show_last_string_file(slots_[annotations.back()].name);
}

namespace {
// Sources are processed in batches made durable together: each source's backup and new
// content are staged, and only a commit moves them into place (the backup first). Nothing a
// user sees changes before the commit, and after it everything has. A batch is made durable
// by one sync where it can be: the larger it is (within its bytes), the fewer syncs a run waits
// for.
constexpr std::size_t batch_files = 4096;
constexpr std::size_t batch_bytes = std::size_t{64} << 20;

class listfile_walk {
public:
    listfile_walk(platform::file_system& files, const source_annotator& annotator,
                  annotation_count& count, panel& status, const source_visit& visit,
                  const content_watch& watch, const read_options& options)
        : keep_backup_(options.kept_backups),
          visit_(visit),
          watch_(watch),
          read_options_(options),
          files_(files),
          annotator_(annotator),
          count_(count),
          status_(status),
          staged_(files, options.helpers),
          // A run writes contents ahead where the bound on open files leaves room for them
          // beside a batch.
          write_ahead_(!visit && files.writes_concurrently() &&
                       staged_.capacity() >= 2 * source_prefetch::most_written_ahead),
          batch_limit_(std::min(
              batch_files,
              staged_.capacity() - (write_ahead_ ? source_prefetch::most_written_ahead : 0))) {}

    // Where the read-ahead writes the new contents of sources that change, if anywhere.
    replacement_batch* writer_ahead() { return write_ahead_ ? &staged_ : nullptr; }

    // Processes the source at `index`; false when the walk ends here (the failure was shown).
    bool process(std::size_t index, source_job job, source_prefetch& ahead) {
        ahead_ = &ahead;
        const bool going_on = process_source(index, std::move(job), ahead);
        written_ahead_.reset();  // not staged: removed
        return going_on;
    }

    bool out_of_date() const { return out_of_date_; }

    // Puts every staged change in place; false when that failed (the failure was shown).
    bool flush() {
        const auto committed = staged_.commit();
        std::vector<pending_source> batch;
        batch.swap(batch_);
        staged_bytes_ = 0;
        const pending_source* failed = nullptr;
        for (const auto& item : batch) {
            if (!item.complete) {
                continue;  // the failure that ends the walk: it is reported by the caller
            }
            const bool done = committed.written.ok() || item.staged_after <= committed.in_place;
            if (!done) {
                failed = failed != nullptr ? failed : &item;
                continue;
            }
            if (std::find(committed.changed_meanwhile.begin(), committed.changed_meanwhile.end(),
                          item.job.source_path) != committed.changed_meanwhile.end()) {
                status_.show(changed_during_run(item.job));
                continue;
            }
            count_.add(item.annotations);
        }
        if (failed != nullptr) {
            // The file whose sync or rename failed is named, as the user wrote it: a backup
            // or a source of the batch, not merely the first source left out.
            std::string named = failed->job.source_shown;
            for (const auto& item : batch) {
                if (item.job.backup && item.job.backup_path == committed.failed_path) {
                    named = shown_backup(files_, item.job);
                } else if (item.job.source_path == committed.failed_path) {
                    named = item.job.source_shown;
                }
            }
            status_.show(
                failure{failure_kind::cannot_write_output, named, committed.written.error});
            return false;
        }
        if (!committed.written.ok()) {  // in place, but not made durable
            status_.show(failure{failure_kind::cannot_write_output, committed.failed_path,
                                 committed.written.error});
            return false;
        }
        return true;
    }

private:
    bool process_source(std::size_t index, source_job job, source_prefetch& ahead) {
        if (names_touched(job)) {
            // Resolved against what is there now: what the batch made goes into place first.
            if (!batch_.empty() && !flush()) {
                return false;
            }
            job = job_for(files_, std::move(job.source));
        }
        if (job.backup) {
            staged_.clear_leftovers_beside(job.source_path);
            if (keep_backup_) {
                staged_.clear_leftovers_beside(job.backup_path);
            }
        }
        read_source source = ahead.take(index, job);
        // Whichever way the source goes, its storage is handed back once the walk is done.
        struct storage_given_back {
            source_prefetch& ahead;
            read_source& source;
            ~storage_given_back() { ahead.give_back(source.content.bytes); }
        } given_back{ahead, source};
        // A source named twice, two sources with one backup name, a source and a link to it:
        // each sees what the earlier one made. What was read ahead of that is read again, once
        // the earlier one is in place, so that the outcome never depends on the read-ahead.
        if (seen_by_earlier_job(job, source)) {
            if (!batch_.empty() && !flush()) {
                return false;  // the walk ends with the earlier failure
            }
            source = read_and_annotate(files_, annotator_, job, read_options_);
        }
        written_ahead_ = std::move(source.written_ahead);
        note_written(job, source);
        const std::string_view old_bytes =
            source.content.bytes ? std::string_view(*source.content.bytes) : std::string_view{};
        // The new content is put in place only while the source is still the file read.
        replacement_guard guard{job.source_path, source.content.identity};
        // The new content: the annotated bytes, or for a large source its temporary file, which
        // the engine writes as it goes.
        streamed_content streamed;
        if (source.annotation_deferred) {
            streamed = annotate_into_stream(job, old_bytes, source.annotated, guard);
        }
        const bool changed = source.annotation_deferred ? streamed.changed : source.changed;
        const source_plan plan = plan_source(job, source.content, changed,
                                             source.backup_holds_content, keep_backup_, files_);
        out_of_date_ = out_of_date_ || plan.changed;
        if (visit_) {
            visit_(job, source.annotated, plan.changed, old_bytes);
        }
        auto outcome = carry_out(job, plan, source, streamed, guard);
        if (outcome.changed_meanwhile) {
            status_.show(changed_during_run(job));
            return true;
        }
        if (outcome.failed) {
            if (outcome.flushed_ok && flush()) {  // the sources before it go into place first
                status_.show(*outcome.failed);
            }
            return false;
        }
        if (batch_.size() >= batch_limit_ || staged_.staged_count() >= batch_limit_ ||
            staged_bytes_ >= batch_bytes) {
            return flush();
        }
        return true;
    }

    struct streamed_content {
        bool changed = false;
        std::unique_ptr<content_stream> stream;  // where the new content went
        platform::write_result written;          // how writing it went
        std::size_t size = 0;
    };

    static failure changed_during_run(const source_job& job) {
        return failure{failure_kind::source_changed, job.source_shown,
                       platform::changed_by_another_program};
    }

    // Annotates a large source into a temporary file beside it, in pieces on every core.
    // Nothing is written while the annotated bytes equal the old ones; at the first difference
    // the temporary file is made, with the equal part first.
    streamed_content annotate_into_stream(const source_job& job, std::string_view old_bytes,
                                          annotation_result& result, const replacement_guard& guard,
                                          bool watched = true) {
        streamed_content out;
        bool differs = false;
        const auto open = [&] {
            out.stream = staged_.open_replacement(job.source_path, guard, out.written);
        };
        const auto write = [&](std::string_view bytes) {
            if (out.stream && out.written.ok()) {
                out.written = out.stream->write(bytes);
            }
        };
        // Watched only before the source is visited: written once more after a commit, it is
        // the same content.
        const output_sink watch = watch_ && watched ? watch_(job, old_bytes) : output_sink{};
        const output_sink sink = [&](std::string_view piece) {
            if (watch) {
                watch(piece);
            }
            if (!differs) {
                // A piece that stayed as it was is a view of the old bytes at that very place.
                const bool same_place = piece.data() == old_bytes.data() + out.size;
                if (out.size + piece.size() <= old_bytes.size() &&
                    (same_place || old_bytes.compare(out.size, piece.size(), piece) == 0)) {
                    out.size += piece.size();
                    return;
                }
                differs = true;
                open();
                write(old_bytes.substr(0, out.size));
            }
            write(piece);
            out.size += piece.size();
        };
        result =
            annotate_large_source(annotator_, old_bytes, read_options_.helpers, sink).annotated;
        out.changed = differs || out.size != old_bytes.size();
        if (out.changed && !differs) {  // the old bytes with their end cut off
            open();
            write(old_bytes.substr(0, out.size));
        }
        return out;
    }

    using file_key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode or file ID
    static std::optional<file_key> key_of(const platform::file_identity& identity) {
        if (!identity.known) {
            return std::nullopt;
        }
        return file_key{identity.device, identity.file};
    }

    // Whether an earlier job of the run may have written one of the files this job looks at:
    // its source or its backup by name, or its source's file under any name.
    bool seen_by_earlier_job(const source_job& job, const read_source& source) const {
        if (!job.backup) {
            return false;
        }
        const auto file = key_of(source.content.identity);
        return written_names_.count(platform::folded(job.source_path)) != 0 ||
               written_names_.count(platform::folded(job.backup_path)) != 0 ||
               (file && written_files_.count(*file) != 0);
    }
    void note_written(const source_job& job, const read_source& source) {
        if (!job.backup) {
            return;
        }
        written_names_.insert(platform::folded(job.source_path));
        written_names_.insert(platform::folded(job.backup_path));
        if (const auto file = key_of(source.content.identity)) {
            written_files_.insert(*file);
        }
    }

    struct pending_source {
        source_job job;
        std::vector<int> annotations;  // counted once the source is in place
        std::size_t staged_after;      // the staged changes up to and with this source's
        bool complete;                 // the source is staged (or needs no change)
    };

    // Whether the walk created or removed a file that one of the job's names may now resolve to.
    bool names_touched(const source_job& job) const {
        return touched_.count(platform::folded(platform::after_last_separator(job.source))) != 0 ||
               (job.backup && touched_.count(platform::folded(*job.backup)) != 0);
    }
    void touch(const std::string& path) {
        touched_.insert(platform::folded(platform::after_last_separator(path)));
    }

    // Runs a staging step; where it fails for want of room and earlier changes are staged,
    // those are committed first and the step is tried again alone. `flushed_ok` is false when
    // that commit failed (its failure was shown).
    template <typename Step>
    platform::write_result with_room(Step step, bool& flushed_ok) {
        auto written = step();
        if (!written.for_want_of_room()) {
            return written;
        }
        // What was written ahead takes room too: it goes, and the walk writes each content
        // itself from here on.
        const bool dropped = std::exchange(written_ahead_, nullptr) != nullptr;
        const bool dropped_ahead = ahead_ != nullptr && ahead_->stop_writing_ahead();
        if (staged_.staged_count() != 0) {
            if (!flush()) {
                flushed_ok = false;
                return written;
            }
            written = step();
        } else if (dropped || dropped_ahead) {
            written = step();
        }
        return written;
    }

    platform::write_result back_up(const source_job& job, const source_plan& plan,
                                   const read_source& source, replacement_guard& guard,
                                   bool& flushed_ok) {
        const std::string_view content =
            source.content.bytes ? std::string_view(*source.content.bytes) : std::string_view{};
        platform::write_result backed_up;
        switch (plan.backup) {
            case source_plan::backup_step::none:
                return {};
            case source_plan::backup_step::keep_old:
                backed_up = staged_.stage_link(job.source_path, job.backup_path, guard);
                if (backed_up.ok() || backed_up.error == platform::changed_by_another_program) {
                    break;
                }
                [[fallthrough]];  // the old file is shared, or no hard links: a copy then
            case source_plan::backup_step::copy:
                // A source found unchanged in pieces is copied by name (it was found so only
                // where the file system takes such copies).
                backed_up = with_room(
                    [&] {
                        return source.content_not_held
                                   ? staged_.stage_copy_by_name(job.backup_path, guard)
                                   : staged_.stage_copy(job.backup_path, content, guard);
                    },
                    flushed_ok);
                staged_bytes_ += source.content_not_held ? guard.identity.size : content.size();
                break;
        }
        touch(job.backup_path);
        return backed_up;
    }

    struct outcome {
        std::optional<failure> failed;  // ends the walk
        bool flushed_ok = true;         // false: a commit on the way failed and was shown
        bool changed_meanwhile = false;
    };

    // Stages what the plan says; what came of it.
    outcome carry_out(const source_job& job, const source_plan& plan, read_source& source,
                      streamed_content& streamed, replacement_guard& guard) {
        outcome result;
        if (plan.failed && !plan.failed_after_backup) {
            result.failed = *plan.failed;  // nothing done
            return result;
        }
        const std::string_view content =
            source.content.bytes ? std::string_view(*source.content.bytes) : std::string_view{};
        const auto backed_up = back_up(job, plan, source, guard, result.flushed_ok);
        if (backed_up.error == platform::changed_by_another_program) {
            result.changed_meanwhile = true;
            return result;
        }
        if (!backed_up.ok()) {
            result.failed = failure{failure_kind::cannot_create_backup, shown_backup(files_, job),
                                    backed_up.error};
            return result;
        }
        // Until the source is staged the item stands for a failure: its backup goes into place.
        pending_source item{job, {}, staged_.staged_count(), false};
        if (plan.failed) {
            batch_.push_back(std::move(item));
            result.failed = *plan.failed;
            return result;
        }
        if (plan.changed) {
            if (written_ahead_) {  // the worker that read the source wrote its new content
                streamed.size = written_ahead_->size();
                streamed.stream = std::move(written_ahead_);
            }
            bool again = false;
            const auto written = with_room(
                [&] {
                    if (std::exchange(again, true) && source.annotation_deferred) {
                        // Tried again after a commit: the large source is written once more.
                        streamed = annotate_into_stream(job, content, source.annotated, guard,
                                                        /*watched=*/false);
                    }
                    return stage_new_content(job, source.annotated.bytes, streamed, guard);
                },
                result.flushed_ok);
            if (!result.flushed_ok) {
                result.failed =
                    failure{failure_kind::cannot_write_output, job.source_shown, written.error};
                return result;
            }
            item.staged_after = staged_.staged_count();
            if (!written.ok()) {
                batch_.push_back(std::move(item));
                const bool refused = written.status == platform::write_status::cannot_create;
                result.failed = failure{refused ? failure_kind::cannot_create_output
                                                : failure_kind::cannot_write_output,
                                        job.source_shown, written.error};
                return result;
            }
            staged_bytes_ += streamed.size != 0 ? streamed.size : source.annotated.bytes.size();
        }
        item.annotations = std::move(source.annotated.annotations);
        item.staged_after = staged_.staged_count();
        item.complete = true;
        batch_.push_back(std::move(item));
        return result;
    }

    // A large source's content is in its stream already (or failed to get there); any other
    // is staged from the annotated bytes.
    platform::write_result stage_new_content(const source_job& job, const std::string& annotated,
                                             streamed_content& streamed,
                                             const replacement_guard& guard) {
        if (!streamed.written.ok()) {
            return streamed.written;
        }
        if (streamed.stream) {
            return staged_.stage_stream(std::move(streamed.stream));
        }
        return staged_.stage_replacement(job.source_path, annotated, {}, guard);
    }

    bool keep_backup_;
    const source_visit& visit_;
    const content_watch& watch_;
    read_options read_options_;
    bool out_of_date_ = false;
    platform::file_system& files_;
    const source_annotator& annotator_;
    annotation_count& count_;
    panel& status_;
    replacement_batch staged_;
    bool write_ahead_;
    std::size_t batch_limit_;
    source_prefetch* ahead_ = nullptr;
    std::unique_ptr<content_stream> written_ahead_;  // the source's at hand, until staged
    std::vector<pending_source> batch_;
    std::set<std::string> written_names_;  // folded paths of the files earlier jobs wrote
    std::set<file_key> written_files_;     // the sources earlier jobs replaced, by file
    std::set<std::string> touched_;        // folded file names the walk created or removed
    std::size_t staged_bytes_ = 0;
};
}  // namespace

std::optional<std::vector<source_job>> listfile_jobs_shown(const platform::file_system& files,
                                                           const std::string& listfile_name,
                                                           panel& status) {
    auto listed = listfile_jobs(files, listfile_name);
    if (!listed) {
        status.show(listed.error());
        return std::nullopt;
    }
    return std::move(*listed);
}

namespace {
// The walk looks at each backup's name on its one thread, while the read-ahead workers create
// files in the same directories. The first look at a name misses the system's name cache, and
// one that finds nothing (most backups of a tree never annotated) costs several looks that hit
// it. Made first, on many threads at once and before anything is created, those looks do not
// wait for one another, and the walk's own look hits the cache: what it finds is what it finds.
void look_at_backup_names(const platform::file_system& files, const std::vector<source_job>& jobs,
                          helper_threads& helpers) {
    // Below this, starting the threads costs more than the looks they would share.
    constexpr std::size_t fewest_names = 128;
    // More threads wait for one another in the directory: on 15 cores a run with kept backups
    // was slower with 8 or 15 of them than with 4, and slower with 2.
    constexpr std::size_t most_threads = 4;
    if (!files.reads_concurrently() || jobs.size() < fewest_names) {
        return;
    }
    const std::size_t threads = std::min<std::size_t>(most_threads, platform::usable_cores());
    helpers.run(jobs.size(), threads, [&](std::size_t i) {
        if (jobs[i].backup) {
            static_cast<void>(files.status(jobs[i].backup_path, false));
        }
    });
}
}  // namespace

bool walk_listfile(const run_settings& settings, platform::file_system& files,
                   const source_annotator& annotator, const slot_table& slots, panel& status,
                   const source_visit& visit, visited_content content, const content_watch& watch) {
    auto jobs = listfile_jobs_shown(files, settings.listfile_name, status);
    if (!jobs) {
        return false;
    }
    // Before any thread starts: each staged source holds its new content's file open, and a
    // file that its rename replaces, until the batch commits.
    files.make_room_for_open_files(2 * jobs->size() + replacement_batch::reserved_descriptors);
    annotation_count count(slots, status);
    helper_threads helpers;  // for the spreads of the whole walk: it outlives all who spread
    const read_options options{settings.flags.backup, &helpers,
                               visit && content == visited_content::of_every_source};
    if (settings.flags.backup) {
        look_at_backup_names(files, *jobs, helpers);
    }
    listfile_walk walk(files, annotator, count, status, visit, watch, options);
    source_prefetch ahead(files, annotator, *jobs, options, walk.writer_ahead());
    for (std::size_t i = 0; i < jobs->size(); ++i) {
        status.show_processing(ascii_upper((*jobs)[i].source));
        if (!walk.process(i, std::move((*jobs)[i]), ahead)) {
            return walk.out_of_date();
        }
    }
    if (walk.flush()) {
        status.show_final_count(count.total());
    }
    return walk.out_of_date();
}

}  // namespace kova
