#include "annotate/annotation_line.h"

#include <charconv>

#include "annotate/comment_tracking.h"
#include "common/text.h"

namespace kova {

namespace {
constexpr std::string_view line_opener = "  // KOVA ";
constexpr std::string_view block_opener = "  /* KOVA ";
constexpr std::string_view block_closer = " */";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool holds_mark(std::string_view text) {
    return text.find("/*") != std::string_view::npos || text.find("*/") != std::string_view::npos;
}

// A line comment that ends in a backslash (or ??/), blanks behind it or not, would take the
// next source line into the comment.
bool would_splice_next_line(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text.ends_with('\\') || text.ends_with(backslash_trigraph);
}

bool has_control_bytes(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            return true;
        }
    }
    return false;
}

// Appends a text with its control bytes escaped; most texts have none and are copied as they are.
void append_shown(std::string& out, std::string_view text) {
    if (has_control_bytes(text)) {
        out += escape_control_bytes(text);
    } else {
        out += text;
    }
}

// "(NAME-12): " with the name up to its first '.', or "(12): ".
void append_label(std::string& out, std::string_view file_name, int record, bool show_file) {
    out += '(';
    if (show_file) {
        append_shown(out, file_name.substr(0, file_name.find('.')));
        out += '-';
    }
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, record).ptr;
    out.append(digits, end);
    out += "): ";
}
}  // namespace

bool is_earlier_annotation(std::string_view line) {
    if (line.empty() || (!is_blank(line[0]) && line[0] != '/')) {
        return false;  // most lines
    }
    std::size_t start = 0;
    while (start < line.size() && is_blank(line[start])) {
        ++start;
    }
    line.remove_prefix(start);
    if (line.size() < 9 || line[0] != '/' || (line[1] != '/' && line[1] != '*') ||
        line.substr(2, 7) != " KOVA (") {
        return false;
    }
    for (auto close = line.find("):", 9); close != std::string_view::npos;
         close = line.find("):", close + 1)) {
        if (is_digit(line[close - 1])) {
            return true;
        }
    }
    return false;
}

std::string_view trimmed_record_text(std::string_view text) {
    text = without_line_end(text);
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    return text;
}

bool append_annotation_line(std::string& out, std::string_view file_name, int record,
                            std::string_view record_text, const annotation_options& options,
                            bool inside_block_comment) {
    const std::size_t line_start = out.size();
    out += line_opener;  // the opener is settled below, when the marks are known
    const std::size_t label_start = out.size();
    append_label(out, file_name, record, options.show_file);
    const std::size_t text_start = out.size();
    append_shown(out, trimmed_record_text(record_text));
    const std::string_view label =
        std::string_view(out).substr(label_start, text_start - label_start);
    const std::string_view text = std::string_view(out).substr(text_start);
    // The file name in the label can hold marks as well as the text.
    if (inside_block_comment &&
        (label.find("*/") != std::string_view::npos || text.find("*/") != std::string_view::npos)) {
        out.resize(line_start);  // it would end the comment that it stands in
        return false;
    }
    const bool block_form =
        options.c_comments && !inside_block_comment && !holds_mark(label) && !holds_mark(text);
    // Quotes also keep a line comment from ending in a backslash.
    const bool quoted = options.quote_text || (!block_form && would_splice_next_line(text));
    if (block_form) {
        out.replace(line_start, line_opener.size(), block_opener);
    }
    if (quoted) {
        out.insert(text_start, 1, '\'');
        out += '\'';
    }
    if (block_form) {
        out += block_closer;
    }
    out += '\n';
    return true;
}

}  // namespace kova
