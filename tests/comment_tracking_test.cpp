#include "annotate/comment_tracking.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova {
namespace {

// Whether each line may be scanned, for a sequence of lines.
std::vector<bool> scanned(const std::vector<std::string_view>& lines) {
    std::string text;
    for (const auto line : lines) {
        text += line;
    }
    marker_comment_tracker tracker;
    std::vector<bool> result;
    std::size_t start = 0;
    for (const auto line : lines) {
        result.push_back(tracker.take_line(line));
        start += line.size();
    }
    return result;
}

TEST(MarkerCommentTracker, LooksAtTheFirstMarkOfALineOnly) {
    using list = std::vector<bool>;
    EXPECT_EQ(scanned({"a\n", "/* open\n", "inside\n", "close */\n", "after\n"}),
              (list{true, false, false, false, true}));
    EXPECT_EQ(scanned({"x /* closed */ y\n", "next\n"}), (list{false, true}));
    // Outside a comment /*/ opens and closes it: the search for */ starts at the /*.
    EXPECT_EQ(scanned({"/*/\n", "next\n"}), (list{false, true}));
    // Inside a comment */* keeps it open.
    EXPECT_EQ(scanned({"/*\n", "*/*\n", "still\n", "*/\n", "out\n"}),
              (list{false, false, false, false, true}));
    // Only the first mark counts: "/* a */ b /* c" is taken as closed.
    EXPECT_EQ(scanned({"/* a */ b /* c\n", "next\n"}), (list{false, true}));
    // A close then an open further on keeps the comment open.
    EXPECT_EQ(scanned({"/*\n", "*/ x /*\n", "in\n"}), (list{false, false, false}));
    // Line comments are not tracked; marks in strings count.
    EXPECT_EQ(scanned({"// x /* y\n", "next\n"}), (list{false, false}));
    EXPECT_EQ(scanned({"s = \"/*\";\n", "next\n"}), (list{false, false}));
}

TEST(ContinuesOnNextLine, BackslashOrTrigraphWithOnlyBlanksBehind) {
    const struct {
        std::string_view line;
        bool continues;
    } cases[] = {
        {"#define X \\\n", true},
        {"#define X \\  \t\n", true},
        {"#define X ?\?/\n", true},
        {"#define X ?\?/ \n", true},
        {"last \\", true},
        {"#define X \\\r\n", true},
        {"last \\\r", true},    // a lone CR ends a last line
        {"a \\\r\r\n", false},  // the backslash joined the empty line behind its CR
        {"a \\\rb\n", false},
        {"a \\ b\n", false},
        {"a ??\n", false},
        {"a\n", false},
        {"\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(continues_on_next_line(c.line), c.continues) << c.line;
    }
}

// Whether C is inside a block comment after each line.
std::vector<bool> in_block(const std::vector<std::string_view>& lines) {
    c_comment_state state;
    std::vector<bool> result;
    for (const auto line : lines) {
        state.take(line);
        result.push_back(state.in_block_comment());
    }
    return result;
}

// The same lines taken in pieces of every size give the same answer at the end.
TEST(CCommentState, PiecesMayEndAnywhere) {
    const std::string text =
        "a /\\\n* b *\\\n/ c = \"x\\\"/*\"; d = '/'; /* e ?\?/\n */ f // g \\\n h /* in the line "
        "comment\n/* i\n";
    c_comment_state whole;
    whole.take(text);
    ASSERT_TRUE(whole.in_block_comment());
    for (std::size_t piece = 1; piece < 8; ++piece) {
        c_comment_state state;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            state.take(std::string_view(text).substr(at, piece));
        }
        EXPECT_TRUE(state.in_block_comment()) << piece;
    }
}

TEST(CCommentState, FollowsTheLanguagesRules) {
    using list = std::vector<bool>;
    EXPECT_EQ(in_block({"/*/\n", "x\n", "*/\n"}), (list{true, true, false}));
    EXPECT_EQ(in_block({"/* a */ b /* c\n", "d */ e\n"}), (list{true, false}));
    EXPECT_EQ(in_block({"/* a */*/\n"}), (list{false}));
    EXPECT_EQ(in_block({"/**/\n", "/***/\n", "/* **/\n"}), (list{false, false, false}));
    EXPECT_EQ(in_block({"/* a *\n", "/ still\n"}), (list{true, true}));
    // Marks inside literals and line comments do not count.
    EXPECT_EQ(in_block({"s = \"/*\";\n", "c = '/'; d = '*';\n"}), (list{false, false}));
    EXPECT_EQ(in_block({"s = \"\\\"/*\";\n"}), (list{false}));
    EXPECT_EQ(in_block({"s = \"\\\\\"; /* open\n"}), (list{true}));
    EXPECT_EQ(in_block({"// line /* not a comment\n", "x\n"}), (list{false, false}));
    // A continued line comment goes on; a splice joins the halves of a mark.
    EXPECT_EQ(in_block({"// a \\\n", "/* b\n", "c\n"}), (list{false, false, false}));
    EXPECT_EQ(in_block({"x = 1 /\\\n", "* comment\n", "*/\n"}), (list{false, true, false}));
    EXPECT_EQ(in_block({"s = \"a\\\n", "/* b\";\n", "c\n"}), (list{false, false, false}));
    // The trigraph ??/ is a backslash: it escapes the quote.
    EXPECT_EQ(in_block({"s = \"?\?/\" /* \";\n"}), (list{false}));
    // A literal left open ends with its line.
    EXPECT_EQ(in_block({"don't /*\n", "x\n"}), (list{false, false}));
}

// Compilers end a line at an LF, a CR LF or a lone CR.
TEST(CCommentState, ALoneCarriageReturnEndsALine) {
    using list = std::vector<bool>;
    EXPECT_EQ(in_block({"// note\r/* open\n"}), (list{true}));
    EXPECT_EQ(in_block({"// note\r\n", "/* open\n"}), (list{false, true}));
    EXPECT_EQ(in_block({"// note \\\r/* still the comment\n"}), (list{false}));
    EXPECT_EQ(in_block({"// note \\\r\n", "/* still the comment\n", "x\n"}),
              (list{false, false, false}));
    EXPECT_EQ(in_block({"s = \"open\r/* a comment\n"}), (list{true}));
    EXPECT_EQ(in_block({"x = 1 /\\\r* comment\n"}), (list{true}));
    EXPECT_EQ(in_block({"// two line ends\r\r/* open\n"}), (list{true}));
    // A CR LF split between two pieces is one line end.
    EXPECT_EQ(in_block({"// a \\\r", "\n", "/* b\n", "c\n"}), (list{false, false, false, false}));
}

}  // namespace
}  // namespace kova
