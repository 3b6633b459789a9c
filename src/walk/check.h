// The check of a build pipeline: the whole walk of a run over a file system that records its
// writes instead of making them, reporting each
// source whose annotations are out of date (with the first changed lines as a unified diff)
// and each call that names a string that is not there, in the FILE:LINE form of compilers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "annotate/annotator.h"
#include "catalogue/registration.h"
#include "common/settings.h"
#include "console/panel.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "walk/jobs.h"

namespace kova {

struct check_result {
    bool out_of_date = false;  // a source's annotated form differs from its content
    bool dangling = false;     // a dangling string reference was reported
};

// The first `changed_lines` changed lines of `old_text` against `new_text` as a unified diff,
// with three lines of context.
std::string annotation_diff(std::string_view name, std::string_view old_text,
                            std::string_view new_text, std::size_t changed_lines = 12);

check_result check_listfile(const run_settings& settings, const platform::file_system& files,
                            const source_annotator& annotator, const slot_table& slots,
                            panel& status, platform::console& report);

}  // namespace kova
