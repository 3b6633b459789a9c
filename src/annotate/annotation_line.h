// The annotation line that follows a source line calling for a string:
//
//     // KOVA (12): Hello            (default)
//     /* KOVA (MAIN-12): 'Hello' */  (-C -F -Q)
//
// Two spaces, the opener, a label with the record number (and with -F the string file's name up
// to its first '.'), the text, and with the block form the closer. The label and the text are
// shown on one line: their control bytes are written as C escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace kova {

struct annotation_options {
    bool c_comments = false;
    bool quote_text = false;
    bool show_file = false;
    bool utf8 = false;        // texts and names taken as code page 437 and written as UTF-8
    bool list_calls = false;  // every call taken listed in the result, for the usage report
    // The calls of strings that are not there listed in the result, for the check and the
    // report: a run reports none, and a large source may hold millions.
    bool list_dangling = true;
};

// Whether a line is an annotation of an earlier run: after leading spaces and tabs it begins
// with "// KOVA (" or "/* KOVA (", and a decimal digit followed by "):" comes later on the line.
bool is_earlier_annotation(std::string_view line);

// The record text as shown: line feeds and carriage returns trimmed from both ends. Inline: every
// annotation of a run takes it.
inline std::string_view trimmed_record_text(std::string_view text) {
    text = without_line_end(text);
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    return text;
}

// A text as an annotation line shows it: its control bytes escaped, and what decides the line's
// form. `text` views the text given or the escaped copy.
struct shown_text {
    std::string_view text;
    bool holds_open = false;      // "/*"
    bool holds_close = false;     // "*/"
    bool ends_in_splice = false;  // a backslash (or ??/) with nothing but blanks behind
};
// `escaped` holds the copy where the text needs escapes (or, with `utf8`, holds bytes of code
// page 437 above 0x7F, written as UTF-8); it must outlive the result.
shown_text show_text(std::string_view text, std::string& escaped, bool utf8 = false);

// Appends the annotation line for record `record`, of the string file whose name up to its
// first '.' shows as `stem`, with `line_end`, to `out`. `inside_block_comment` tells that the
// line goes where C is inside a block comment: it is then written in the line form, and left
// out (false, nothing appended) when it holds "*/".
bool append_annotation_line(std::string& out, const shown_text& stem, int record,
                            const shown_text& text, const annotation_options& options,
                            bool inside_block_comment, std::string_view line_end);

// Whether `bytes` may begin an annotation line: a cheap look before matching_annotation_line.
bool may_begin_annotation_line(std::string_view bytes);

// Whether `bytes` begin with the very line that append_annotation_line would append: its length
// where they do (0 where it would append none), nullopt where they do not. An up-to-date
// source is checked so, without the line being written out.
std::optional<std::size_t> matching_annotation_line(std::string_view bytes, const shown_text& stem,
                                                    int record, const shown_text& text,
                                                    const annotation_options& options,
                                                    bool inside_block_comment,
                                                    std::string_view line_end);

// The same from the string file's name and the record's text as stored, ending in an LF.
bool append_annotation_line(std::string& out, std::string_view file_name, int record,
                            std::string_view record_text, const annotation_options& options,
                            bool inside_block_comment);

// What an annotation line shows between its opener ("  // KOVA ") and its closer: the label and
// the text, "(12): Hello" or "(MAIN-12): 'Hello'" (for an editor to show beside the call).
std::string annotation_label(std::string_view file_name, int record, std::string_view record_text,
                             const annotation_options& options);

// The stem that -F shows: the file name up to its first '.'.
std::string_view file_stem(std::string_view file_name);

}  // namespace kova
