/*
 * Reads the whole backup before replacing the source, so an unreadable backup leaves the source
 * untouched; every failure returns the same warning.
 */
#include "walk/backup.h"

namespace kova {

std::optional<failure> restore_backup(platform::file_system& files, const source_job& job) {
    const failure failed{failure_kind::could_not_restore_backup, job.backup.value_or("")};
    if (!job.backup) {
        return failed;
    }
    const auto content = files.read_file(job.backup_path);
    if (!content || !files.replace_file(job.source_path, *content, {}).ok()) {
        return failed;
    }
    return std::nullopt;
}

}  // namespace kova
