#include "walk/decision.h"

#include <cerrno>
#include <optional>

namespace kova {

source_plan plan_source(const source_job& job, const platform::read_result& content, bool changed,
                        std::optional<bool> backup_holds_content, bool keep_backup,
                        const platform::file_system& files) {
    source_plan plan;
    const auto fail_before_backup = [&](failure failed) {
        plan.failed = std::move(failed);
        return plan;
    };
    if (!job.backup) {
        return fail_before_backup(failure{failure_kind::cannot_create_backup, job.source, 0,
                                          "no \".c\" in the file name to name a backup by"});
    }
    if (!content.bytes) {
        return fail_before_backup(
            failure{failure_kind::cannot_create_backup, job.source, content.error});
    }
    plan.changed = changed;
    // Each file's permission bits are looked at once, the source's only where they matter.
    const auto backup_mode = files.permission_bits(job.backup_path);
    const bool backup_writable = !backup_mode || (*backup_mode & 0222) != 0;
    std::optional<std::optional<unsigned>> source_mode;
    const auto source_bits = [&] {
        if (!source_mode) {
            source_mode = files.permission_bits(job.source_path);
        }
        return *source_mode;
    };
    const auto source_read_only = [&] {
        const auto bits = source_bits();
        return bits && (*bits & 0222) == 0;
    };
    if (keep_backup) {
        // A backup that already holds these bytes with the source's permission bits is the
        // backup this run would make.
        const bool equal_backup =
            backup_mode && backup_mode == source_bits() &&
            (backup_holds_content ? *backup_holds_content
                                  : files.read_file(job.backup_path) == content.bytes);
        if (!equal_backup) {
            if (!backup_writable) {
                return fail_before_backup(
                    failure{failure_kind::cannot_create_backup, *job.backup, EACCES});
            }
            // A source that is replaced leaves its old file behind: that file is the backup.
            plan.backup = plan.changed && !source_read_only() ? source_plan::backup_step::keep_old
                                                              : source_plan::backup_step::copy;
        }
    } else if (plan.changed || backup_mode) {
        // A source that stays as it is needs no temporary backup; what making and removing one
        // would leave is what is left: no file of the backup's name.
        if (!backup_writable) {
            return fail_before_backup(
                failure{failure_kind::cannot_create_backup, *job.backup, EACCES});
        }
        plan.backup =
            plan.changed ? source_plan::backup_step::link : source_plan::backup_step::remove_stale;
    }
    if (plan.changed && source_read_only()) {
        plan.failed = failure{failure_kind::cannot_create_output, job.source, EACCES};
        plan.failed_after_backup = true;
    }
    return plan;
}

}  // namespace kova
