#include "walk/decision.h"

#include <cerrno>
#include <optional>

namespace kova {

bool backup_holds(const platform::file_system& files, const std::string& backup_path,
                  std::string_view content) {
    return files.holds_bytes(backup_path, content);
}

source_plan plan_source(const source_job& job, const platform::read_result& content, bool changed,
                        std::optional<bool> backup_holds_content, bool keep_backup,
                        const platform::file_system& files) {
    source_plan plan;
    const auto fail_before_backup = [&](failure failed) {
        plan.failed = std::move(failed);
        return plan;
    };
    if (job.name_too_long) {
        return fail_before_backup(
            failure{failure_kind::cannot_create_backup, job.source_shown, ENAMETOOLONG});
    }
    if (!job.backup) {
        return fail_before_backup(failure{failure_kind::cannot_create_backup, job.source_shown, 0,
                                          "no \".c\" in the file name to name a backup by"});
    }
    if (!content.bytes) {
        return fail_before_backup(
            failure{failure_kind::cannot_create_backup, job.source_shown, content.error});
    }
    plan.changed = changed;
    // Each file's permission bits are looked at once, the source's only where they matter.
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
        // The backup's name is replaced as a name: a symbolic link there is replaced, never
        // followed; a read-only file or anything but a file there is refused.
        const auto backup = files.entry_at(job.backup_path);
        using kind = platform::directory_entry::kind;
        // A file that already holds these bytes with the source's permission bits is the
        // backup this run would make.
        const bool equal_backup =
            backup && backup->type == kind::regular && backup->permission_bits == source_bits() &&
            (backup_holds_content ? *backup_holds_content
                                  : backup_holds(files, job.backup_path, *content.bytes));
        if (!equal_backup) {
            if (backup &&
                (backup->type == kind::other ||
                 (backup->type == kind::regular && (backup->permission_bits & 0222) == 0))) {
                return fail_before_backup(
                    failure{failure_kind::cannot_create_backup, shown_backup(files, job),
                            backup->type == kind::other ? platform::not_a_regular_file : EACCES});
            }
            // A source that is replaced leaves its old file behind: that file is the backup.
            plan.backup = plan.changed && !source_read_only() ? source_plan::backup_step::keep_old
                                                              : source_plan::backup_step::copy;
        }
    }
    // Without kept backups no file of the backup's name is made, replaced or removed: an
    // editor's MAIN.BAK stays as it is, and the atomic replace alone keeps the source safe.
    if (plan.changed && source_read_only()) {
        plan.failed = failure{failure_kind::cannot_create_output, job.source_shown, EACCES};
        plan.failed_after_backup = true;
    }
    return plan;
}

}  // namespace kova
