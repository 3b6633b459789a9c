// The backup copy of a source. Its name is the source's file name (the part after its last
// directory separator) cut at its first ".c" (exact case), with ".bak" appended, in the current
// directory: SUB\MENU.c backs up to MENU.bak, lib.core/x.c to x.bak, my.config.c to my.bak,
// and MAIN.C or lib.c\readme (no ".c" in the file name) get none.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace kova {

// The backup name of a source, or the empty text when it has none.
std::string backup_name_of(std::string_view source);

// Writes `content` (the source's bytes) whole to the source's backup, replacing an older one
// only when the new one is complete. Returns the backup name, or the empty text when no backup
// was made.
std::string make_backup(platform::file_system& files, std::string_view source,
                        std::string_view content);

// Puts the backup's content back into the source; the backup stays. Returns 0 when the source
// was rewritten from its backup, 1 otherwise.
int restore_backup(platform::file_system& files, std::string_view source);

}  // namespace kova
