#include "walk/check.h"

#include <vector>

#include "annotate/annotation_line.h"
#include "common/text.h"
#include "console/messages.h"
#include "platform/recording_file_system.h"
#include "walk/decision.h"
#include "walk/jobs.h"
#include "walk/walk.h"

namespace kova {

namespace {
// A line as shown in a report: without its line end, its control bytes escaped.
std::string shown(std::string_view line) {
    return escape_control_bytes(without_line_end(line));
}

struct edit {
    char kind;                       // ' ', '-' or '+'
    std::size_t old_line, new_line;  // counted from 0: the lines before this one
    std::string_view text;
};

// The annotated text differs from the old one by annotation lines dropped and added (and, in a
// source with lone CRs, by its line ends), so the lines are aligned by that knowledge.
std::vector<edit> edits_between(const std::vector<std::string_view>& old_lines,
                                const std::vector<std::string_view>& new_lines) {
    std::vector<edit> edits;
    std::size_t i = 0, j = 0;
    while (i < old_lines.size() || j < new_lines.size()) {
        if (i < old_lines.size() && j < new_lines.size() && old_lines[i] == new_lines[j]) {
            edits.push_back({' ', i, j, old_lines[i]});
            ++i, ++j;
        } else if (i < old_lines.size() &&
                   (j == new_lines.size() || is_earlier_annotation(old_lines[i]))) {
            edits.push_back({'-', i, j, old_lines[i]});
            ++i;
        } else if (j < new_lines.size() &&
                   (i == old_lines.size() || is_earlier_annotation(new_lines[j]))) {
            edits.push_back({'+', i, j, new_lines[j]});
            ++j;
        } else {
            edits.push_back({'-', i, j, old_lines[i]});
            edits.push_back({'+', i + 1, j, new_lines[j]});
            ++i, ++j;
        }
    }
    return edits;
}
}  // namespace

std::string annotation_diff(std::string_view name, std::string_view old_text,
                            std::string_view new_text, std::size_t changed_lines) {
    constexpr std::size_t context = 3;
    const auto edits = edits_between(lines_of(old_text), lines_of(new_text));
    std::vector<std::size_t> changes;
    for (std::size_t k = 0; k < edits.size(); ++k) {
        if (edits[k].kind != ' ') {
            changes.push_back(k);
        }
    }
    const std::size_t shown_changes = std::min(changes.size(), changed_lines);
    std::string diff = "--- " + std::string(name) + "\n+++ " + std::string(name) + " (annotated)\n";
    // Each hunk runs from `context` lines before its first change to `context` lines after its
    // last; changes closer than that share a hunk. Changes past the shown ones are left out.
    for (std::size_t c = 0; c < shown_changes;) {
        const std::size_t first = changes[c] >= context ? changes[c] - context : 0;
        std::size_t last = c;
        while (last + 1 < shown_changes && changes[last + 1] <= changes[last] + 2 * context + 1) {
            ++last;
        }
        std::size_t end = std::min(edits.size(), changes[last] + context + 1);
        if (last + 1 < changes.size()) {
            end = std::min(end, changes[last + 1]);  // an unshown change does not appear
        }
        std::string body;
        std::size_t old_count = 0, new_count = 0;
        for (std::size_t k = first; k < end; ++k) {
            body += edits[k].kind;
            body += shown(edits[k].text);
            body += '\n';
            old_count += edits[k].kind != '+';
            new_count += edits[k].kind != '-';
        }
        diff += "@@ -" + std::to_string(edits[first].old_line + 1) + "," +
                std::to_string(old_count) + " +" + std::to_string(edits[first].new_line + 1) + "," +
                std::to_string(new_count) + " @@\n" + body;
        c = last + 1;
    }
    if (changes.size() > shown_changes) {
        diff += "(" + std::to_string(changes.size() - shown_changes) + " more changed lines)\n";
    }
    return diff;
}

check_result check_listfile(const run_settings& settings, const platform::file_system& files,
                            const source_annotator& annotator, const slot_table& slots,
                            panel& status, platform::console& report) {
    check_result result;
    // The walk of a run over a file system that keeps its writes in memory.
    platform::recording_file_system recorded(files);
    result.out_of_date = walk_listfile(
        settings, recorded, annotator, slots, status,
        [&](const source_job& job, const annotation_result& annotated, bool out_of_date,
            std::string_view old_content) {
            for (const auto& reference : annotated.dangling) {
                report.write(dangling_warning(job.source_shown, reference));
                result.dangling = true;
            }
            if (out_of_date) {
                const std::string shown_name = escape_control_bytes(job.source_shown);
                report.write(out_of_date_notice(job.source_shown) +
                             annotation_diff(shown_name, old_content, annotated.bytes));
            }
        });
    return result;
}

}  // namespace kova
