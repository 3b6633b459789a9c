/*
 * Saves a source's bytes under a name derived from its own, and writes them back on request.
 * Saving and restoring both work out that name through backup_name_of, so no record of it is kept;
 * a source without a backup name ends either one before a file is touched.
 */
#include "annotate/backup.h"

#include "platform/dos_path.h"

namespace kova {

std::string backup_name_of(std::string_view source) {
    // The cut is made in the file's own name: a ".c" in a directory (lib.core/x.c) says nothing.
    const std::string_view name = platform::after_last_separator(source);
    const auto extension = name.find(".c");
    if (extension == std::string_view::npos) {
        return {};
    }
    std::string backup(name.substr(0, extension));
    backup += ".bak";
    return backup;
}

std::string make_backup(platform::file_system& files, std::string_view source,
                        std::string_view content) {
    std::string backup = backup_name_of(source);
    if (backup.empty()) {
        return {};
    }
    const auto written = files.replace_file(platform::resolve_dos_path(files, backup), content,
                                            platform::resolve_dos_path(files, source));
    return written.ok() ? backup : std::string{};
}

int restore_backup(platform::file_system& files, std::string_view source) {
    const std::string backup = backup_name_of(source);
    if (backup.empty()) {
        return 1;
    }
    // Read whole before the source is written, so a backup that cannot be read leaves the source
    // as it was.
    const auto content = files.read_file(platform::resolve_dos_path(files, backup));
    if (!content) {
        return 1;
    }
    const auto written =
        files.replace_file(platform::resolve_dos_path(files, source), *content, {});
    return written.ok() ? 0 : 1;
}

}  // namespace kova
