#include "annotate/listfile.h"

#include <set>
#include <vector>

#include "annotate/backup.h"
#include "annotate/prefetch.h"
#include "common/dos_text.h"
#include "common/text.h"
#include "platform/dos_path.h"

namespace kova {

namespace {
// What processing one source came to; every outcome but `done` ends the walk.
enum class source_outcome { done, no_backup, no_output, write_failed, shown };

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
    bool process(const std::string& source, std::optional<prefetched_source> ahead) {
        const auto outcome = prepare(source, std::move(ahead));
        if (outcome == source_outcome::done) {
            return true;
        }
        if (outcome == source_outcome::shown) {
            return false;
        }
        // The sources before this one are complete: they go into place first, with this
        // source's backup where one was made.
        if (!flush()) {
            return false;
        }
        report(outcome, source);
        return false;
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
            const bool done =
                committed == platform::write_status::written || item.staged_after <= in_place;
            if (!done && failed == nullptr) {
                failed = &item;  // its restore rule decides about its backup
                continue;
            }
            if (item.linked_backup && !keep_backup_) {
                files_.remove_file(item.backup_path);
            }
        }
        if (failed != nullptr) {
            report(source_outcome::write_failed, failed->source);
            return false;
        }
        return true;
    }

private:
    struct pending_source {
        std::string source;
        std::string backup_path;
        bool linked_backup;        // a temporary backup, removed once the source is in place
        std::size_t staged_after;  // the staged changes up to and with this source's
        bool complete;             // the source is staged (or needs no change)
    };

    source_outcome prepare(const std::string& source, std::optional<prefetched_source> ahead) {
        const std::string backup = backup_name_of(source);
        if (backup.empty()) {
            return source_outcome::no_backup;
        }
        const std::string source_path = platform::resolve_dos_path(files_, source);
        const std::string backup_path = platform::resolve_dos_path(files_, backup);
        // A source named twice, or two sources with one backup name, see each other's results.
        if ((targets_.count(source_path) != 0 || targets_.count(backup_path) != 0) && !flush()) {
            return source_outcome::shown;  // the walk ends with the earlier failure
        }
        if (ahead && ahead->path != source_path) {
            ahead.reset();  // read under another name than the walk's: not the walk's result
        }
        const auto content = ahead ? std::move(ahead->content) : files_.read_file(source_path);
        if (!content) {
            return source_outcome::no_backup;
        }
        // A read-only source stops the walk whether or not its annotations are up to date, and
        // its backup stays: it gets a copy of its own.
        const bool read_only = files_.is_read_only(source_path);
        if (read_only) {
            if (files_.stage_replacement(backup_path, *content) !=
                platform::write_status::written) {
                return source_outcome::no_backup;
            }
            batch_.push_back({source, backup_path, false, files_.staged_count(), false});
            return source_outcome::no_output;
        }
        // A kept backup is made first. Without kept backups the source is annotated first: a
        // temporary backup is made only when the source is to change, as a hard link.
        if (keep_backup_ &&
            files_.stage_replacement(backup_path, *content) != platform::write_status::written) {
            return source_outcome::no_backup;
        }
        const std::string annotated =
            ahead ? std::move(ahead->annotated) : annotator_.annotate_quietly(*content);
        const std::vector<int> annotations =
            ahead ? std::move(ahead->annotations) : annotator_.take_unpublished();
        const bool changed = annotated != *content;
        const bool link_backup = !keep_backup_ && changed;
        if (link_backup &&
            files_.link_file(source_path, backup_path) != platform::write_status::written) {
            return source_outcome::no_backup;
        }
        // A source that stays as it is needs no temporary backup; what making and removing one
        // would leave is what is left: no file of the backup's name, unless it may not be written.
        if (!keep_backup_ && !changed && files_.exists(backup_path)) {
            if (files_.is_read_only(backup_path) || !files_.remove_file(backup_path)) {
                return source_outcome::no_backup;
            }
        }
        annotator_.publish(annotations);
        // Until the source is staged the item stands for a failure: its backup goes into place,
        // and the restore rule decides what becomes of it.
        pending_source item{source, backup_path, link_backup, files_.staged_count(), false};
        if (changed) {
            switch (files_.stage_replacement(source_path, annotated)) {
                case platform::write_status::written:
                    break;
                case platform::write_status::cannot_create:
                    batch_.push_back(std::move(item));
                    return source_outcome::no_output;
                case platform::write_status::write_failed:
                    batch_.push_back(std::move(item));
                    return source_outcome::write_failed;
            }
            staged_bytes_ += annotated.size();
        }
        item.staged_after = files_.staged_count();
        item.complete = true;
        staged_bytes_ += keep_backup_ ? content->size() : 0;
        targets_.insert(source_path);
        targets_.insert(backup_path);
        batch_.push_back(std::move(item));
        if (batch_.size() >= batch_files || staged_bytes_ >= batch_bytes) {
            return flush() ? source_outcome::done : source_outcome::shown;
        }
        return source_outcome::done;
    }

    // Without kept backups a source that could not be processed is put back from its backup,
    // which is then removed; when that fails the backup stays for the user.
    void apply_restore_rule(const std::string& source) {
        if (keep_backup_) {
            return;
        }
        if (restore_backup(files_, source) != 0) {
            status_.show_warning("Could not restore backup file!");
            return;
        }
        files_.remove_file(platform::resolve_dos_path(files_, backup_name_of(source)));
    }

    void report(source_outcome outcome, const std::string& source) {
        switch (outcome) {
            case source_outcome::done:
            case source_outcome::shown:
                return;
            case source_outcome::no_backup:
                status_.show_error("Cannot create backup file!");
                return;
            case source_outcome::no_output:
                status_.show_error("Cannot create output file!");
                break;
            case source_outcome::write_failed:
                status_.show_error("Cannot write output file!");
                break;
        }
        apply_restore_rule(source);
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

std::string source_name_of(std::string_view word) {
    const auto object = word.find(".obj");
    if (object == std::string_view::npos) {
        return std::string(word);
    }
    std::string source(platform::after_last_separator(word.substr(0, object)));
    source += ".c";
    return source;
}

std::optional<std::vector<std::string>> listfile_sources(const run_settings& settings,
                                                         const platform::file_system& files,
                                                         panel& status) {
    const auto listfile =
        files.read_file(platform::resolve_dos_path(files, settings.listfile_name));
    if (!listfile) {
        status.show_error("Cannot access make listfile!");
        return std::nullopt;
    }
    std::vector<std::string> sources;
    text_reader words(decode_dos_text(*listfile));
    while (const auto word = words.read_word()) {
        sources.push_back(source_name_of(*word));
    }
    return sources;
}

bool for_each_source(const run_settings& settings, const platform::file_system& files,
                     panel& status, const std::function<bool(const std::string&)>& each) {
    const auto sources = listfile_sources(settings, files, status);
    if (!sources) {
        return false;
    }
    for (const auto& source : *sources) {
        status.show_processing(ascii_upper(source));
        if (!each(source)) {
            return false;
        }
    }
    return true;
}

void process_listfile(const run_settings& settings, platform::file_system& files,
                      source_annotator& annotator, const slot_table& slots, string_store& store,
                      panel& status) {
    const auto sources = listfile_sources(settings, files, status);
    bool complete = sources.has_value();
    if (complete) {
        std::vector<std::string> paths;
        for (const auto& source : *sources) {
            paths.push_back(backup_name_of(source).empty()
                                ? std::string{}
                                : platform::resolve_dos_path(files, source));
        }
        source_prefetch ahead(files, settings.flags, slots, store, status, std::move(paths));
        listfile_walk walk(settings.flags.backup, files, annotator, status);
        for (std::size_t i = 0; complete && i < sources->size(); ++i) {
            status.show_processing(ascii_upper((*sources)[i]));
            complete = walk.process((*sources)[i], ahead.take(i));
        }
        complete = complete && walk.flush();
    }
    store.close_string_files();
    if (complete) {
        status.show_final_count(annotator.comment_count());
    }
}

}  // namespace kova
