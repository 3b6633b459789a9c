#include "walk/walk.h"

#include <cerrno>
#include <set>
#include <utility>
#include <variant>

#include "common/text.h"
#include "platform/dos_path.h"
#include "walk/backup.h"
#include "walk/decision.h"
#include "walk/jobs.h"
#include "walk/prefetch.h"

namespace kova {

void annotation_count::add(const std::vector<int>& annotations) {
    for (const int slot : annotations) {
        ++total_;
        status_.show_comments(total_);
        status_.show_last_string_file(slots_[slot].name);
    }
}

namespace {
// Sources are processed in batches made durable together: each source's backup and new
// content are staged, and only a commit moves them into place (the backup first). Nothing a
// user sees changes before the commit, and after it everything has.
constexpr std::size_t batch_files = 128;
constexpr std::size_t batch_bytes = std::size_t{64} << 20;

// A failure of a source, and whether the restore rule applies to it.
struct source_failure {
    failure failed;
    bool restore = false;
};

class listfile_walk {
public:
    listfile_walk(bool keep_backup, platform::file_system& files, const source_annotator& annotator,
                  annotation_count& count, panel& status)
        : keep_backup_(keep_backup),
          files_(files),
          annotator_(annotator),
          count_(count),
          status_(status) {}

    // Processes the source at `index`; false when the walk ends here (the failure was shown).
    bool process(std::size_t index, source_job job, source_prefetch& ahead) {
        if (names_touched(job)) {
            job = job_for(files_, std::move(job.source));  // resolved against what is there now
        }
        // A source named twice, or two sources with one backup name, see each other's results.
        if ((targets_.count(job.source_path) != 0 || targets_.count(job.backup_path) != 0) &&
            !flush()) {
            return false;  // the walk ends with the earlier failure
        }
        read_source source = ahead.take(index, job);
        const std::string_view old_bytes =
            source.content.bytes ? std::string_view(*source.content.bytes) : std::string_view{};
        // The new content: the annotated bytes, or for a large source its temporary file, which
        // the engine writes as it goes.
        streamed_content streamed;
        if (source.annotation_deferred) {
            streamed = annotate_into_stream(job, old_bytes, source.annotated);
        }
        const bool changed = source.annotation_deferred ? streamed.changed : source.changed;
        const source_plan plan = plan_source(job, source.content, changed,
                                             source.backup_holds_content, keep_backup_, files_);
        if (auto failed = carry_out(job, plan, old_bytes, source.annotated.bytes, streamed)) {
            if (flush()) {  // the sources before it go into place first
                report(*failed, job);
            }
            return false;
        }
        count_.add(source.annotated.annotations);
        if (batch_.size() >= batch_files || staged_bytes_ >= batch_bytes) {
            return flush();
        }
        return true;
    }

    // Puts every staged change in place; false when that failed (the failure was shown).
    bool flush() {
        std::size_t in_place = 0;
        const auto committed = files_.commit_staged(in_place);
        std::vector<pending_source> batch;
        batch.swap(batch_);
        targets_.clear();
        staged_bytes_ = 0;
        const pending_source* failed = nullptr;
        std::vector<std::string> temporary_backups;
        for (const auto& item : batch) {
            if (!item.complete) {
                continue;  // the failure that ends the walk: it is reported by the caller
            }
            const bool done = committed.ok() || item.staged_after <= in_place;
            if (!done && failed == nullptr) {
                failed = &item;  // its restore rule decides about its backup
                continue;
            }
            if (item.linked_backup && !keep_backup_) {
                temporary_backups.push_back(item.job.backup_path);
                touch(item.job.backup_path);
            }
        }
        files_.remove_files_later(std::move(temporary_backups));
        if (failed != nullptr) {
            report({failure{failure_kind::cannot_write_output, failed->job.source, committed.error},
                    true},
                   failed->job);
            return false;
        }
        return true;
    }

private:
    struct streamed_content {
        bool changed = false;
        std::unique_ptr<platform::content_stream> stream;  // where the new content went
        platform::write_result written;                    // how writing it went
        std::size_t size = 0;
    };

    // Annotates a large source into a temporary file beside it. Nothing is written while the
    // annotated bytes equal the old ones; at the first difference the temporary file is made,
    // with the equal part first.
    streamed_content annotate_into_stream(const source_job& job, std::string_view old_bytes,
                                          annotation_result& result) {
        streamed_content out;
        bool differs = false;
        const auto open = [&] {
            out.stream = files_.open_replacement(job.source_path, out.written);
        };
        const auto write = [&](std::string_view bytes) {
            if (out.stream && out.written.ok()) {
                out.written = out.stream->write(bytes);
            }
        };
        const output_sink sink = [&](std::string_view piece) {
            if (!differs) {
                if (out.size + piece.size() <= old_bytes.size() &&
                    old_bytes.compare(out.size, piece.size(), piece) == 0) {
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
        result = annotator_.annotate(old_bytes, &sink);
        out.changed = differs || out.size != old_bytes.size();
        if (out.changed && !differs) {  // the old bytes with their end cut off
            open();
            write(old_bytes.substr(0, out.size));
        }
        return out;
    }

    struct pending_source {
        source_job job;
        bool linked_backup;        // a temporary backup, removed once the source is in place
        std::size_t staged_after;  // the staged changes up to and with this source's
        bool complete;             // the source is staged (or needs no change)
    };

    // Whether the walk created or removed a file that one of the job's names may now resolve to.
    bool names_touched(const source_job& job) const {
        return touched_.count(platform::folded(platform::after_last_separator(job.source))) != 0 ||
               (job.backup && touched_.count(platform::folded(*job.backup)) != 0);
    }
    void touch(const std::string& path) {
        touched_.insert(platform::folded(platform::after_last_separator(path)));
    }
    void remove(const std::string& path) {
        files_.remove_file(path);
        touch(path);
    }

    std::optional<failure> back_up(const source_job& job, const source_plan& plan,
                                   std::string_view content) {
        platform::write_result backed_up;
        switch (plan.backup) {
            case source_plan::backup_step::none:
                return std::nullopt;
            case source_plan::backup_step::keep_old:
                backed_up = files_.stage_link(job.source_path, job.backup_path);
                if (backed_up.ok()) {
                    break;
                }
                [[fallthrough]];  // the old file is shared, or no hard links: a copy then
            case source_plan::backup_step::copy:
                backed_up = files_.stage_replacement(job.backup_path, content, job.source_path);
                staged_bytes_ += content.size();
                break;
            case source_plan::backup_step::link:
                backed_up = files_.link_file(job.source_path, job.backup_path);
                break;
            case source_plan::backup_step::remove_stale:
                if (!files_.remove_file(job.backup_path)) {
                    backed_up = {platform::write_status::cannot_create, errno};
                }
                break;
        }
        touch(job.backup_path);
        if (!backed_up.ok()) {
            return failure{failure_kind::cannot_create_backup, *job.backup, backed_up.error};
        }
        return std::nullopt;
    }

    // Stages what the plan says; the failure met, if any.
    std::optional<source_failure> carry_out(const source_job& job, const source_plan& plan,
                                            std::string_view content, const std::string& annotated,
                                            streamed_content& streamed) {
        if (plan.failed && !plan.failed_after_backup) {
            return source_failure{*plan.failed, false};  // nothing done: nothing to restore
        }
        if (auto failed = back_up(job, plan, content)) {
            return source_failure{std::move(*failed), false};
        }
        const bool linked = plan.backup == source_plan::backup_step::link;
        // Until the source is staged the item stands for a failure: its backup goes into place,
        // and the restore rule decides what becomes of it.
        pending_source item{job, linked, files_.staged_count(), false};
        if (plan.failed) {
            batch_.push_back(std::move(item));
            return source_failure{*plan.failed, true};
        }
        if (plan.changed) {
            const auto written = stage_new_content(job, annotated, streamed);
            if (!written.ok()) {
                batch_.push_back(std::move(item));
                const bool refused = written.status == platform::write_status::cannot_create;
                return source_failure{failure{refused ? failure_kind::cannot_create_output
                                                      : failure_kind::cannot_write_output,
                                              job.source, written.error},
                                      true};
            }
            staged_bytes_ += streamed.size != 0 ? streamed.size : annotated.size();
        }
        item.staged_after = files_.staged_count();
        item.complete = true;
        targets_.insert(job.source_path);
        targets_.insert(job.backup_path);
        batch_.push_back(std::move(item));
        return std::nullopt;
    }

    // A large source's content is in its stream already (or failed to get there); any other
    // is staged from the annotated bytes.
    platform::write_result stage_new_content(const source_job& job, const std::string& annotated,
                                             streamed_content& streamed) {
        if (!streamed.written.ok()) {
            return streamed.written;
        }
        if (streamed.stream) {
            return files_.stage_stream(std::move(streamed.stream));
        }
        return files_.stage_replacement(job.source_path, annotated, {});
    }

    // Without kept backups a source that could not be processed is put back from its backup,
    // which is then removed; when that fails the backup stays for the user.
    void report(const source_failure& failed, const source_job& job) {
        status_.show(failed.failed);
        if (!failed.restore || keep_backup_) {
            return;
        }
        if (auto warning = restore_backup(files_, job)) {
            status_.show(*warning);
            return;
        }
        remove(job.backup_path);
    }

    bool keep_backup_;
    platform::file_system& files_;
    const source_annotator& annotator_;
    annotation_count& count_;
    panel& status_;
    std::vector<pending_source> batch_;
    std::set<std::string> targets_;
    std::set<std::string> touched_;  // folded file names the walk created or removed
    std::size_t staged_bytes_ = 0;
};
}  // namespace

std::optional<std::vector<source_job>> listfile_jobs_shown(const platform::file_system& files,
                                                           const std::string& listfile_name,
                                                           panel& status) {
    auto listed = listfile_jobs(files, listfile_name);
    if (const auto* failed = std::get_if<failure>(&listed)) {
        status.show(*failed);
        return std::nullopt;
    }
    return std::get<std::vector<source_job>>(std::move(listed));
}

void run_listfile(const run_settings& settings, platform::file_system& files,
                  const source_annotator& annotator, const slot_table& slots, panel& status) {
    auto jobs = listfile_jobs_shown(files, settings.listfile_name, status);
    if (!jobs) {
        return;
    }
    source_prefetch ahead(files, annotator, *jobs, {settings.flags.backup, true});
    annotation_count count(slots, status);
    listfile_walk walk(settings.flags.backup, files, annotator, count, status);
    for (std::size_t i = 0; i < jobs->size(); ++i) {
        status.show_processing(ascii_upper((*jobs)[i].source));
        if (!walk.process(i, std::move((*jobs)[i]), ahead)) {
            return;
        }
    }
    if (walk.flush()) {
        status.show_final_count(count.total());
    }
}

}  // namespace kova
