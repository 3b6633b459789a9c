// The check of a build pipeline: the whole walk of a run over a file system that records its
// writes instead of making them, reporting each
// source whose annotations are out of date (with the first changed lines as a unified diff)
// and each call that names a string that is not there, in the FILE:LINE form of compilers.
#pragma once

#include <functional>
#include <memory>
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

// The same diff of a new text given in order, in pieces of any size (a large source's annotated
// form as it is written, never held whole): only the shown changes and a count of the rest are
// kept. `old_text` must outlive it.
class streamed_annotation_diff {
public:
    streamed_annotation_diff(std::string_view name, std::string_view old_text,
                             std::size_t changed_lines = 12);
    ~streamed_annotation_diff();
    streamed_annotation_diff(const streamed_annotation_diff&) = delete;
    streamed_annotation_diff& operator=(const streamed_annotation_diff&) = delete;

    void take(std::string_view bytes);  // the next bytes of the new text
    std::string finish();               // the diff, once the new text is all taken

private:
    struct state;
    std::unique_ptr<state> state_;
};

check_result check_listfile(const run_settings& settings, const platform::file_system& files,
                            const source_annotator& annotator, const slot_table& slots,
                            panel& status, platform::console& report);

}  // namespace kova
