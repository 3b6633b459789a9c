// Copies a C source into its annotated form: the annotation lines of an earlier run are dropped,
// and behind every scanned line that calls for a string an annotation line shows its text.
//
// A line is scanned when it starts with a space or a tab, is outside a comment and holds no
// "/*". It calls for a string of file s with "get_stringx(s," followed by the record number, or
// with the alias of slot s followed by the record number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "annotate/annotation_line.h"
#include "annotate/occurrences.h"
#include "catalogue/registration.h"
#include "catalogue/string_store.h"
#include "common/settings.h"
#include "console/panel.h"

namespace kova {

class source_annotator {
public:
    // The catalogue is read-only here and must outlive the annotator.
    source_annotator(const run_flags& flags, const slot_table& slots, const string_store& store,
                     panel& status);
    // The search tables point into the keys: an annotator stays where it was made.
    source_annotator(const source_annotator&) = delete;
    source_annotator& operator=(const source_annotator&) = delete;

    // The annotated bytes of a source's bytes.
    std::string annotate_source(std::string_view source);

    // The same, but the annotation lines are counted and shown on the panel only by
    // `publish`: for a caller that may yet fail before the result is used.
    std::string annotate_quietly(std::string_view source);
    void publish();
    // The annotation lines of a quiet annotation, handed over to another annotator's `publish`.
    std::vector<int> take_unpublished() { return std::exchange(unpublished_, {}); }
    void publish(const std::vector<int>& annotations);

    // A call that gets no annotation though it names a string file: a record outside the
    // file's records, or a string file that is not there. Collected only when asked for.
    struct dangling_reference {
        std::size_t line;  // counted from 1 in the source as it was
        std::string call;  // as written
        std::string reason;
    };
    void collect_dangling_references();
    std::vector<dangling_reference> take_dangling_references() { return std::move(dangling_); }

    // Annotation lines written so far, over every source of the run.
    std::uint32_t comment_count() const { return comment_count_; }

private:
    struct search_key {
        int slot;
        std::string text;
        bool call_form;  // "get_stringx(s," rather than an alias
    };

    struct string_call {
        int slot;
        int record;
    };

    // Adds the calls of a scanned line, in the order of their annotations.
    void scan_line(std::string_view line, std::vector<string_call>& calls);
    void note_dangling_call(std::string_view line, std::size_t at, int slot, int record);
    void note_unusable_files(std::string_view line);

    void write_annotation(const string_call& call, bool inside_block_comment, bool crlf,
                          std::string& output);
    void count_annotation(int slot);
    std::string annotated_text(std::string_view text);

    annotation_options options_;
    const slot_table& slots_;
    const string_store& store_;
    panel& status_;
    std::vector<search_key> keys_;  // in the order of their annotations
    // The texts without one of which a line holds no call: the call name and the aliases.
    std::vector<std::string_view> hit_needles_;
    std::uint32_t comment_count_ = 0;
    bool quiet_ = false;
    std::vector<int> unpublished_;  // the slot of each annotation line not counted yet
    bool aliases_hold_line_ends_ = false;
    bool collect_dangling_ = false;
    int name_count_;
    std::size_t line_number_ = 0;
    std::vector<dangling_reference> dangling_;
    std::string working_copy_;
    std::vector<std::size_t> call_positions_;
};

}  // namespace kova
