// The walk over make's listfile: each source is backed up and annotated in place, in listfile
// order; the first source that fails ends the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/annotator.h"
#include "catalogue/registration.h"
#include "common/settings.h"
#include "console/panel.h"
#include "platform/file_system.h"
#include "walk/jobs.h"

namespace kova {

// Counts the annotation lines of the run and shows the count on the panel, with the string
// file of the last one, after each source.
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

// What the walk tells of each source as it decides it, for the check and the report: the job,
// its annotation, whether it is out of date, and its content as read. A visit that reads the
// content of sources that are up to date says so: a large one is otherwise decided in pieces,
// never held whole, and handed to the visit without its content.
using source_visit = std::function<void(const source_job& job, const annotation_result& annotated,
                                        bool out_of_date, std::string_view old_content)>;
enum class visited_content { of_sources_out_of_date, of_every_source };
// A large source is annotated into its temporary file, its annotation then holding no bytes: a
// watch made for it takes the new content as it is written, in order, before it is visited.
using content_watch =
    std::function<output_sink(const source_job& job, std::string_view old_content)>;

// Walks the listfile over `files`: every source decided and the decision carried out, in
// listfile order; the first failure ends the walk, and the final count is shown when it was
// walked to its end. With `visit`, each source is handed to it as decided (a large source with
// the bytes of its annotation only through `watch`). Tells whether a source was out of date. The
// run walks the real file system; the check and the report walk a recording one over it, so that
// all three see the same files.
bool walk_listfile(const run_settings& settings, platform::file_system& files,
                   const source_annotator& annotator, const slot_table& slots, panel& status,
                   const source_visit& visit = {},
                   visited_content content = visited_content::of_sources_out_of_date,
                   const content_watch& watch = {});

inline void run_listfile(const run_settings& settings, platform::file_system& files,
                         const source_annotator& annotator, const slot_table& slots,
                         panel& status) {
    walk_listfile(settings, files, annotator, slots, status);
}

}  // namespace kova
