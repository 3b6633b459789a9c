#include "annotate/annotator.h"

#include <gtest/gtest.h>

#include "platform/memory_console.h"
#include "platform/memory_file_system.h"
#include "string_files.h"

namespace kova {
namespace {

// String file 0 is MAIN.STR with 40 records ("M1" .. "M40", record 12 "Hello"), string file 1
// MENU.STR with 5 ("Menu1" .. "Menu5"); slot 1 has the alias MENU_MSG(.
struct annotator_fixture : ::testing::Test {
    platform::memory_file_system files;
    platform::memory_console console{false};
    std::unique_ptr<panel> status = make_panel(console);
    string_store store{files};
    slot_table slots{};
    run_flags flags;

    annotator_fixture() {
        std::vector<std::string> main_texts;
        for (int n = 1; n <= 40; ++n) {
            main_texts.push_back(n == 12 ? "Hello" : "M" + std::to_string(n));
        }
        files.add_file("S/MAIN.STR", testing::headerless_string_file(main_texts));
        files.add_file("S/MENU.STR", testing::string_file_with_header(
                                         16, {"Menu1", "Menu2", "Menu3", "Menu4", "Menu5"}));
        register_file(0, "MAIN.STR");
        register_file(1, "MENU.STR");
        slots[1].alias = "MENU_MSG(";
        flags.name_count = 2;
    }

    void register_file(int slot, const std::string& name) {
        slots[slot].name = name;
        ASSERT_EQ(store.open_string_file(slot, "S", name, 0), 0);
    }

    std::string annotate(std::string_view source) {
        source_annotator annotator(flags, slots, store, *status);
        return annotator.annotate_source(source);
    }
};

TEST_F(annotator_fixture, TheLineLoop) {
    const struct {
        std::string_view name;
        std::string_view source;
        std::string_view expected;
    } cases[] = {
        {"an indented call", "    x = get_stringx(0, 12);\n",
         "    x = get_stringx(0, 12);\n  // KOVA (12): Hello\n"},
        {"no space after the comma", "\tget_stringx(0,12);\n",
         "\tget_stringx(0,12);\n  // KOVA (12): Hello\n"},
        {"a call at the start of a line", "get_stringx(0, 12);\n", "get_stringx(0, 12);\n"},
        {"a space after the parenthesis", "  get_stringx( 0, 12);\n", "  get_stringx( 0, 12);\n"},
        {"a closed block comment on the line", "  get_stringx(0, 12); /* note */\n",
         "  get_stringx(0, 12); /* note */\n"},
        {"inside a block comment",
         "/* start\n  get_stringx(0, 1);\n  get_stringx(0, 2); */\n  get_stringx(0, 3);\n",
         "/* start\n  get_stringx(0, 1);\n  get_stringx(0, 2); */\n  get_stringx(0, 3);\n"
         "  // KOVA (3): M3\n"},
        {"two calls for slot 0 and one for slot 1",
         "  f(get_stringx(1, 2), get_stringx(0, 5), get_stringx(0, 6));\n",
         "  f(get_stringx(1, 2), get_stringx(0, 5), get_stringx(0, 6));\n"
         "  // KOVA (5): M5\n  // KOVA (6): M6\n  // KOVA (2): Menu2\n"},
        {"symbolic, zero and too large record numbers",
         "  get_stringx(0, N); get_stringx(0, 0); get_stringx(0, 41); get_stringx(0, -1);\n",
         "  get_stringx(0, N); get_stringx(0, 0); get_stringx(0, 41); get_stringx(0, -1);\n"},
        {"the last record", "  get_stringx(0, 40);\n",
         "  get_stringx(0, 40);\n  // KOVA (40): M40\n"},
        {"a leading zero in the slot number", "  get_stringx(01, 5);\n", "  get_stringx(01, 5);\n"},
        {"slot 1's key does not match slot 10", "  get_stringx(10, 1);\n",
         "  get_stringx(10, 1);\n"},
        {"the record number skips leading parentheses", "  get_stringx(0,))7)\n",
         "  get_stringx(0,))7)\n  // KOVA (7): M7\n"},
        {"the alias with its parenthesis", "  MENU_MSG(4);\n",
         "  MENU_MSG(4);\n  // KOVA (4): Menu4\n"},
        {"the alias and the call form", "  MENU_MSG(1); get_stringx(1, 3);\n",
         "  MENU_MSG(1); get_stringx(1, 3);\n  // KOVA (3): Menu3\n  // KOVA (1): Menu1\n"},
        {"earlier annotations are dropped",
         "  get_stringx(0, 12);\n  // KOVA (12): old text\n  /* KOVA (MAIN-3): x */\n",
         "  get_stringx(0, 12);\n  // KOVA (12): Hello\n"},
        {"other lines with the word are kept and scanned",
         "  puts(\"KOVA\"); get_stringx(0, 1);\n#define KOVA_VERSION 1\n",
         "  puts(\"KOVA\"); get_stringx(0, 1);\n  // KOVA (1): M1\n#define KOVA_VERSION 1\n"},
        {"a dropped line does not open a comment",
         "  // KOVA (1): text /* open\n  get_stringx(0, 2);\n",
         "  get_stringx(0, 2);\n  // KOVA (2): M2\n"},
        {"a last line without a line end", "  get_stringx(0, 1);",
         "  get_stringx(0, 1);\n  // KOVA (1): M1\n"},
        {"a last line without a line end and no annotation", "  get_stringx(0, 99);",
         "  get_stringx(0, 99);"},
        {"annotations wait for the end of a continued line",
         "#define A(x) \\\n  get_stringx(0, 1) + \\\n  get_stringx(0, 2)\nint a;\n",
         "#define A(x) \\\n  get_stringx(0, 1) + \\\n  get_stringx(0, 2)\n"
         "  // KOVA (1): M1\n  // KOVA (2): M2\nint a;\n"},
        {"a trigraph continuation", "  get_stringx(0, 1) ?\?/ \n  x;\n",
         "  get_stringx(0, 1) ?\?/ \n  x;\n  // KOVA (1): M1\n"},
        {"a continuation on the last line leaves no place", "  get_stringx(0, 1) \\\n",
         "  get_stringx(0, 1) \\\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotate(c.source), c.expected) << c.name;
    }
}

TEST_F(annotator_fixture, ALongLineIsScannedWhole) {
    const std::string line =
        "  get_stringx(0, 1);" + std::string(5000, ' ') + "get_stringx(0, 2);\n";
    EXPECT_EQ(annotate(line), line + "  // KOVA (1): M1\n  // KOVA (2): M2\n");
}

TEST_F(annotator_fixture, OnlySlotsBelowTheRegistrationCountAreScanned) {
    // Only string file 5 registered: name_count is 1, so only slot 0 is looked for.
    slots = {};
    register_file(5, "MAIN.STR");
    slots[5].alias = "MSG(";
    flags.name_count = 1;
    EXPECT_EQ(annotate("  get_stringx(5, 1); MSG(1);\n"), "  get_stringx(5, 1); MSG(1);\n");
}

TEST_F(annotator_fixture, AliasRules) {
    slots[1].alias = "MENU_MSG";
    EXPECT_EQ(annotate("  MENU_MSG(4);\n"), "  MENU_MSG(4);\n");  // "(4" converts to 0
    slots[0].alias = "get_stringx(MAIN_STR,";
    EXPECT_EQ(annotate("  get_stringx(MAIN_STR, 12);\n"),
              "  get_stringx(MAIN_STR, 12);\n  // KOVA (12): Hello\n");
    slots[0].alias = "\xfe";  // the byte that marks found occurrences
    EXPECT_EQ(annotate("  \xfe"
                       "3 \xfe"
                       "4\n"),
              "  \xfe"
              "3 \xfe"
              "4\n  // KOVA (3): M3\n  // KOVA (4): M4\n");
    // A call found by the call form is not found again by an alias.
    slots[0].alias = "get_stringx(";
    EXPECT_EQ(annotate("  get_stringx(0, 2);\n"), "  get_stringx(0, 2);\n  // KOVA (2): M2\n");
}

TEST_F(annotator_fixture, AnnotationsThatWouldChangeTheProgramAreNotWritten) {
    flags.c_comments = true;
    files.add_file("S/HOSTILE.STR",
                   testing::headerless_string_file({"ends */ here", "plain", "/* opens"}));
    register_file(2, "HOSTILE.STR");
    slots[2].alias = "H(";
    flags.name_count = 3;
    // The tracker takes the line after "/*/" for code, but C is still inside the comment there.
    EXPECT_EQ(annotate("/*/\n  H(1) H(2) H(3)\n*/\n"),
              "/*/\n  H(1) H(2) H(3)\n  // KOVA (2): plain\n  // KOVA (3): /* opens\n*/\n");
    EXPECT_EQ(console.output.find("Comments: "), std::string::npos);
    // Outside a comment each form is as the options say.
    EXPECT_EQ(annotate("  H(1) H(2)\n"),
              "  H(1) H(2)\n  // KOVA (1): ends */ here\n  /* KOVA (2): plain */\n");
}

TEST_F(annotator_fixture, LineEndsAndTheEndOfTextMarker) {
    const struct {
        std::string_view name;
        std::string source;
        std::string expected;
    } cases[] = {
        {"LF stays LF", "  get_stringx(0, 1);\nx\n",
         "  get_stringx(0, 1);\n  // KOVA (1): M1\nx\n"},
        {"CR LF stays CR LF", "  get_stringx(0, 1);\r\nx\r\n",
         "  get_stringx(0, 1);\r\n  // KOVA (1): M1\r\nx\r\n"},
        {"a CR LF continuation", "#define A \\\r\n  get_stringx(0, 1) \\  \r\n  + 1\r\nx\r\n",
         "#define A \\\r\n  get_stringx(0, 1) \\  \r\n  + 1\r\n  // KOVA (1): M1\r\nx\r\n"},
        {"a CR LF continuation with a lone CR elsewhere",
         "a\rb\r\n  get_stringx(0, 1) \\\r\n  + 1\r\n",
         "ab\r\n  get_stringx(0, 1) \\\r\n  + 1\r\n  // KOVA (1): M1\r\n"},
        {"a CR LF file's lone CR is dropped", "a\rb\r\n", "ab\r\n"},
        {"a CR at the very end is dropped", "x\r\n\r", "x\r\n"},
        {"line ends past sixteen bytes are checked too",
         std::string(40, 'a') + "\r\n" + std::string(20, 'b') + "\n",
         std::string(40, 'a') + "\r\n" + std::string(20, 'b') + "\r\n"},
        {"a file with CR LF and LF line ends gets CR LF throughout",
         "x\ny\r\n  get_stringx(0, 1);\n",
         "x\r\ny\r\n  get_stringx(0, 1);\r\n  // KOVA (1): M1\r\n"},
        {"bytes from 0x1A on are kept", "  get_stringx(0, 1);\n\x1a\r\n  get_stringx(0, 2);\n",
         "  get_stringx(0, 1);\n  // KOVA (1): M1\n\x1a\r\n  get_stringx(0, 2);\n"},
        {"a CR after 0x1A does not count", "x\n\x1a\r", "x\n\x1a\r"},
        {"an empty source", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotate(c.source), c.expected) << c.name;
    }
}

TEST_F(annotator_fixture, CountsAndPanelFieldsFollowEveryAnnotationLine) {
    platform::memory_console terminal(true);
    const auto shown = make_panel(terminal);
    source_annotator annotator(flags, slots, store, *shown);
    annotator.annotate_source("  get_stringx(0, 1); get_stringx(1, 1);\n");
    annotator.annotate_source("  get_stringx(0, 99);\n  get_stringx(0, 2);\n");
    EXPECT_EQ(annotator.comment_count(), 3u);
    EXPECT_EQ(terminal.output,
              "\x1b[12;19H1\x1b[13;19HMAIN.STR       \x1b[12;19H2\x1b[13;19HMENU.STR       "
              "\x1b[12;19H3\x1b[13;19HMAIN.STR       ");
}

TEST_F(annotator_fixture, ASecondRunChangesNothing) {
    for (const bool c : {false, true}) {
        for (const bool q : {false, true}) {
            for (const bool f : {false, true}) {
                flags.c_comments = c;
                flags.quote_text = q;
                flags.show_file = f;
                const std::string source =
                    "int main(void)\r\n{\r\n  puts(get_stringx(0, 12)); MENU_MSG(2);\r\n"
                    "  /* KOVA (9): stale */\r\n#define M \\\r\n  get_stringx(0, 3)\r\n}\r\n";
                const std::string once = annotate(source);
                EXPECT_NE(once, source);
                EXPECT_EQ(annotate(once), once);
            }
        }
    }
}

}  // namespace
}  // namespace kova
