#include "common/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova {
namespace {

TEST(DecimalValue, ConvertsAsTheTextsAreRead) {
    const struct {
        std::string_view text;
        std::int16_t expected;
    } cases[] = {
        {"12", 12},
        {"12)", 12},
        {" \t\n\v\f\r7x", 7},  // every leading white space byte is skipped
        {"+5", 5},
        {"-5", -5},
        {"+-5", 0},  // one sign only
        {"- 5", 0},  // the digits must follow the sign at once
        {"", 0},
        {"STR_X", 0},  // no digit gives 0
        {")12", 0},
        {"32767", 32767},
        {"32768", -32768},  // 2^15 and above come out negative
        {"65535", -1},
        {"65536", 0},
        {"65539", 3},  // only the low 16 bits count
        {"-65539", -3},
        {"99999999999999999999", -1},
        {"0012", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal_value(c.text), c.expected) << '"' << c.text << '"';
    }
}

std::vector<std::string> tokens(std::string_view text, const std::vector<std::string_view>& sets) {
    token_cursor cursor(text);
    std::vector<std::string> taken;
    for (const auto separators : sets) {
        const auto token = cursor.next(separators);
        taken.push_back(token ? "[" + std::string(*token) + "]" : "none");
    }
    return taken;
}

TEST(TokenCursor, TakesTokensWithTheirOwnSeparatorSets) {
    using list = std::vector<std::string>;
    // The registration call's shape: name ( number , space " name "
    EXPECT_EQ(tokens("set_strings_fn(0, \"MAIN.STR\");\n", {"(", ",", "\"", "\""}),
              (list{"[set_strings_fn]", "[0]", "[ ]", "[MAIN.STR]"}));
    // Without the space the third token is the name and the fourth the rest of the line.
    EXPECT_EQ(tokens("set_strings_fn(0,\"MAIN.STR\");\n", {"(", ",", "\"", "\""}),
              (list{"[set_strings_fn]", "[0]", "[MAIN.STR]", "[);\n]"}));
    // Leading separators are skipped; the separator that ends a token is consumed.
    EXPECT_EQ(tokens("3, ))12)x", {",", ")", ")"}), (list{"[3]", "[ ]", "[12]"}));
    EXPECT_EQ(tokens("3,))12", {",", ")", ")"}), (list{"[3]", "[12]", "none"}));
    // Only separators left: no token.
    EXPECT_EQ(tokens("))))", {")"}), (list{"none"}));
    EXPECT_EQ(tokens("", {","}), (list{"none"}));
    // An empty separator set takes all the rest, separators included.
    EXPECT_EQ(tokens("a, b, c", {",", ""}), (list{"[a]", "[ b, c]"}));
    EXPECT_EQ(tokens("a", {"", ""}), (list{"[a]", "none"}));
}

TEST(AsciiUpper, FoldsOnlyTheLettersAToZ) {
    EXPECT_EQ(ascii_upper("c:\\proj\\str\\ \xe4\xfc"), "C:\\PROJ\\STR\\ \xe4\xfc");
}

TEST(FitToWidth, CutsAndPads) {
    EXPECT_EQ(fit_to_width("MAIN.C", 13), "MAIN.C       ");
    EXPECT_EQ(fit_to_width("A_VERY_LONG_NAME.C", 13), "A_VERY_LONG_N");
    EXPECT_EQ(fit_to_width("", 3), "   ");
}

TEST(EscapeControlBytes, KeepsTextAndTabsAndEscapesTheRest) {
    EXPECT_EQ(escape_control_bytes("a\tb"), "a\tb");
    EXPECT_EQ(escape_control_bytes("line\nnext\r"), "line\\nnext\\r");
    EXPECT_EQ(escape_control_bytes(std::string("\x1a\x1b\x00\x7f\xe4", 5)),
              "\\x1a\\x1b\\x00\x7f\xe4");
}

}  // namespace
}  // namespace kova
