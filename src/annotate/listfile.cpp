#include "annotate/listfile.h"

#include <cerrno>
#include <set>
#include <vector>

#include "annotate/backup.h"
#include "annotate/prefetch.h"
#include "common/dos_text.h"
#include "common/text.h"
#include "platform/dos_path.h"

namespace kova {

namespace {
constexpr std::string_view no_backup_message = "Cannot create backup file!";
constexpr std::string_view no_output_message = "Cannot create output file!";
constexpr std::string_view write_failed_message = "Cannot write output file!";

failure backup_failure(const source_job& job, const platform::write_result& written) {
    return {no_backup_message, job.backup, written.error, {}};
}

// Sources are processed in batches so that one sync makes a whole batch durable: each source's
// backup and new content are staged, and only a commit moves them into place (the backup
// first). Nothing a user sees changes before the commit, and after it everything has.
constexpr std::size_t batch_files = 128;
constexpr std::size_t batch_bytes = std::size_t{64} << 20;

class listfile_walk {
public:
    listfile_walk(bool keep_backup, platform::file_system& files, source_annotator& annotator,
                  panel& status)
        : keep_backup_(keep_backup), files_(files), annotator_(annotator), status_(status) {}

    // Processes one source; false when the walk ends here (the failure was shown).
    bool process(const source_job& job, std::optional<prefetched_source> ahead) {
        // A source named twice, or two sources with one backup name, see each other's results.
        if ((targets_.count(job.source_path) != 0 || targets_.count(job.backup_path) != 0) &&
            !flush()) {
            return false;  // the walk ends with the earlier failure
        }
        if (ahead && ahead->path != job.source_path) {
            ahead.reset();  // read under another name than the walk's: not the walk's result
        }
        const platform::read_result content =
            ahead ? std::move(ahead->content)
                  : (job.backup.empty() ? platform::read_result{}
                                        : files_.read_bytes(job.source_path));
        std::string annotated;
        std::vector<int> annotations;
        if (ahead) {
            annotated = std::move(ahead->annotated);
            annotations = std::move(ahead->annotations);
        } else if (content.bytes) {
            annotated = annotator_.annotate_quietly(*content.bytes);
            annotations = annotator_.take_unpublished();
        }
        const source_plan plan = plan_source(job, content, annotated, keep_backup_, files_);
        const std::string_view old_bytes =
            content.bytes ? std::string_view(*content.bytes) : std::string_view{};
        if (const auto failed = carry_out(job, plan, old_bytes, annotated)) {
            return end_with(*failed);
        }
        annotator_.publish(annotations);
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
                files_.remove_file(item.job.backup_path);
            }
        }
        if (failed != nullptr) {
            report({write_failed_message, failed->job.source, committed.error, {}}, failed->job);
            return false;
        }
        return true;
    }

private:
    struct pending_source {
        source_job job;
        bool linked_backup;        // a temporary backup, removed once the source is in place
        std::size_t staged_after;  // the staged changes up to and with this source's
        bool complete;             // the source is staged (or needs no change)
    };

    // A failure of the current source: the sources before it go into place first (with this
    // source's backup, where one was made), then it is reported.
    bool end_with(const std::pair<failure, source_job>& failed) {
        if (flush()) {
            report(failed.first, failed.second);
        }
        return false;
    }

    // Stages what the plan says; the failure met, if any.
    std::optional<std::pair<failure, source_job>> carry_out(const source_job& job,
                                                            const source_plan& plan,
                                                            std::string_view content,
                                                            const std::string& annotated) {
        if (plan.failed && !plan.failed_after_backup) {
            return std::pair{*plan.failed, source_job{}};  // nothing to restore
        }
        platform::write_result backed_up;
        switch (plan.backup) {
            case source_plan::backup_step::none:
                break;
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
        if (!backed_up.ok()) {
            return std::pair{backup_failure(job, backed_up), source_job{}};
        }
        const bool linked = plan.backup == source_plan::backup_step::link;
        // Until the source is staged the item stands for a failure: its backup goes into place,
        // and the restore rule decides what becomes of it.
        pending_source item{job, linked, files_.staged_count(), false};
        if (plan.failed) {
            batch_.push_back(std::move(item));
            return std::pair{*plan.failed, job};
        }
        if (plan.changed) {
            const auto written = files_.stage_replacement(job.source_path, annotated, {});
            if (!written.ok()) {
                batch_.push_back(std::move(item));
                const bool refused = written.status == platform::write_status::cannot_create;
                return std::pair{failure{refused ? no_output_message : write_failed_message,
                                         job.source,
                                         written.error,
                                         {}},
                                 job};
            }
            staged_bytes_ += annotated.size();
        }
        item.staged_after = files_.staged_count();
        item.complete = true;
        targets_.insert(job.source_path);
        targets_.insert(job.backup_path);
        batch_.push_back(std::move(item));
        return std::nullopt;
    }

    // Without kept backups a source that could not be processed is put back from its backup,
    // which is then removed; when that fails the backup stays for the user.
    void apply_restore_rule(const source_job& job) {
        if (keep_backup_ || job.source.empty()) {
            return;
        }
        if (restore_backup(files_, job.source) != 0) {
            status_.show_warning("Could not restore backup file!");
            return;
        }
        files_.remove_file(job.backup_path);
    }

    // `job` is the source whose restore rule applies, or an empty job.
    void report(const failure& failed, const source_job& job) {
        status_.show_failure(failed);
        apply_restore_rule(job);
    }

    bool keep_backup_;
    platform::file_system& files_;
    source_annotator& annotator_;
    panel& status_;
    std::vector<pending_source> batch_;
    std::set<std::string> targets_;
    std::size_t staged_bytes_ = 0;
};
}  // namespace

source_plan plan_source(const source_job& job, const platform::read_result& content,
                        std::string_view annotated, bool keep_backup,
                        const platform::file_system& files) {
    source_plan plan;
    const auto fail_before_backup = [&](failure failed) {
        plan.failed = std::move(failed);
        return plan;
    };
    if (job.backup.empty()) {
        return fail_before_backup(
            {no_backup_message, job.source, 0, "no \".c\" in the file name to name a backup by"});
    }
    if (!content.bytes) {
        return fail_before_backup({no_backup_message, job.source, content.error, {}});
    }
    plan.changed = annotated != *content.bytes;
    const auto backup_mode = files.permission_bits(job.backup_path);
    const bool backup_writable = !backup_mode || !files.is_read_only(job.backup_path);
    if (keep_backup) {
        // A backup that already holds these bytes with the source's permission bits is the
        // backup this run would make.
        const bool equal_backup = backup_mode &&
                                  backup_mode == files.permission_bits(job.source_path) &&
                                  files.read_file(job.backup_path) == content.bytes;
        if (!equal_backup) {
            if (!backup_writable) {
                return fail_before_backup({no_backup_message, job.backup, EACCES, {}});
            }
            plan.backup = source_plan::backup_step::copy;
        }
    } else if (plan.changed || backup_mode) {
        // A source that stays as it is needs no temporary backup; what making and removing one
        // would leave is what is left: no file of the backup's name.
        if (!backup_writable) {
            return fail_before_backup({no_backup_message, job.backup, EACCES, {}});
        }
        plan.backup =
            plan.changed ? source_plan::backup_step::link : source_plan::backup_step::remove_stale;
    }
    if (plan.changed && files.is_read_only(job.source_path)) {
        plan.failed = failure{no_output_message, job.source, EACCES, {}};
        plan.failed_after_backup = true;
    }
    return plan;
}

std::string source_name_of(std::string_view word) {
    // An object name: DOS's "MAIN.obj", or the "main.o" of a Unix make.
    auto object = word.find(".obj");
    if (object == std::string_view::npos && word.ends_with(".o")) {
        object = word.size() - 2;
    }
    if (object == std::string_view::npos) {
        return std::string(word);
    }
    std::string source(platform::after_last_separator(word.substr(0, object)));
    source += ".c";
    return source;
}

source_job job_for(const platform::file_system& files, const std::string& source) {
    source_job job{source, backup_name_of(source), {}, {}};
    if (!job.backup.empty()) {
        job.source_path = platform::resolve_dos_path(files, job.source);
        job.backup_path = platform::resolve_dos_path(files, job.backup);
    }
    return job;
}

std::optional<std::vector<std::string>> listfile_sources(const run_settings& settings,
                                                         const platform::file_system& files,
                                                         panel& status) {
    const auto listfile =
        files.read_bytes(platform::resolve_dos_path(files, settings.listfile_name));
    if (!listfile.bytes) {
        status.show_failure(
            {"Cannot access make listfile!", settings.listfile_name, listfile.error, {}});
        return std::nullopt;
    }
    std::vector<std::string> sources;
    text_reader words(decode_dos_text(*listfile.bytes));
    while (const auto word = words.read_word()) {
        sources.push_back(source_name_of(*word));
    }
    return sources;
}

void process_listfile(const run_settings& settings, platform::file_system& files,
                      source_annotator& annotator, const slot_table& slots, string_store& store,
                      panel& status) {
    const auto sources = listfile_sources(settings, files, status);
    bool complete = sources.has_value();
    if (complete) {
        // Read-ahead needs the names before the walk; a name that resolves otherwise by the
        // walk's turn (the walk created a file of that name) is read again by the walk.
        std::vector<std::string> paths;
        for (const auto& source : *sources) {
            paths.push_back(job_for(files, source).source_path);
        }
        source_prefetch ahead(files, settings.flags, slots, store, status, std::move(paths));
        listfile_walk walk(settings.flags.backup, files, annotator, status);
        for (std::size_t i = 0; complete && i < sources->size(); ++i) {
            status.show_processing(ascii_upper((*sources)[i]));
            complete = walk.process(job_for(files, (*sources)[i]), ahead.take(i));
        }
        complete = complete && walk.flush();
    }
    store.close_string_files();
    if (complete) {
        status.show_final_count(annotator.comment_count());
    }
}

}  // namespace kova
