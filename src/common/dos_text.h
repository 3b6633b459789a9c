// DOS text files. Reading drops every carriage return (0x0D) wherever it stands and stops at the
// first 0x1A, which ends the text. Writing puts out every line feed as CR LF.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace kova {

inline constexpr char end_of_text = '\x1a';

// The text of a DOS text file's raw bytes.
std::string decode_dos_text(std::string_view bytes);
// The raw bytes of a text: every LF becomes CR LF.
std::string encode_dos_text(std::string_view text);

// A text in code page 437 (the DOS one) as UTF-8: the bytes below 0x80 as they are, every other
// byte as its character (accented letters, box drawing, symbols).
std::string cp437_to_utf8(std::string_view text);

// Reads a decoded text line by line or word by word. Lines are whole physical lines of any
// length, each with its line feed; a last line without one is returned without one.
class text_reader {
public:
    explicit text_reader(std::string text) : text_(std::move(text)) {}

    std::optional<std::string_view> read_line();
    // The next run of bytes that `separates` turns away (by default space, \t, \n, \v, \f
    // and \r).
    std::optional<std::string_view> read_word(bool (*separates)(char) = is_white_space);

private:
    bool at_end() const { return position_ >= text_.size(); }

    std::string text_;
    std::size_t position_ = 0;
};

}  // namespace kova
