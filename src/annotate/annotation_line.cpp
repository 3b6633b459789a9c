#include "annotate/annotation_line.h"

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
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text.ends_with('\\') || text.ends_with(backslash_trigraph);
}

std::string label(std::string_view file_name, int record, bool show_file) {
    std::string text = "(";
    if (show_file) {
        text += escape_control_bytes(file_name.substr(0, file_name.find('.')));
        text += '-';
    }
    text += std::to_string(record);
    text += "): ";
    return text;
}
}  // namespace

bool is_earlier_annotation(std::string_view line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return false;
    }
    line.remove_prefix(start);
    if (!line.starts_with("// KOVA (") && !line.starts_with("/* KOVA (")) {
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
    const auto is_line_end = [](char c) { return c == '\n' || c == '\r'; };
    while (!text.empty() && is_line_end(text.back())) {
        text.remove_suffix(1);
    }
    while (!text.empty() && is_line_end(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

std::optional<std::string> annotation_line(std::string_view file_name, int record,
                                           std::string_view record_text,
                                           const annotation_options& options,
                                           bool inside_block_comment) {
    const std::string prefix = label(file_name, record, options.show_file);
    std::string text = escape_control_bytes(trimmed_record_text(record_text));
    // The file name in the label can hold marks as well as the text.
    const std::string body = prefix + text;
    if (inside_block_comment && body.find("*/") != std::string::npos) {
        return std::nullopt;  // it would end the comment that it stands in
    }
    const bool marked = holds_mark(body);
    const bool block_form = options.c_comments && !marked && !inside_block_comment;
    // Quotes also keep a line comment from ending in a backslash.
    const bool quoted = options.quote_text || (!block_form && would_splice_next_line(text));
    std::string line(block_form ? block_opener : line_opener);
    line += prefix;
    if (quoted) {
        line += '\'';
    }
    line += text;
    if (quoted) {
        line += '\'';
    }
    if (block_form) {
        line += block_closer;
    }
    line += '\n';
    return line;
}

}  // namespace kova
