// Putting a source back from its backup, for a source that could not be processed while
// backups are not kept.
#pragma once

#include <optional>

#include "common/failure.h"
#include "platform/file_system.h"
#include "walk/jobs.h"

namespace kova {

// Rewrites the source from its backup, which stays; the warning when that fails.
std::optional<failure> restore_backup(platform::file_system& files, const source_job& job);

}  // namespace kova
