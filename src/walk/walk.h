// The walk over make's listfile: each source is backed up and annotated in place, in listfile
// order; the first source that fails ends the walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "annotate/annotator.h"
#include "catalogue/registration.h"
#include "common/settings.h"
#include "console/panel.h"
#include "platform/file_system.h"
#include "walk/jobs.h"

namespace kova {

// Counts the annotation lines of the run and shows each on the panel with its string file.
class annotation_count {
public:
    annotation_count(const slot_table& slots, panel& status) : slots_(slots), status_(status) {}

    void add(const std::vector<int>& annotations);
    std::uint32_t total() const { return total_; }

private:
    const slot_table& slots_;
    panel& status_;
    std::uint32_t total_ = 0;
};

// The jobs of the listfile's words; nothing, after showing why, when it cannot be read.
std::optional<std::vector<source_job>> listfile_jobs_shown(const platform::file_system& files,
                                                           const std::string& listfile_name,
                                                           panel& status);

// Walks the listfile; the final count is shown when it was walked to its end.
void run_listfile(const run_settings& settings, platform::file_system& files,
                  const source_annotator& annotator, const slot_table& slots, panel& status);

}  // namespace kova
