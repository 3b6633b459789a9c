#include "annotate/listfile.h"

#include "annotate/backup.h"
#include "common/dos_text.h"
#include "common/text.h"
#include "platform/dos_path.h"

namespace kova {

namespace {
// What processing one source came to; every outcome but `done` ends the walk.
enum class source_outcome { done, no_backup, no_output, write_failed };

source_outcome process_source(const std::string& source, bool keep_backup,
                              platform::file_system& files, source_annotator& annotator) {
    if (backup_name_of(source).empty()) {
        return source_outcome::no_backup;
    }
    const std::string source_path = platform::resolve_dos_path(files, source);
    const auto content = files.read_file(source_path);
    if (!content) {
        return source_outcome::no_backup;
    }
    const std::string backup = make_backup(files, source, *content);
    if (backup.empty()) {
        return source_outcome::no_backup;
    }
    // The source is checked before anything is compared: a read-only source always stops the
    // walk, whether or not its annotations are up to date.
    if (files.is_read_only(source_path)) {
        return source_outcome::no_output;
    }
    const std::string annotated = annotator.annotate_source(*content);
    if (annotated != *content) {
        switch (files.replace_file(source_path, annotated)) {
            case platform::write_status::written:
                break;
            case platform::write_status::cannot_create:
                return source_outcome::no_output;
            case platform::write_status::write_failed:
                return source_outcome::write_failed;
        }
    }
    if (!keep_backup) {
        files.remove_file(platform::resolve_dos_path(files, backup));
    }
    return source_outcome::done;
}

// Without kept backups a source that could not be processed is put back from its backup, which
// is then removed; when that fails the backup stays for the user.
void apply_restore_rule(const std::string& source, bool keep_backup, platform::file_system& files,
                        panel& status) {
    if (keep_backup) {
        return;
    }
    if (restore_backup(files, source) != 0) {
        status.show_warning("Could not restore backup file!");
        return;
    }
    files.remove_file(platform::resolve_dos_path(files, backup_name_of(source)));
}

// Shows what ended the walk; false when the walk goes on.
bool report(source_outcome outcome, const std::string& source, bool keep_backup,
            platform::file_system& files, panel& status) {
    switch (outcome) {
        case source_outcome::done:
            return false;
        case source_outcome::no_backup:
            status.show_error("Cannot create backup file!");
            return true;
        case source_outcome::no_output:
            status.show_error("Cannot create output file!");
            break;
        case source_outcome::write_failed:
            status.show_error("Cannot write output file!");
            break;
    }
    apply_restore_rule(source, keep_backup, files, status);
    return true;
}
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

void process_listfile(const run_settings& settings, platform::file_system& files,
                      source_annotator& annotator, string_store& store, panel& status) {
    const auto listfile =
        files.read_file(platform::resolve_dos_path(files, settings.listfile_name));
    if (!listfile) {
        status.show_error("Cannot access make listfile!");
        store.close_string_files();
        return;
    }
    const bool keep_backup = settings.flags.backup;
    text_reader words(decode_dos_text(*listfile));
    while (const auto word = words.read_word()) {
        const std::string source = source_name_of(*word);
        status.show_processing(ascii_upper(source));
        const auto outcome = process_source(source, keep_backup, files, annotator);
        if (report(outcome, source, keep_backup, files, status)) {
            store.close_string_files();
            return;
        }
    }
    store.close_string_files();
    status.show_final_count(annotator.comment_count());
}

}  // namespace kova
