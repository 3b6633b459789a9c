/*
 * Converts DOS text to plain line-feed text and back, turns code page 437 into UTF-8, and reads
 * decoded text piece by piece. Both DOS conversions copy whole runs found by memchr instead of
 * testing byte by byte. The reader's two methods share one position, so line and word reads can be
 * mixed, each going on where the last one stopped. They return views into the reader's own string,
 * which must outlive them.
 */
#include "common/dos_text.h"

#include "common/text.h"

#include <cstring>

namespace kova {

std::string decode_dos_text(std::string_view bytes) {
    // Without an end mark find gives npos, and substr then keeps all the bytes.
    bytes = bytes.substr(0, bytes.find(end_of_text));
    // The input size is an upper bound, since dropping bytes can only shorten the text; the resize
    // at the end cuts off what was not filled. "a\r\nb\r" starts with 5 bytes and ends as the 3
    // bytes "a\nb".
    std::string text(bytes.size(), '\0');
    char* out = text.data();
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    while (at < end) {
        const auto* cr =
            static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
        const char* const stop = cr == nullptr ? end : cr;
        std::memcpy(out, at, static_cast<std::size_t>(stop - at));
        out += stop - at;
        at = stop + (cr == nullptr ? 0 : 1);
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

// Counts the line feeds first, so that the result is allocated once at its exact size: "a\nb" has
// one and needs 4 bytes. A carriage return already in the text is copied like any other byte, so
// "\r\n" comes out as "\r\r\n".
std::string encode_dos_text(std::string_view text) {
    std::size_t line_feeds = 0;
    for (const char* at = text.data();
         const auto* lf = static_cast<const char*>(
             std::memchr(at, '\n', static_cast<std::size_t>(text.data() + text.size() - at)));
         at = lf + 1) {
        ++line_feeds;
    }
    std::string bytes(text.size() + line_feeds, '\0');
    char* out = bytes.data();
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        const auto* lf =
            static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* const stop = lf == nullptr ? end : lf;
        std::memcpy(out, at, static_cast<std::size_t>(stop - at));
        out += stop - at;
        if (lf == nullptr) {
            break;
        }
        *out++ = '\r';
        *out++ = '\n';
        at = lf + 1;
    }
    return bytes;
}

std::optional<std::string_view> text_reader::read_line() {
    if (at_end()) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(text_).substr(position_);
    const auto lf = rest.find('\n');
    const auto length = lf == std::string_view::npos ? rest.size() : lf + 1;
    position_ += length;
    return rest.substr(0, length);
}

std::optional<std::string_view> text_reader::read_word(bool (*separates)(char)) {
    const std::string_view text = text_;
    std::size_t start = std::min(position_, text.size());
    while (start < text.size() && separates(text[start])) {
        ++start;
    }
    if (start == text.size()) {
        position_ = text.size();
        return std::nullopt;
    }
    std::size_t end = start;
    while (end < text.size() && !separates(text[end])) {
        ++end;
    }
    // Stops on the separator, not behind it: from "ab cd\n" this gives "ab", and a read_line after
    // it gives " cd\n".
    position_ = end;
    return text.substr(start, end - start);
}

namespace {
// The Unicode code points of the bytes 0x80 to 0xFF of code page 437.
constexpr char16_t cp437_upper_half[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,
    0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa,
    0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4,
    0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// The longest form written is three bytes, which reaches 0xFFFF and so covers the 16-bit table
// above. 0x00C7 gives C3 87, and 0x2591 gives E2 96 91.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xc0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    }
}
}  // namespace

std::string cp437_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte from 0x80 up could be negative, pass
        // as below 0x80 and be copied unconverted.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            append_utf8(out, cp437_upper_half[byte - 0x80]);
        }
    }
    return out;
}

}  // namespace kova
