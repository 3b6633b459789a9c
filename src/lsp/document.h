// An open text document as the editor has it: its bytes (UTF-8, as the protocol carries text),
// its version, and where its lines start. Positions are (line, character) with lines ended as
// the protocol ends them (LF, CR LF or a lone CR) and characters counted in the encoding agreed
// at initialisation: UTF-16 code units, or UTF-8 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kova::lsp {

enum class position_encoding { utf16, utf8 };

struct position {
    std::size_t line = 0;
    std::size_t character = 0;
};

class text_document {
public:
    text_document(std::string text, long long version);

    const std::string& text() const { return text_; }
    long long version() const { return version_; }
    void set_version(long long version) { version_ = version; }

    // The byte offset of a position; a line past the last is the text's end and a character
    // past its line's end is that end, as the protocol has it.
    std::size_t offset_of(position at, position_encoding encoding) const;
    // The position of a byte offset (one inside a character counts as that character's start).
    position position_of(std::size_t offset, position_encoding encoding) const;
    // The position behind the last byte.
    position end(position_encoding encoding) const { return position_of(text_.size(), encoding); }

    // Replaces the bytes between two positions (a change event with a range).
    void replace(position from, position to, std::string_view with, position_encoding encoding);
    void replace_all(std::string text);

    std::size_t line_count() const { return line_starts_.size(); }
    // The line's bytes without its line end.
    std::string_view line(std::size_t index) const;
    std::size_t line_start(std::size_t index) const { return line_starts_[index]; }
    // The line that holds the byte offset.
    std::size_t line_of(std::size_t offset) const;

private:
    void index_lines();
    std::size_t line_end(std::size_t index) const;

    std::string text_;
    long long version_;
    std::vector<std::size_t> line_starts_;
};

// The UTF-16 code units of UTF-8 bytes (a malformed byte counts as one unit).
std::size_t utf16_length(std::string_view utf8);
// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence at `at`, or 0 where the bytes there are none.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at);

}  // namespace kova::lsp
