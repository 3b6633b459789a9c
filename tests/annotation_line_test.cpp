#include "annotate/annotation_line.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

// The annotation line, or nothing where it is left out.
std::optional<std::string> annotation_line(std::string_view file_name, int record,
                                           std::string_view record_text,
                                           const annotation_options& options,
                                           bool inside_block_comment) {
    std::string line;
    if (!append_annotation_line(line, file_name, record, record_text, options,
                                inside_block_comment)) {
        return std::nullopt;
    }
    return line;
}

annotation_options options_of(std::string_view letters) {
    return {letters.find('C') != std::string_view::npos,
            letters.find('Q') != std::string_view::npos,
            letters.find('F') != std::string_view::npos};
}

TEST(AnnotationLine, FormsForEveryOptionCombination) {
    const struct {
        std::string_view options;
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"", "Hello", "  // KOVA (12): Hello\n"},
        {"C", "Hello", "  /* KOVA (12): Hello */\n"},
        {"Q", "Hello", "  // KOVA (12): 'Hello'\n"},
        {"F", "Hello", "  // KOVA (MAIN-12): Hello\n"},
        {"CQ", "Hello", "  /* KOVA (12): 'Hello' */\n"},
        {"CF", "Hello", "  /* KOVA (MAIN-12): Hello */\n"},
        {"QF", "Hello", "  // KOVA (MAIN-12): 'Hello'\n"},
        {"CQF", "Hello", "  /* KOVA (MAIN-12): 'Hello' */\n"},
        {"", "\r\nHello\r\n", "  // KOVA (12): Hello\n"},
        {"CQF", "\n\r\rHello\n\n\r", "  /* KOVA (MAIN-12): 'Hello' */\n"},
        // Empty texts still make a line.
        {"", "", "  // KOVA (12): \n"},
        {"Q", "\r\n", "  // KOVA (12): ''\n"},
        {"C", "", "  /* KOVA (12):  */\n"},
        {"CQF", "", "  /* KOVA (MAIN-12): '' */\n"},
        // A text holding a mark is always a line comment, without the closer.
        {"C", "a */ b", "  // KOVA (12): a */ b\n"},
        {"CQ", "x /* y", "  // KOVA (12): 'x /* y'\n"},
        {"", "a */ b", "  // KOVA (12): a */ b\n"},
        // Control bytes are written as C escapes; tabs and other bytes stay.
        {"", "one\ntwo\rthree\x1a\x01\tend\xe4",
         "  // KOVA (12): one\\ntwo\\rthree\\x1a\\x01\tend\xe4\n"},
        {"C", "a\nb", "  /* KOVA (12): a\\nb */\n"},
        // A line comment never ends in a backslash or ??/: the text is quoted then.
        {"", "C:\\DIR\\", "  // KOVA (12): 'C:\\DIR\\'\n"},
        {"", "back\\ \t", "  // KOVA (12): 'back\\ \t'\n"},
        {"", "what?\?/", "  // KOVA (12): 'what?\?/'\n"},
        {"", "what?\?/  ", "  // KOVA (12): 'what?\?/  '\n"},
        {"", "\\x", "  // KOVA (12): \\x\n"},
        {"C", "C:\\DIR\\", "  /* KOVA (12): C:\\DIR\\ */\n"},
        {"C", "*/ C:\\", "  // KOVA (12): '*/ C:\\'\n"},
        {"Q", "C:\\", "  // KOVA (12): 'C:\\'\n"},
    };
    for (const auto& c : cases) {
        const auto line = annotation_line("MAIN.STR", 12, c.text, options_of(c.options), false);
        ASSERT_TRUE(line) << c.options << " " << c.text;
        EXPECT_EQ(*line, c.expected) << "options " << c.options;
        EXPECT_TRUE(is_earlier_annotation(*line)) << *line;
    }
}

// Every byte value at every place of a text two words long, and behind a tab or a byte that
// borrows from its neighbour: only a byte below 0x20 other than the tab is escaped.
TEST(AnnotationLine, OnlyControlBytesOtherThanTheTabAreEscaped) {
    for (const char neighbour : {'a', '\t', '\x20', '\x80', '\xff'}) {
        for (std::size_t at = 0; at < 17; ++at) {
            for (int value = 0; value < 256; ++value) {
                std::string text(17, neighbour);
                text[at] = static_cast<char>(value);
                const bool control = value < 0x20 && value != '\t';
                std::string escaped;
                show_text(text, escaped, false);
                EXPECT_EQ(!escaped.empty(), control)
                    << "byte " << value << " at " << at << " among " << int{neighbour};
            }
        }
    }
}

TEST(AnnotationLine, TheFileNameIsCutBeforeItsFirstDot) {
    const annotation_options file{false, false, true};
    EXPECT_EQ(*annotation_line("MAIN", 3, "x", file, false), "  // KOVA (MAIN-3): x\n");
    EXPECT_EQ(*annotation_line("A.B.STR", 3, "x", file, false), "  // KOVA (A-3): x\n");
    EXPECT_EQ(*annotation_line(".STR", 3, "x", file, false), "  // KOVA (-3): x\n");
    EXPECT_EQ(*annotation_line("DIR\\N\nX.STR", 3, "x", file, false),
              "  // KOVA (DIR\\N\\nX-3): x\n");
    // A name holding a comment mark keeps the block form from ending early.
    EXPECT_EQ(*annotation_line("SUB*/M.STR", 3, "x", {true, false, true}, false),
              "  // KOVA (SUB*/M-3): x\n");
}

TEST(AnnotationLine, InsideABlockCommentOnlyTheLineFormAndNeverAClose) {
    const annotation_options block{true, false, false};
    EXPECT_EQ(*annotation_line("M.STR", 1, "Hello", block, true), "  // KOVA (1): Hello\n");
    EXPECT_EQ(*annotation_line("M.STR", 1, "a /* b", block, true), "  // KOVA (1): a /* b\n");
    EXPECT_FALSE(annotation_line("M.STR", 1, "a */ b", block, true));
    EXPECT_FALSE(annotation_line("M.STR", 1, "a */ b", {}, true));
    EXPECT_FALSE(annotation_line("X*/Y.STR", 1, "a", {false, false, true}, true));
}

// An up-to-date source is checked by matching each annotation line where it stands: the matcher
// takes exactly the line the writer writes, in every form, and nothing that differs from it by a
// byte or ends early.
TEST(AnnotationLine, TheMatcherTakesExactlyTheLineTheWriterWrites) {
    for (const std::string_view letters : {"", "C", "Q", "F", "CQF"}) {
        const annotation_options options = options_of(letters);
        for (const std::string_view file : {"MAIN.STR", "SUB*/M.STR"}) {
            for (const std::string_view text :
                 {"Hello", "", "a */ b", "x /* y", "C:\\DIR\\", "one\ntwo"}) {
                for (const int record : {1, 12, 32767}) {
                    for (const bool inside : {false, true}) {
                        for (const std::string_view line_end : {"\n", "\r\n"}) {
                            std::string stem_escapes, text_escapes;
                            const shown_text stem = show_text(file_stem(file), stem_escapes);
                            const shown_text shown = show_text(text, text_escapes);
                            std::string line;
                            const bool written = append_annotation_line(line, stem, record, shown,
                                                                        options, inside, line_end);
                            const auto match = [&](std::string_view bytes) {
                                return matching_annotation_line(bytes, stem, record, shown, options,
                                                                inside, line_end);
                            };
                            const std::string where = std::string(letters) + " " +
                                                      std::string(file) + " " + std::string(text) +
                                                      " " + std::to_string(record);
                            if (!written) {
                                EXPECT_EQ(match("  // KOVA (1): x\n"), 0U) << where;
                                continue;
                            }
                            EXPECT_EQ(match(line + "  next();\n"), line.size()) << where;
                            for (std::size_t cut = 0; cut < line.size(); ++cut) {
                                EXPECT_FALSE(match(std::string_view(line).substr(0, cut)))
                                    << where << " cut at " << cut;
                                std::string changed = line;
                                changed[cut] = changed[cut] == '1' ? '0' : '1';
                                EXPECT_FALSE(match(changed)) << where << " changed at " << cut;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(EarlierAnnotation, OnlyTheToolsOwnLinesAreRecognised) {
    const struct {
        std::string_view line;
        bool dropped;
    } cases[] = {
        {"  // KOVA (12): Hello\n", true},
        {"  /* KOVA (MAIN-12): Hello */\n", true},
        {"// KOVA (1): x", true},
        {"\t\t  // KOVA (7): re-indented\n", true},
        {"/* KOVA (MAIN-3): \n", true},
        {"// KOVA (x): no digit\n", false},
        {"// KOVA (12) missing colon\n", false},
        {"// KOVA (): \n", false},
        {"  // KOVA is the tool that writes these lines (1): x\n", false},
        {"  // KOVA(12): no space\n", false},
        {"  //KOVA (12): x\n", false},
        {"  x = 1; // KOVA (12): trailing\n", false},
        {"  puts(\"KOVA (1): \");\n", false},
        {"#define KOVA_VERSION 2\n", false},
        {"  /* KOVA */\n", false},
        {"", false},
        {"  \n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_earlier_annotation(c.line), c.dropped) << c.line;
    }
    // Any run of spaces and tabs before it, short or long (the blanks are counted eight bytes a
    // step), and nothing but blanks or another byte behind them.
    for (std::size_t blanks = 0; blanks < 20; ++blanks) {
        std::string indent;
        for (std::size_t i = 0; i < blanks; ++i) {
            indent += i % 3 == 2 ? '\t' : ' ';
        }
        EXPECT_TRUE(is_earlier_annotation(indent + "// KOVA (4): x\n")) << blanks;
        EXPECT_FALSE(is_earlier_annotation(indent + "x// KOVA (4): x\n")) << blanks;
        EXPECT_FALSE(is_earlier_annotation(indent + "\v// KOVA (4): x\n")) << blanks;
        EXPECT_FALSE(is_earlier_annotation(indent)) << blanks;
    }
}

}  // namespace
}  // namespace kova
