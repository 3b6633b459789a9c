// What becomes of one source, decided from what can be known before anything is written. A run
// carries the decision out; a check reports it. Both decide by this one function.
#pragma once

#include <optional>
#include <string_view>

#include "common/failure.h"
#include "platform/file_system.h"
#include "walk/jobs.h"

namespace kova {

struct source_plan {
    enum class backup_step {
        none,      // an equal backup is there already, or none is wanted (-B)
        copy,      // a kept backup: the old bytes, with the source's permission bits
        keep_old,  // a kept backup for a source that is replaced: the old file itself
    };
    backup_step backup = backup_step::none;
    bool changed = false;  // the annotated bytes differ from the source's
    // A failure the run will meet: before the backup step (nothing is done) or, for a source
    // that must change but may not be written, after it.
    std::optional<failure> failed;
    bool failed_after_backup = false;
};

// Whether the file at `backup_path` holds exactly `content`.
bool backup_holds(const platform::file_system& files, const std::string& backup_path,
                  std::string_view content);

// `content` is what reading the source gave, `changed` whether its annotated bytes differ,
// `backup_holds_content` whether the backup holds those bytes already (read here when not
// known).
source_plan plan_source(const source_job& job, const platform::read_result& content, bool changed,
                        std::optional<bool> backup_holds_content, bool keep_backup,
                        const platform::file_system& files);

}  // namespace kova
