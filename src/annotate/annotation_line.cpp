#include "annotate/annotation_line.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "annotate/comment_tracking.h"
#include "common/dos_text.h"
#include "common/text.h"

namespace kova {

namespace {
constexpr std::string_view line_opener = "  // KOVA ";
constexpr std::string_view block_opener = "  /* KOVA ";
constexpr std::string_view block_closer = " */";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A line comment that ends in a backslash (or ??/), blanks behind it or not, would take the
// next source line into the comment.
bool would_splice_next_line(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text.ends_with('\\') || text.ends_with(backslash_trigraph);
}

// Eight bytes taken as one word: each byte's top bit marks the bytes that are zero, or below
// 0x20, exactly, with no carry between bytes.
constexpr std::uint64_t low_bits = 0x7f7f7f7f7f7f7f7fULL;
constexpr std::uint64_t top_bits = 0x8080808080808080ULL;
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    return ~(((word & low_bits) + low_bits) | word) & top_bits;
}
constexpr std::uint64_t bytes_below_0x20(std::uint64_t word) {
    return ~(((word & low_bits) + 0x6060606060606060ULL) | word) & top_bits;
}
std::uint64_t word_at(std::string_view text, std::size_t at) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
}

// Eight bytes at a time: a record's text is worked out once, but every record of a run meets
// this.
bool has_control_bytes(std::string_view text) {
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        const std::uint64_t word = word_at(text, at);
        if ((bytes_below_0x20(word) & ~zero_bytes(word ^ 0x0909090909090909ULL)) != 0) {
            return true;
        }
    }
    for (; at < text.size(); ++at) {
        if (static_cast<unsigned char>(text[at]) < 0x20 && text[at] != '\t') {
            return true;
        }
    }
    return false;
}

// The spaces and tabs at the start of `line`, eight bytes a step: an indented line with a '/'
// comes here, on every run.
std::size_t leading_blanks(std::string_view line) {
    std::size_t at = 0;
    for (; at + 8 <= line.size(); at += 8) {
        const std::uint64_t word = word_at(line, at);
        const std::uint64_t blanks =
            zero_bytes(word ^ 0x2020202020202020ULL) | zero_bytes(word ^ 0x0909090909090909ULL);
        if (const std::uint64_t others = ~blanks & top_bits; others != 0) {
            // The first byte in memory is the lowest on a little-endian machine.
            if constexpr (std::endian::native == std::endian::little) {
                return at + static_cast<std::size_t>(std::countr_zero(others)) / 8;
            } else {
                break;
            }
        }
    }
    while (at < line.size() && is_blank(line[at])) {
        ++at;
    }
    return at;
}
}  // namespace

bool is_earlier_annotation(std::string_view line) {
    if (line.empty() || (!is_blank(line[0]) && line[0] != '/')) {
        return false;  // most lines
    }
    line.remove_prefix(leading_blanks(line));
    if (line.size() < 9 || line[0] != '/' || (line[1] != '/' && line[1] != '*') ||
        std::memcmp(line.data() + 2, " KOVA (", 7) != 0) {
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

shown_text show_text(std::string_view text, std::string& escaped, bool utf8) {
    const bool converted = utf8 && std::any_of(text.begin(), text.end(), [](char c) {
                               return static_cast<unsigned char>(c) >= 0x80;
                           });
    if (has_control_bytes(text) || converted) {
        escaped = escape_control_bytes(text);
        if (converted) {
            escaped = cp437_to_utf8(escaped);
        }
        text = escaped;
    }
    return {text, text.find("/*") != std::string_view::npos,
            text.find("*/") != std::string_view::npos, would_splice_next_line(text)};
}

std::string_view file_stem(std::string_view file_name) {
    return file_name.substr(0, file_name.find('.'));
}

namespace {
// How an annotation line is written, decided in one place for the writer and the matcher.
struct line_form {
    bool written = false;
    bool block = false;
    bool quoted = false;
};

inline line_form form_of(const shown_text& stem, const shown_text& text,
                         const annotation_options& options, bool inside_block_comment) {
    // The label is "(STEM-12): " or "(12): "; marks can stand only inside the stem.
    const bool stem_shown = options.show_file;
    if (inside_block_comment && ((stem_shown && stem.holds_close) || text.holds_close)) {
        return {};  // it would end the comment that it stands in
    }
    const bool block = options.c_comments && !inside_block_comment &&
                       !(stem_shown && (stem.holds_open || stem.holds_close)) && !text.holds_open &&
                       !text.holds_close;
    // Quotes also keep a line comment from ending in a backslash.
    return {true, block, options.quote_text || (!block && text.ends_in_splice)};
}

// "12): " into `label`; its end.
char* write_label(char (&label)[16], int record) {
    char* const end = std::to_chars(label, label + sizeof label - 3, record).ptr;
    std::memcpy(end, "): ", 3);
    return end + 3;
}

// Whether `line` ends in `line_end` (an LF or a CR LF, compared without a call).
bool ends_with_line_end(std::string_view line, std::string_view line_end) {
    if (line_end.size() > 2) {
        return line.ends_with(line_end);
    }
    return line.size() >= line_end.size() &&
           (line_end.empty() || (line.back() == line_end.back() &&
                                 line[line.size() - line_end.size()] == line_end.front()));
}

std::size_t decimal_digits(int record) {
    if (record < 100000) {  // every record that can be asked for (at most 32767)
        return record < 10 ? 1 : record < 100 ? 2 : record < 1000 ? 3 : record < 10000 ? 4 : 5;
    }
    std::size_t digits = 6;
    for (std::int64_t bound = 1000000; record >= bound; bound *= 10) {
        ++digits;
    }
    return digits;
}

// Whether the `digits` bytes at `at` are the decimal digits of `record` (a positive number of
// that many digits): read as a number, no text of it written first. A leading zero reads as a
// smaller number.
bool holds_number(const char* at, std::size_t digits, int record) {
    std::int64_t number = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const auto digit = static_cast<unsigned char>(at[i] - '0');
        if (digit > 9) {
            return false;
        }
        number = number * 10 + digit;
    }
    return number == record;
}
}  // namespace

bool append_annotation_line(std::string& out, const shown_text& stem, int record,
                            const shown_text& text, const annotation_options& options,
                            bool inside_block_comment, std::string_view line_end) {
    const line_form form = form_of(stem, text, options, inside_block_comment);
    if (!form.written) {
        return false;
    }
    char label[16];
    char* const label_end = write_label(label, record);
    out += form.block ? block_opener : line_opener;
    out += '(';
    if (options.show_file) {
        out += stem.text;
        out += '-';
    }
    out.append(label, label_end);
    if (form.quoted) {
        out += '\'';
    }
    out += text.text;
    if (form.quoted) {
        out += '\'';
    }
    if (form.block) {
        out += block_closer;
    }
    out += line_end;
    return true;
}

bool may_begin_annotation_line(std::string_view bytes) {
    static_assert(line_opener.substr(0, 3) == block_opener.substr(0, 3));
    return bytes.starts_with(line_opener.substr(0, 3));
}

std::optional<std::size_t> matching_annotation_line(std::string_view bytes, const shown_text& stem,
                                                    int record, const shown_text& text,
                                                    const annotation_options& options,
                                                    bool inside_block_comment,
                                                    std::string_view line_end) {
    const line_form form = form_of(stem, text, options, inside_block_comment);
    if (!form.written) {
        return 0;
    }
    // Every call line of an up-to-date source comes here, and every stale annotation: the line's
    // length is worked out first, and its line end looked for where it must stand, so that a
    // line of another length (most stale ones) costs no comparison of its parts.
    const std::size_t digits = decimal_digits(record);
    const std::size_t label_size = digits + 3;  // "12): "
    const std::size_t stem_size = options.show_file ? stem.text.size() + 1 : 0;
    const std::size_t quotes = form.quoted ? 1 : 0;
    const std::size_t closer = form.block ? block_closer.size() : 0;
    constexpr std::size_t opened = line_opener.size() + 1;  // with the label's '('
    const std::size_t size = opened + stem_size + label_size + quotes + text.text.size() + quotes +
                             closer + line_end.size();
    if (bytes.size() < size || !ends_with_line_end(bytes.substr(0, size), line_end)) {
        return std::nullopt;
    }
    const char* at = bytes.data();
    const auto meets = [&at](std::string_view part) {
        const bool same = std::memcmp(at, part.data(), part.size()) == 0;
        at += part.size();
        return same;
    };
    const bool same = std::memcmp(at, form.block ? "  /* KOVA (" : "  // KOVA (", opened) == 0 &&
                      (at += opened, !options.show_file || (meets(stem.text) && *at++ == '-')) &&
                      holds_number(at, digits, record) &&
                      (at += digits, at[0] == ')' && at[1] == ':' && at[2] == ' ') &&
                      (at += 3, !form.quoted || *at++ == '\'') && meets(text.text) &&
                      (!form.quoted || *at++ == '\'') && (!form.block || meets(block_closer));
    return same ? std::optional<std::size_t>(size) : std::nullopt;
}

bool append_annotation_line(std::string& out, std::string_view file_name, int record,
                            std::string_view record_text, const annotation_options& options,
                            bool inside_block_comment) {
    std::string escaped_stem, escaped_text;
    return append_annotation_line(
        out, show_text(file_stem(file_name), escaped_stem, options.utf8), record,
        show_text(trimmed_record_text(record_text), escaped_text, options.utf8), options,
        inside_block_comment, "\n");
}

std::string annotation_label(std::string_view file_name, int record, std::string_view record_text,
                             const annotation_options& options) {
    std::string line;
    append_annotation_line(line, file_name, record, record_text, options, false);
    std::string_view shown = line;
    shown.remove_prefix(line_opener.size());  // both openers are as long
    shown.remove_suffix(1);                   // the line end
    if (shown.ends_with(block_closer) && line.starts_with(block_opener)) {
        shown.remove_suffix(block_closer.size());
    }
    return std::string(shown);
}

}  // namespace kova
