#include "common/dos_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova {
namespace {

TEST(DosText, DecodingDropsEveryCarriageReturnAndStopsAtEndOfText) {
    EXPECT_EQ(decode_dos_text("a\r\nb\rc\r\r\n"), "a\nbc\n");
    EXPECT_EQ(decode_dos_text("kept\r\n\x1alost\r\n"), "kept\n");
    EXPECT_EQ(decode_dos_text("\x1a"), "");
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
    while (const auto line = reader.read_line()) {
        lines.emplace_back(*line);
    }
    return lines;
}

TEST(TextReader, ReturnsWholePhysicalLinesOfAnyLength) {
    using list = std::vector<std::string>;
    const std::string long_line(100000, 'x');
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
    EXPECT_FALSE(reader.read_word());
}

}  // namespace
}  // namespace kova
