/*
 * Keeps a document's text together with the byte offsets where its lines start, and converts
 * between those offsets and the editor's line and character positions. line_starts_ is derived
 * from text_, so whatever changes the text must call index_lines before any lookup. Conversions
 * find the line first and then walk its characters, with character_at supplying the byte and
 * UTF-16 lengths.
 */
#include "lsp/document.h"

#include <algorithm>

namespace kova::lsp {

namespace {
// The length of the UTF-8 sequence that starts with `lead`, or 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    // Covers ASCII, continuation bytes, and 0xc0 and 0xc1, which could only start overlong forms.
    if (lead < 0xc2) {
        return 1;
    }
    if (lead < 0xe0) {
        return 2;
    }
    if (lead < 0xf0) {
        return 3;
    }
    return lead < 0xf5 ? 4 : 1;
}

// One character's bytes at `at` and its UTF-16 units: a malformed byte is one of each.
std::pair<std::size_t, std::size_t> character_at(std::string_view text, std::size_t at) {
    const std::size_t length = utf8_sequence_at(text, at);
    // Stepping one byte over malformed input keeps the loops that use this moving forward. A
    // four-byte character counts as two units because UTF-16 writes it as a surrogate pair.
    if (length == 0) {
        return {1, 1};
    }
    return {length, length == 4 ? 2 : 1};
}
}  // namespace

// `at` must lie inside the text, as the lead byte is read unchecked.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return 1;
    }
    const std::size_t length = sequence_length(lead);
    // ASCII has already returned, so length 1 here means a byte that cannot start a sequence.
    if (length == 1 || at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) {
            return 0;
        }
    }
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
        (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f)) {
        return 0;  // overlong, a surrogate, or past U+10FFFF
    }
    return length;
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto [bytes, counted] = character_at(utf8, at);
        at += bytes;
        units += counted;
    }
    return units;
}

bool is_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence_at(bytes, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

text_document::text_document(std::string text, long long version)
    : text_(std::move(text)), version_(version) {
    index_lines();
}

void text_document::index_lines() {
    line_starts_.assign(1, 0);
    for (std::size_t at = 0; at < text_.size(); ++at) {
        const char c = text_[at];
        // In CR LF only the LF counts: "a\r\nb" has lines starting at 0 and 3. Empty text still
        // has one line, and text ending in a line end has an empty last line.
        if (c == '\n' || (c == '\r' && (at + 1 == text_.size() || text_[at + 1] != '\n'))) {
            line_starts_.push_back(at + 1);
        }
    }
}

std::size_t text_document::line_end(std::size_t index) const {
    std::size_t end = index + 1 < line_starts_.size() ? line_starts_[index + 1] : text_.size();
    if (end > line_starts_[index] && text_[end - 1] == '\n') {
        --end;
    }
    if (end > line_starts_[index] && text_[end - 1] == '\r') {
        --end;
    }
    return end;
}

std::string_view text_document::line(std::size_t index) const {
    const std::size_t start = line_starts_[index];
    return std::string_view(text_).substr(start, line_end(index) - start);
}

std::size_t text_document::line_of(std::size_t offset) const {
    const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    return static_cast<std::size_t>(after - line_starts_.begin()) - 1;
}

std::size_t text_document::offset_of(position at, position_encoding encoding) const {
    if (at.line >= line_starts_.size()) {
        return text_.size();
    }
    const std::size_t start = line_starts_[at.line];
    const std::string_view text = line(at.line);
    if (encoding == position_encoding::utf8) {
        return start + std::min(at.character, text.size());
    }
    std::size_t bytes = 0;
    for (std::size_t units = 0; bytes < text.size() && units < at.character;) {
        const auto [length, counted] = character_at(text, bytes);
        if (units + counted > at.character) {
            break;  // inside a surrogate pair: the character's start
        }
        bytes += length;
        units += counted;
    }
    return start + bytes;
}

position text_document::position_of(std::size_t offset, position_encoding encoding) const {
    offset = std::min(offset, text_.size());
    const std::size_t index = line_of(offset);
    const std::size_t start = line_starts_[index];
    const std::string_view text = line(index);
    // An offset within the line end counts as the end of the line's text.
    const std::size_t into = std::min(offset - start, text.size());
    if (encoding == position_encoding::utf8) {
        return {index, into};
    }
    std::size_t units = 0;
    for (std::size_t at = 0; at < into;) {
        const auto [length, counted] = character_at(text, at);
        // For "a" followed by a four-byte character, offset 3 lies inside the latter, so the
        // result is 1 unit, the position just before it.
        if (at + length > into) {
            break;
        }
        at += length;
        units += counted;
    }
    return {index, units};
}

void text_document::replace(position from, position to, std::string_view with,
                            position_encoding encoding) {
    // Both offsets are taken from the old text, before the replacement shifts anything. The
    // version stays as it is; set_version changes it.
    std::size_t begin = offset_of(from, encoding);
    std::size_t end = offset_of(to, encoding);
    if (end < begin) {
        std::swap(begin, end);
    }
    text_.replace(begin, end - begin, with);
    index_lines();
}

void text_document::replace_all(std::string text) {
    text_ = std::move(text);
    index_lines();
}

}  // namespace kova::lsp
