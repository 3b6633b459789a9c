#include "annotate/annotator.h"

#include "annotate/comment_tracking.h"
#include "common/dos_text.h"
#include "common/text.h"

namespace kova {

namespace {
constexpr std::string_view call_name = "get_stringx(";
constexpr char defaced = '\xfe';

bool starts_indented(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// The record number behind a call: the token that skips leading ')' and ends at the next ')'.
std::optional<int> record_number(token_cursor cursor) {
    const auto token = cursor.next(")");
    if (!token) {
        return std::nullopt;
    }
    return decimal_value(*token);
}
}  // namespace

source_annotator::source_annotator(const run_flags& flags, const slot_table& slots,
                                   const string_store& store, panel& status)
    : options_{flags.c_comments, flags.quote_text, flags.show_file},
      slots_(slots),
      store_(store),
      status_(status) {
    // Only the slots below the number of registrations are looked for: first each slot's call
    // form, then its alias.
    for (int slot = 0; slot < flags.name_count && slot < string_file_numbers; ++slot) {
        if (!slots[slot].name.empty()) {
            keys_.push_back({slot, std::string(call_name) + std::to_string(slot) + ",", true});
        }
        if (!slots[slot].alias.empty()) {
            keys_.push_back({slot, slots[slot].alias, false});
        }
    }
}

void source_annotator::write_annotation(const string_call& call, bool inside_block_comment,
                                        std::string& output) {
    if (call.record < 1 || store_.string_count(call.slot) < call.record) {
        return;
    }
    const std::string& name = slots_[call.slot].name;
    const auto line = annotation_line(name, call.record, store_.read_string(call.slot, call.record),
                                      options_, inside_block_comment);
    if (!line) {
        return;
    }
    ++comment_count_;
    status_.show_comments(comment_count_);
    status_.show_last_string_file(name);
    output += *line;
}

void source_annotator::scan_line(std::string_view line, std::vector<string_call>& calls) {
    working_copy_.assign(line);
    for (const auto& key : keys_) {
        for (auto found = working_copy_.find(key.text); found != std::string::npos;
             found = working_copy_.find(key.text, found + 1)) {
            const auto behind =
                std::string_view(working_copy_)
                    .substr(found + (key.call_form ? call_name.size() : key.text.size()));
            token_cursor cursor(behind);
            if (key.call_form) {
                cursor.next(",");  // the slot number
            }
            if (const auto record = record_number(cursor)) {
                calls.push_back({key.slot, *record});
            }
            // Defaced, the occurrence is not found again, by this key or any later one.
            working_copy_[found] = defaced;
        }
    }
}

std::string source_annotator::annotated_text(std::string_view text) {
    std::string output;
    output.reserve(text.size() + text.size() / 8);
    marker_comment_tracker markers;
    c_comment_state c_state;
    // The calls of a logical line: its annotations go behind its last physical line. Those of
    // a source's last line, when it ends in a continuation, have no place and are left out.
    std::vector<string_call> calls;

    text_reader reader{std::string(text)};
    while (const auto line = reader.read_line()) {
        if (is_earlier_annotation(*line)) {
            continue;
        }
        output.append(*line);
        c_state.take_line(*line);
        if (markers.take_line(*line) && starts_indented(*line)) {
            scan_line(*line, calls);
        }
        if (calls.empty() || continues_on_next_line(*line)) {
            continue;
        }
        std::string annotations;
        for (const auto& call : calls) {
            write_annotation(call, c_state.in_block_comment(), annotations);
        }
        calls.clear();
        if (!annotations.empty() && output.back() != '\n') {
            output += '\n';  // an annotation always stands on a line of its own
        }
        output += annotations;
    }
    return output;
}

std::string source_annotator::annotate_source(std::string_view source) {
    const auto end_of_text = source.find(kova::end_of_text);
    const std::string_view text_bytes = source.substr(0, end_of_text);
    const std::string_view tail =
        end_of_text == std::string_view::npos ? std::string_view{} : source.substr(end_of_text);
    const bool uses_cr = text_bytes.find('\r') != std::string_view::npos;

    std::string annotated = annotated_text(uses_cr ? decode_dos_text(text_bytes) : text_bytes);
    std::string output = uses_cr ? encode_dos_text(annotated) : std::move(annotated);
    output.append(tail);
    return output;
}

}  // namespace kova
