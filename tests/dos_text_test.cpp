/*
 * Checks the conversions between DOS text and the program's own: carriage returns and the
 * end-of-text byte on reading, CR LF on writing, and code page 437 to UTF-8. The reader tests
 * drain a text_reader until it returns nothing, once by lines and once by words.
 */
#include "common/dos_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova {
namespace {

TEST(DosText, DecodingDropsEveryCarriageReturnAndStopsAtEndOfText) {
    // Carriage returns go even without a line feed behind them: "b\rc" becomes "bc".
    EXPECT_EQ(decode_dos_text("a\r\nb\rc\r\r\n"), "a\nbc\n");
    EXPECT_EQ(decode_dos_text("kept\r\n\x1alost\r\n"), "kept\n");
    EXPECT_EQ(decode_dos_text("\x1a"), "");
    // The length is given, 3 + 1 + 6 bytes, because a plain literal would end at the NUL.
    EXPECT_EQ(decode_dos_text(std::string("nul\0inside", 10)), std::string("nul\0inside", 10));
}

TEST(DosText, EncodingWritesLineFeedsAsCrLfAndLeavesOtherBytes) {
    EXPECT_EQ(encode_dos_text("a\nb\n"), "a\r\nb\r\n");
    EXPECT_EQ(encode_dos_text("cr\rstays"), "cr\rstays");
    EXPECT_EQ(encode_dos_text("no end"), "no end");
    EXPECT_EQ(encode_dos_text("\n\n"), "\r\n\r\n");
}

std::vector<std::string> all_lines(std::string text) {
    text_reader reader(std::move(text));
    std::vector<std::string> lines;
    // An empty line comes back as "\n", not as nothing, so it does not end the loop.
    while (const auto line = reader.read_line()) {
        lines.emplace_back(*line);
    }
    return lines;
}

TEST(TextReader, ReturnsWholePhysicalLinesOfAnyLength) {
    using list = std::vector<std::string>;
    const std::string long_line(100000, 'x');
    // The last line has no line feed and is returned without one added.
    EXPECT_EQ(all_lines("a\n" + long_line + "\nlast"), (list{"a\n", long_line + "\n", "last"}));
    EXPECT_EQ(all_lines("\n\n"), (list{"\n", "\n"}));
    EXPECT_EQ(all_lines(""), list{});
}

TEST(TextReader, ReadsWhiteSpaceSeparatedWords) {
    text_reader reader("  C:\\PROJ\\MAIN.obj\tMENU.obj\n\v\f+ \n");
    std::vector<std::string> words;
    while (const auto word = reader.read_word()) {
        words.emplace_back(*word);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"C:\\PROJ\\MAIN.obj", "MENU.obj", "+"}));
    // Asking again past the end still gives nothing.
    EXPECT_FALSE(reader.read_word());
}

TEST(Cp437, BytesAbove0x7fBecomeTheirCharactersInUtf8) {
    const struct {
        std::string_view cp437;
        std::string_view utf8;
    } cases[] = {
        {"plain ASCII\t\x01", "plain ASCII\t\x01"},
        {"Caf\x82 cr\x8ame", "Caf\u00e9 cr\u00e8me"},
        {"\xc9\xcd\xbb\xb3\xb0\xdb", "\u2554\u2550\u2557\u2502\u2591\u2588"},
        {"\x80\xe1\xe3\xf8\xfd\xff", "\u00c7\u00df\u03c0\u00b0\u00b2\u00a0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp437_to_utf8(c.cp437), c.utf8);
    }
}

}  // namespace
}  // namespace kova
