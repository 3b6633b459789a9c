#include "walk/check.h"

#include <deque>
#include <optional>
#include <utility>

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

// The lines of a text one at a time, each with its line end.
class line_cursor {
public:
    explicit line_cursor(std::string_view text) : rest_(text) { step(); }
    bool done() const { return done_; }
    std::string_view line() const { return line_; }
    std::size_t number() const { return number_; }  // the lines before this one
    void next() {
        ++number_;
        step();
    }

private:
    void step() {
        done_ = rest_.empty();
        const auto line_feed = rest_.find('\n');
        const auto length = line_feed == std::string_view::npos ? rest_.size() : line_feed + 1;
        line_ = rest_.substr(0, length);
        rest_.remove_prefix(length);
    }

    std::string_view rest_, line_;
    std::size_t number_ = 0;
    bool done_ = false;
};

// The annotated text differs from the old one by annotation lines dropped and added (and, in a
// source with lone CRs, by its line ends), so the lines are aligned by that knowledge, one edit
// at a time: a large source's edits are never held.
class edit_cursor {
public:
    edit_cursor(std::string_view old_text, std::string_view new_text)
        : old_(old_text), new_(new_text) {}

    // The next edit; false once both texts are through.
    bool next(edit& out) {
        if (pending_) {
            out = *std::exchange(pending_, std::nullopt);
            return true;
        }
        if (old_.done() && new_.done()) {
            return false;
        }
        if (!old_.done() && !new_.done() && old_.line() == new_.line()) {
            out = {' ', old_.number(), new_.number(), old_.line()};
            old_.next(), new_.next();
        } else if (!old_.done() && (new_.done() || is_earlier_annotation(old_.line()))) {
            out = {'-', old_.number(), new_.number(), old_.line()};
            old_.next();
        } else if (!new_.done() && (old_.done() || is_earlier_annotation(new_.line()))) {
            out = {'+', old_.number(), new_.number(), new_.line()};
            new_.next();
        } else {
            out = {'-', old_.number(), new_.number(), old_.line()};
            pending_ = edit{'+', old_.number() + 1, new_.number(), new_.line()};
            old_.next(), new_.next();
        }
        return true;
    }

private:
    line_cursor old_, new_;
    std::optional<edit> pending_;
};

// A unified diff's hunks, written as the edits come: each runs from `context` edits before its
// first change to `context` after its last; changes closer than that share a hunk.
class hunk_writer {
public:
    explicit hunk_writer(std::string& diff) : diff_(diff) {}

    void unchanged(const edit& line, std::size_t index) {
        if (open_ && index <= last_change_ + context) {
            add(line);
            return;
        }
        before_.push_back(line);
        if (open_ && index >= last_change_ + 2 * context + 1) {
            close();  // no later change can join this hunk
        }
        if (!open_ && before_.size() > context) {
            before_.pop_front();
        }
    }
    void changed(const edit& line, std::size_t index) {
        if (!open_) {
            open_ = true;
            const edit& first = before_.empty() ? line : before_.front();
            first_old_ = first.old_line, first_new_ = first.new_line;
        }
        for (const edit& between : before_) {
            add(between);
        }
        before_.clear();
        add(line);
        last_change_ = index;
    }
    // Ends the open hunk where it is: a change that is not shown follows, or the texts end.
    void close() {
        if (!open_) {
            return;
        }
        diff_ += "@@ -" + std::to_string(first_old_ + 1) + "," + std::to_string(old_count_) + " +" +
                 std::to_string(first_new_ + 1) + "," + std::to_string(new_count_) + " @@\n" +
                 body_;
        body_.clear();
        old_count_ = new_count_ = 0;
        open_ = false;
    }

private:
    static constexpr std::size_t context = 3;

    void add(const edit& line) {
        body_ += line.kind;
        body_ += shown(line.text);
        body_ += '\n';
        old_count_ += line.kind != '+';
        new_count_ += line.kind != '-';
    }

    std::string& diff_;
    std::deque<edit> before_;  // unchanged edits not (yet) in a hunk
    std::string body_;
    bool open_ = false;
    std::size_t last_change_ = 0, first_old_ = 0, first_new_ = 0;
    std::size_t old_count_ = 0, new_count_ = 0;
};
}  // namespace

std::string annotation_diff(std::string_view name, std::string_view old_text,
                            std::string_view new_text, std::size_t changed_lines) {
    std::string diff = "--- " + std::string(name) + "\n+++ " + std::string(name) + " (annotated)\n";
    hunk_writer hunks(diff);
    edit_cursor edits(old_text, new_text);
    std::size_t changes = 0;
    edit line{};
    for (std::size_t index = 0; edits.next(line); ++index) {
        if (line.kind == ' ') {
            if (changes <= changed_lines) {
                hunks.unchanged(line, index);
            }
        } else if (++changes <= changed_lines) {
            hunks.changed(line, index);
        } else if (changes == changed_lines + 1) {
            hunks.close();  // a change that is not shown does not appear
        }
    }
    hunks.close();
    if (changes > changed_lines) {
        diff += "(" + std::to_string(changes - changed_lines) + " more changed lines)\n";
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
