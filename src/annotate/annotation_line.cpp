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

// A text as shown: its control bytes escaped. Most texts have none and are shown as they are,
// without a copy (`escaped` holds the copy where one is needed).
std::string_view shown(std::string_view text, std::string& escaped) {
    if (!has_control_bytes(text)) {
        return text;
    }
    escaped = escape_control_bytes(text);
    return escaped;
}

bool holds_close(std::string_view text) {
    return text.find("*/") != std::string_view::npos;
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
    // The label is "(STEM-12): " or "(12): "; marks can stand only inside the stem.
    std::string escaped_stem, escaped_text;
    const std::string_view stem =
        options.show_file ? shown(file_name.substr(0, file_name.find('.')), escaped_stem)
                          : std::string_view{};
    const std::string_view text = shown(trimmed_record_text(record_text), escaped_text);
    if (inside_block_comment && (holds_close(stem) || holds_close(text))) {
        return false;  // it would end the comment that it stands in
    }
    const bool block_form =
        options.c_comments && !inside_block_comment && !holds_mark(stem) && !holds_mark(text);
    // Quotes also keep a line comment from ending in a backslash.
    const bool quoted = options.quote_text || (!block_form && would_splice_next_line(text));
    char digits[16];
    const auto digits_end = std::to_chars(digits, digits + sizeof digits, record).ptr;
    out += block_form ? block_opener : line_opener;
    out += '(';
    if (options.show_file) {
        out += stem;
        out += '-';
    }
    out.append(digits, digits_end);
    out += "): ";
    if (quoted) {
        out += '\'';
    }
    out += text;
    if (quoted) {
        out += '\'';
    }
    if (block_form) {
        out += block_closer;
    }
    out += '\n';
    return true;
}

}  // namespace kova
