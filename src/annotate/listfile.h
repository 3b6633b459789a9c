// The listfile walk: each word of make's listfile names an object file whose C source is
// backed up and annotated in place. The first source that fails ends the walk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/annotator.h"
#include "catalogue/string_store.h"
#include "common/failure.h"
#include "common/settings.h"
#include "console/panel.h"
#include "platform/file_system.h"

namespace kova {

// The source a listfile word names: a word holding ".obj" (exact case) is cut at its first
// ".obj", one ending in ".o" at that ".o"; either gets ".c" and keeps only the part after its
// last directory separator (C:\PROJ\OBJ\MAIN.obj and obj/main.o name MAIN.c and main.c).
// Any other word is the source's name as it stands.
std::string source_name_of(std::string_view word);

// One source of the walk, with its backup, named as written and resolved to native paths once.
struct source_job {
    std::string source;       // as derived from the listfile word
    std::string backup;       // the backup's name; empty when the source has none
    std::string source_path;  // native paths
    std::string backup_path;
};
source_job job_for(const platform::file_system& files, const std::string& source);

// The sources the listfile's words name, in order; nothing (after showing the error) when the
// listfile cannot be read. Each is made a job when the walk reaches it, so that its names are
// resolved against the files as they are then.
std::optional<std::vector<std::string>> listfile_sources(const run_settings& settings,
                                                         const platform::file_system& files,
                                                         panel& status);

// What becomes of one source, decided from what can be known before anything is written. A
// run carries it out; a check reports it. Both decide by this one function.
struct source_plan {
    enum class backup_step {
        none,          // an equal backup is there already, or none is wanted
        copy,          // a kept backup: the old bytes, with the source's permission bits
        link,          // a temporary backup for a source that changes
        remove_stale,  // -B and nothing to change: an older file of the backup's name goes
    };
    backup_step backup = backup_step::none;
    bool changed = false;  // the annotated bytes differ from the source's
    // A failure the run will meet: before the backup step (nothing is done) or, for a source
    // that must change but may not be written, after it.
    std::optional<failure> failed;
    bool failed_after_backup = false;
};

source_plan plan_source(const source_job& job, const platform::read_result& content,
                        std::string_view annotated, bool keep_backup,
                        const platform::file_system& files);

void process_listfile(const run_settings& settings, platform::file_system& files,
                      source_annotator& annotator, const slot_table& slots, string_store& store,
                      panel& status);

}  // namespace kova
