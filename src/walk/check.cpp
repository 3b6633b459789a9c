#include "walk/check.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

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

// The annotated text differs from the old one by annotation lines dropped and added (and, in a
// source with lone CRs, by its line ends), so each new line is aligned with the old ones by that
// knowledge as it comes: the old text's edits up to it, then its own.
struct streamed_annotation_diff::state {
    state(std::string_view name, std::string_view old_text, std::size_t changed_lines)
        : diff("--- " + std::string(name) + "\n+++ " + std::string(name) + " (annotated)\n"),
          shown(changed_lines),
          old(old_text) {}

    void take_line(std::string_view line) {
        for (;;) {
            if (old.done()) {
                note({'+', old.number(), new_lines, line});
            } else if (old.line() == line) {
                note({' ', old.number(), new_lines, old.line()});
                old.next();
            } else if (is_earlier_annotation(old.line())) {
                note({'-', old.number(), new_lines, old.line()});
                old.next();
                continue;
            } else if (is_earlier_annotation(line)) {
                note({'+', old.number(), new_lines, line});
            } else {
                note({'-', old.number(), new_lines, old.line()});
                note({'+', old.number() + 1, new_lines, line});
                old.next();
            }
            break;
        }
        ++new_lines;
    }
    void finish() {
        for (; !old.done(); old.next()) {
            note({'-', old.number(), new_lines, old.line()});
        }
        hunks.close();
        if (changes > shown) {
            diff += "(" + std::to_string(changes - shown) + " more changed lines)\n";
        }
    }

    // An unchanged edit views the old text, never a new line, which may not outlive the call.
    void note(const edit& line) {
        if (line.kind == ' ') {
            if (changes <= shown) {
                hunks.unchanged(line, index);
            }
        } else if (++changes <= shown) {
            hunks.changed(line, index);
        } else if (changes == shown + 1) {
            hunks.close();  // a change that is not shown does not appear
        }
        ++index;
    }

    std::string diff;
    hunk_writer hunks{diff};
    std::size_t shown;
    line_cursor old;
    std::string partial;  // a new line begun in an earlier piece
    std::size_t new_lines = 0, index = 0, changes = 0;
};

streamed_annotation_diff::streamed_annotation_diff(std::string_view name, std::string_view old_text,
                                                   std::size_t changed_lines)
    : state_(std::make_unique<state>(name, old_text, changed_lines)) {}

streamed_annotation_diff::~streamed_annotation_diff() = default;

void streamed_annotation_diff::take(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto line_feed = bytes.find('\n');
        if (line_feed == std::string_view::npos) {
            state_->partial += bytes;
            return;
        }
        const std::string_view line = bytes.substr(0, line_feed + 1);
        if (state_->partial.empty()) {
            state_->take_line(line);
        } else {
            state_->partial += line;
            state_->take_line(state_->partial);
            state_->partial.clear();
        }
        bytes.remove_prefix(line_feed + 1);
    }
}

std::string streamed_annotation_diff::finish() {
    if (!state_->partial.empty()) {
        state_->take_line(state_->partial);  // a last line without a line end
    }
    state_->finish();
    return std::move(state_->diff);
}

std::string annotation_diff(std::string_view name, std::string_view old_text,
                            std::string_view new_text, std::size_t changed_lines) {
    streamed_annotation_diff diff(name, old_text, changed_lines);
    diff.take(new_text);
    return diff.finish();
}

check_result check_listfile(const run_settings& settings, const platform::file_system& files,
                            const source_annotator& annotator, const slot_table& slots,
                            panel& status, platform::console& report) {
    check_result result;
    // The walk of a run over a file system that keeps its writes in memory. A large source is
    // annotated into its temporary file there, as in a run, and its diff made as it is written.
    platform::recording_file_system recorded(files);
    // The watch is made for the source visited next.
    std::optional<streamed_annotation_diff> streamed;
    const content_watch watch = [&](const source_job& job, std::string_view old_content) {
        streamed.emplace(escape_control_bytes(job.source_shown), old_content);
        return [&](std::string_view bytes) { streamed->take(bytes); };
    };
    result.out_of_date = walk_listfile(
        settings, recorded, annotator, slots, status,
        [&](const source_job& job, const annotation_result& annotated, bool out_of_date,
            std::string_view old_content) {
            for (const auto& reference : annotated.dangling) {
                report.write(dangling_warning(job.source_shown, reference));
                result.dangling = true;
            }
            if (out_of_date) {
                report.write(out_of_date_notice(job.source_shown) +
                             (streamed ? streamed->finish()
                                       : annotation_diff(escape_control_bytes(job.source_shown),
                                                         old_content, annotated.bytes)));
            }
            streamed.reset();
        },
        visited_content::of_sources_out_of_date, watch);
    return result;
}

}  // namespace kova
