#include "annotate/annotator.h"
#include "annotate/code_calls.h"
#include "console/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/settings.h"
#include "platform/memory_file_system.h"
#include "string_files.h"

namespace kova {
namespace {

// String file 0 is MAIN.STR with 40 records ("M1" .. "M40", record 12 "Hello"), string file 1
// MENU.STR with 5 ("Menu1" .. "Menu5"); slot 1 has the alias MENU_MSG(.
struct annotator_fixture : ::testing::Test {
    platform::memory_file_system files;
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
        ASSERT_EQ(store.open_string_file(slot, "S", name), std::nullopt);
    }

    annotation_result annotate_whole(std::string_view source) const {
        const source_annotator annotator({slots, store, flags.name_count},
                                         {flags.c_comments, flags.quote_text, flags.show_file});
        return annotator.annotate(source);
    }
    std::string annotate(std::string_view source) const { return annotate_whole(source).bytes; }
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
        {"a call behind many bytes like its rarest", "  xxxxxxxxxxxxxxxx = get_stringx(0, 12);\n",
         "  xxxxxxxxxxxxxxxx = get_stringx(0, 12);\n  // KOVA (12): Hello\n"},
        {"a closed block comment on the line", "  get_stringx(0, 12); /* note */\n",
         "  get_stringx(0, 12); /* note */\n"},
        {"inside a block comment",
         "/* start\n  get_stringx(0, 1);\n  get_stringx(0, 2); */\n  get_stringx(0, 3);\n",
         "/* start\n  get_stringx(0, 1);\n  get_stringx(0, 2); */\n  get_stringx(0, 3);\n"
         "  // KOVA (3): M3\n"},
        {"a comment opened behind many slashes",
         "  x = 1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17; /* a\n  get_stringx(0, 1);\n"
         "  */ get_stringx(0, 2);\n  //*/ get_stringx(0, 3);\n  get_stringx(0, 4);\n",
         "  x = 1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17; /* a\n  get_stringx(0, 1);\n"
         "  */ get_stringx(0, 2);\n  //*/ get_stringx(0, 3);\n  get_stringx(0, 4);\n"
         "  // KOVA (4): M4\n"},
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
                       "3) \xfe"
                       "4)\n"),
              "  \xfe"
              "3) \xfe"
              "4)\n  // KOVA (3): M3\n  // KOVA (4): M4\n");
    // A call found by the call form is not found again by an alias.
    slots[0].alias = "get_stringx(";
    EXPECT_EQ(annotate("  get_stringx(0, 2);\n"), "  get_stringx(0, 2);\n  // KOVA (2): M2\n");
    // An alias of a lower slot found inside a call form defaces that call: it is not taken.
    slots = {};
    register_file(0, "MAIN.STR");
    register_file(1, "MENU.STR");
    slots[0].alias = "(1,";
    EXPECT_EQ(annotate("  get_stringx(1, 2);\n"), "  get_stringx(1, 2);\n  // KOVA (2): M2\n");
    // Every occurrence that a key takes is defaced before the next key is looked for, however
    // many one line holds: none of them is taken twice.
    slots[0].alias = "A(";
    slots[1].alias = "A(";
    EXPECT_EQ(annotate("  A(1) A(2) A(3) A(4) A(5) A(6)\n"),
              "  A(1) A(2) A(3) A(4) A(5) A(6)\n  // KOVA (1): M1\n  // KOVA (2): M2\n"
              "  // KOVA (3): M3\n  // KOVA (4): M4\n  // KOVA (5): M5\n  // KOVA (6): M6\n");
    // The defacing byte is a byte like any other for a later alias: one that holds it finds
    // what an earlier key defaced, though the line holds no such bytes.
    slots[0].alias.clear();
    slots[1].alias =
        "\xfe"
        "et_stringx(0,";
    EXPECT_EQ(annotate("  get_stringx(0, 5);\n"),
              "  get_stringx(0, 5);\n  // KOVA (5): M5\n  // KOVA (5): Menu5\n");
}

// A key that begins like a C name is a call only where no name byte stands before it; the
// report counts the same calls.
TEST_F(annotator_fixture, CallsStandAtNameBoundaries) {
    const struct {
        std::string_view name;
        std::string_view alias_0;
        std::string_view alias_1;
        std::string_view line;
        std::string_view annotations;
    } cases[] = {
        {"a call form ending a longer name", "", "", "  old_get_stringx(0, 1);\n", ""},
        {"behind a digit or an underscore", "", "", "  x9get_stringx(0, 1) _get_stringx(0, 2)\n",
         ""},
        {"behind punctuation", "", "", "  (get_stringx(0, 1))+get_stringx(0,2)\n",
         "  // KOVA (1): M1\n  // KOVA (2): M2\n"},
        {"behind a byte above 127", "", "", "  \xe9get_stringx(0, 3);\n", "  // KOVA (3): M3\n"},
        {"an alias ending a longer alias", "MSG(", "MENU_MSG(", "  MENU_MSG(2);\n",
         "  // KOVA (2): Menu2\n"},
        {"an alias as a call of its own", "MSG(", "MENU_MSG(", "  MSG(4); x=MENU_MSG(2);\n",
         "  // KOVA (4): M4\n  // KOVA (2): Menu2\n"},
        {"an alias not beginning like a name", ".MSG(", "", "  x.MSG(5);\n", "  // KOVA (5): M5\n"},
        {"the byte before as the line has it, not as an earlier key defaced it", "AB(", "B(",
         "  AB(3);\n", "  // KOVA (3): M3\n"},
    };
    for (const auto& c : cases) {
        slots[0].alias = std::string(c.alias_0);
        slots[1].alias = std::string(c.alias_1);
        EXPECT_EQ(annotate(c.line), std::string(c.line) + std::string(c.annotations)) << c.name;
        const auto calls = calls_in_code(c.line, {slots, store, flags.name_count});
        EXPECT_EQ(calls.size(), annotate_whole(c.line).annotations.size()) << c.name;
    }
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
    // The same where a line comment ends at a lone CR before the "/*/".
    EXPECT_EQ(annotate("// x\r/*/\n  H(2)\n*/\n"), "// x\r/*/\n  H(2)\n  // KOVA (2): plain\n*/\n");
    // A literal continued from the line before hides the marks on a line, and a literal left
    // open by a continuation hides them on the lines it goes on to.
    EXPECT_EQ(annotate("  s = \"a \\\n/*/ b\";\n  H(2)\n"),
              "  s = \"a \\\n/*/ b\";\n  H(2)\n  /* KOVA (2): plain */\n");
    EXPECT_EQ(annotate("  s = \"a /\\\n  b\"; H(2)\n/*/\n  H(2)\n*/\n"),
              "  s = \"a /\\\n  b\"; H(2)\n  /* KOVA (2): plain */\n/*/\n  H(2)\n"
              "  // KOVA (2): plain\n*/\n");
    // Outside a comment each form is as the options say.
    EXPECT_EQ(annotate("  H(1) H(2)\n"),
              "  H(1) H(2)\n  // KOVA (1): ends */ here\n  /* KOVA (2): plain */\n");
}

// Every byte outside the annotation lines stays as it was: line ends are kept line by line, and
// a lone CR, which compilers take for a line end, is one for C's rules too.
TEST_F(annotator_fixture, LineEndsAreKeptLineByLine) {
    const struct {
        std::string_view name;
        std::string source;
        std::string expected;
    } cases[] = {
        {"LF stays LF", "  get_stringx(0, 1);\nx\n",
         "  get_stringx(0, 1);\n  // KOVA (1): M1\nx\n"},
        {"CR LF stays CR LF", "  get_stringx(0, 1);\r\nx\r\n",
         "  get_stringx(0, 1);\r\n  // KOVA (1): M1\r\nx\r\n"},
        {"an annotation ends like its line",
         "x\n  get_stringx(0, 1);\r\n  get_stringx(0, 2);\ny\r\n",
         "x\n  get_stringx(0, 1);\r\n  // KOVA (1): M1\r\n  get_stringx(0, 2);\n"
         "  // KOVA (2): M2\ny\r\n"},
        {"mixed line ends without a call stay byte for byte", "x\ny\r\nz\n\r\n", "x\ny\r\nz\n\r\n"},
        {"a lone CR stays", "a\rb\r\n", "a\rb\r\n"},
        {"a CR at the very end stays", "x\r\n\r", "x\r\n\r"},
        {"a CR LF continuation", "#define A \\\r\n  get_stringx(0, 1) \\  \r\n  + 1\r\nx\r\n",
         "#define A \\\r\n  get_stringx(0, 1) \\  \r\n  + 1\r\n  // KOVA (1): M1\r\nx\r\n"},
        {"a backslash before a lone CR joins the next line for C",
         "  get_stringx(0, 1); \\\r  more;\n",
         "  get_stringx(0, 1); \\\r  more;\n  // KOVA (1): M1\n"},
        {"the DOS reader drops the lone CR: the call is read whole", "  get_str\ringx(0, 1);\n",
         "  get_str\ringx(0, 1);\n  // KOVA (1): M1\n"},
        {"a lone CR in the marks still makes a mark for the tracker",
         "/\r* x\n  get_stringx(0, 1);\n*/\n", "/\r* x\n  get_stringx(0, 1);\n*/\n"},
        {"a line comment ends at a lone CR", "int a; // note\r/* x\n  get_stringx(0, 1);\n*/\n",
         "int a; // note\r/* x\n  get_stringx(0, 1);\n*/\n"},
        {"a last line without a line end in an LF source", "x\n  get_stringx(0, 1);",
         "x\n  get_stringx(0, 1);\n  // KOVA (1): M1\n"},
        {"a last line without a line end in a source with CR LF", "x\r\n  get_stringx(0, 1);",
         "x\r\n  get_stringx(0, 1);\r\n  // KOVA (1): M1\r\n"},
        {"a last line ending in a CR gets its LF", "x\n  get_stringx(0, 1);\r",
         "x\n  get_stringx(0, 1);\r\n  // KOVA (1): M1\r\n"},
        {"a last line whose annotation is not written gets no line end", "  get_stringx(0, 99);\r",
         "  get_stringx(0, 99);\r"},
        {"bytes from 0x1A on are kept", "  get_stringx(0, 1);\n\x1a\r\n  get_stringx(0, 2);\n",
         "  get_stringx(0, 1);\n  // KOVA (1): M1\n\x1a\r\n  get_stringx(0, 2);\n"},
        {"a last line before 0x1A", "  get_stringx(0, 1);\x1a",
         "  get_stringx(0, 1);\n  // KOVA (1): M1\n\x1a"},
        {"a CR after 0x1A does not count", "x\n\x1a\r", "x\n\x1a\r"},
        {"an empty source", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotate(c.source), c.expected) << c.name;
    }
}

// An earlier annotation's line is dropped only where dropping it cannot change the program.
TEST_F(annotator_fixture, AnnotationShapedLinesAreDroppedOnlyWhereThatChangesNothing) {
    const struct {
        std::string_view name;
        std::string_view source;
        std::string_view expected;
    } cases[] = {
        {"inside a block comment, a line form holding its */ stays",
         "/* start\n  // KOVA (1): end */\nint b;\n", "/* start\n  // KOVA (1): end */\nint b;\n"},
        {"inside a block comment, a line form without */ goes", "/* start\n  // KOVA (1): x\n*/\n",
         "/* start\n*/\n"},
        {"a block form inside a block comment stays", "/* start\n  /* KOVA (1): x */\nint b;\n",
         "/* start\n  /* KOVA (1): x */\nint b;\n"},
        {"a block form that does not close at its end stays", "  /* KOVA (1): x */ int b;\n",
         "  /* KOVA (1): x */ int b;\n"},
        {"a block form left open stays", "  /* KOVA (1): x\n*/\n", "  /* KOVA (1): x\n*/\n"},
        {"a block form with blanks behind its close goes", "  /* KOVA (1): x */  \t\nint b;\n",
         "int b;\n"},
        {"after a line that continues", "#define A 1 \\\n  // KOVA (1): x\nint b;\n",
         "#define A 1 \\\n  // KOVA (1): x\nint b;\n"},
        {"a line that continues itself", "  // KOVA (1): x \\\nint b;\n",
         "  // KOVA (1): x \\\nint b;\n"},
        {"a line with a lone CR", "  // KOVA (1): x\rint b;\n", "  // KOVA (1): x\rint b;\n"},
        {"a CR LF annotation goes", "  // KOVA (1): x\r\nint b;\r\n", "int b;\r\n"},
        {"a CR that ends the text ends the line: it goes",
         "int b;\r\n  // KOVA (1): get_stringx(0, 1);\r", "int b;\r\n"},
        {"a kept line of that shape is scanned like any other",
         "#define A 1 \\\n  // KOVA (1): get_stringx(0, 2)\nint b;\n",
         "#define A 1 \\\n  // KOVA (1): get_stringx(0, 2)\n  // KOVA (2): M2\nint b;\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotate(c.source), c.expected) << c.name;
    }
}

// A record is annotated only where it is written as a plain decimal integer.
TEST_F(annotator_fixture, OnlyPlainDecimalRecordNumbersAreAnnotated) {
    const struct {
        std::string_view call;
        int record;  // 0: no annotation
    } cases[] = {
        {"get_stringx(0, 12)", 12},    {"get_stringx(0,12)", 12},    {"get_stringx(0, +12)", 12},
        {"get_stringx(0, \t12 )", 12}, {"get_stringx(0, 12u)", 12},  {"get_stringx(0, 12UL)", 12},
        {"get_stringx(0, 12llu)", 12}, {"get_stringx(0, 12L)", 12},  {"get_stringx(0, 12, x)", 12},
        {"get_stringx(0, 65548)", 12}, {"get_stringx(0, 3+1)", 0},   {"get_stringx(0, 012)", 0},
        {"get_stringx(0, 0x10)", 0},   {"get_stringx(0, n)", 0},     {"get_stringx(0, -1)", 0},
        {"get_stringx(0, + 12)", 0},   {"get_stringx(0, ++12)", 0},  {"get_stringx(0, 12lL)", 0},
        {"get_stringx(0, 12uu)", 0},   {"get_stringx(0, 12 13)", 0}, {"get_stringx(0, 1.5)", 0},
        {"MENU_MSG(3, RED)", 3},       {"MENU_MSG( 3 )", 3},         {"MENU_MSG(3*2)", 0},
    };
    for (const auto& c : cases) {
        const std::string line = "  f(" + std::string(c.call) + ");\n";
        const std::string annotated = annotate(line);
        if (c.record == 0) {
            EXPECT_EQ(annotated, line) << c.call;
            continue;
        }
        const bool menu = c.call.starts_with("MENU");
        EXPECT_EQ(annotated, line + "  // KOVA (" + std::to_string(c.record) +
                                 "): " + (menu ? "Menu" : (c.record == 12 ? "Hello" : "M")) +
                                 (menu || c.record != 12 ? std::to_string(c.record) : "") + "\n")
            << c.call;
    }
    // At the end of its line, without a closing parenthesis, the number is still plain.
    EXPECT_EQ(annotate("  x = get_stringx(0, 12\r\n  );\r\n"),
              "  x = get_stringx(0, 12\r\n  // KOVA (12): Hello\r\n  );\r\n");
}

// Each task on a thread of its own, all at once.
const task_runner on_threads = [](std::size_t count, const std::function<void(std::size_t)>& task) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back(task, i);
    }
    for (auto& thread : threads) {
        thread.join();
    }
};

// The result names the string file of every annotation line, in order, and every dangling
// reference with its line, unless told to leave them out (a run that writes reports none):
// then nothing else changes, whole or in pieces.
TEST_F(annotator_fixture, TheResultListsAnnotationsAndDanglingReferences) {
    const std::string source =
        "int f(void)\n"
        "{\n"
        "  get_stringx(0, 1); get_stringx(1, 1);\n"  // line 3
        "  get_stringx(0, 99);\n"                    // line 4: above 40 records
        "  MENU_MSG(0) get_stringx(7, 1) get_stringx(25, 2);\n"
        "  get_stringx(0, n); get_stringx(0, 012);\n"  // not plain: not dangling either
        "  get_stringx(0, 2);\n}\n";
    const auto result = annotate_whole(source);
    annotation_options without_dangling;
    without_dangling.list_dangling = false;
    const source_annotator run_engine({slots, store, flags.name_count}, without_dangling);
    std::string sunk;
    const output_sink sink = [&](std::string_view bytes) { sunk += bytes; };
    for (const auto& left_out :
         {run_engine.annotate(source),
          run_engine.annotate_in_pieces(source, on_threads, 2, &sink, 16).annotated}) {
        EXPECT_TRUE(left_out.dangling.empty());
        EXPECT_EQ(left_out.annotations, result.annotations);
    }
    EXPECT_EQ(run_engine.annotate(source).bytes, result.bytes);
    EXPECT_EQ(sunk, result.bytes);
    EXPECT_EQ(result.annotations, (std::vector<int>{0, 1, 0}));
    std::vector<std::string> dangling;
    for (const auto& reference : result.dangling) {
        dangling.push_back(std::to_string(reference.line) + " " + reference.call + " " +
                           dangling_reason(reference));
    }
    EXPECT_EQ(dangling,
              (std::vector<std::string>{
                  "4 get_stringx(0, 99) record 99 does not exist, string file 0 (MAIN.STR) has "
                  "40 records",
                  "5 get_stringx(7, 1) string file 7 is not registered or was dropped",
                  "5 get_stringx(25, 2) string file 25 cannot exist (0 to 19)",
                  "5 MENU_MSG(0) record 0 does not exist, string file 1 (MENU.STR) has 5 records",
              }));
}

// A large source given out piece by piece to a sink comes out the same as whole.
TEST_F(annotator_fixture, TheSinkGetsTheSameBytesInPieces) {
    std::string calls_among_long_lines;
    for (int block = 0; block < 400; ++block) {
        calls_among_long_lines += block % 3 == 0 ? "/* comment\r\n */\r\n" : "int x;\n";
        calls_among_long_lines +=
            "  puts(get_stringx(0, " + std::to_string(block % 40 + 1) + "));\n";
        calls_among_long_lines += "  // KOVA (9): stale\n";
        calls_among_long_lines +=
            std::string(block % 7 == 0 ? 2'500'000 / 57 : 200, 'x') + "\n";  // long spans
    }
    calls_among_long_lines += "  get_stringx(0, 12);\x1a tail";
    // More than a piece of comments and code between two calls, given out in one span.
    std::string long_stretch_of_comments = "  get_stringx(0, 1);\n";
    for (int line = 0; line < 90'000; ++line) {
        long_stretch_of_comments += line % 2 == 0 ? "/* c */ int y;\n" : "  s = \"/*\";\n";
    }
    long_stretch_of_comments += "/* open\n  get_stringx(0, 2);\n*/\n  get_stringx(0, 3);\n";
    const source_annotator annotator({slots, store, flags.name_count}, {});
    // The sink is called more often than this for each source.
    const std::pair<const std::string&, std::size_t> cases[] = {{calls_among_long_lines, 2},
                                                                {long_stretch_of_comments, 1}};
    for (const auto& [source, fewest_calls] : cases) {
        const auto whole = annotator.annotate(source);
        std::string pieces;
        std::size_t calls = 0;
        const output_sink sink = [&](std::string_view piece) {
            pieces += piece;
            ++calls;
        };
        const auto streamed = annotator.annotate(source, &sink);
        EXPECT_TRUE(streamed.bytes.empty());
        EXPECT_EQ(pieces, whole.bytes);
        EXPECT_GT(calls, fewest_calls);
        EXPECT_EQ(streamed.annotations, whole.annotations);
    }
}

TEST_F(annotator_fixture, ASecondRunChangesNothing) {
    for (const bool c : {false, true}) {
        for (const bool q : {false, true}) {
            for (const bool f : {false, true}) {
                flags.c_comments = c;
                flags.quote_text = q;
                flags.show_file = f;
                for (const std::string source : {
                         "int main(void)\r\n{\r\n  puts(get_stringx(0, 12)); MENU_MSG(2);\r\n"
                         "  /* KOVA (9): stale */\r\n#define M \\\r\n  get_stringx(0, 3)\r\n}\r\n",
                         // A last line of the annotations' shape that ends in a CR.
                         "int b;\n  // KOVA (1): puts(get_stringx(0, 1));\r",
                     }) {
                    const std::string once = annotate(source);
                    EXPECT_NE(once, source);
                    EXPECT_EQ(annotate(once), once) << source;
                }
            }
        }
    }
}

// Sources whose pieces may start anywhere: in a block comment, behind a continued line, among
// lone CRs, before an earlier annotation that a comment keeps.
constexpr std::string_view pieced_sources[] = {
    "/* a comment\n  get_stringx(0, 1);\n over lines */\n  get_stringx(0, 2);\n",
    "/* open\n  // KOVA (1): goes\n  /* KOVA (1): stays */\n*/\n  get_stringx(0, 12);\n",
    "#define A \\\n  get_stringx(0, 3) \\\n  get_stringx(0, 4)\n  get_stringx(0, 5);\n",
    "  s = \"/*\";\n  get_stringx(0, 6);\n  t = \"*/\";\n  get_stringx(0, 7);\n",
    "a\rb\r  get_stringx(0, 8);\r\n  // KOVA (1): x\r\n  get_stringx(1, 2);\rc\n",
    "  get_stringx(0, 99);\n\n  get_stringx(7, 1);\n  MENU_MSG(9);\n  get_stringx(0, n);\n",
    "  get_stringx(0, 9);\n  // KOVA (9): M9\n  x;\x1a  get_stringx(0, 1);\n",
    "int f(void)\n{\n  puts(get_stringx(0, 12));\r",
    // The CR LFs far before a last line that has none and gets an annotation.
    "a;\r\nb;\n\n\n\n\n  get_stringx(0, 1);",
    // CR LF throughout, a lone CR only far behind (in an annotation's shape, which it
    // keeps), and a second 0x1A.
    "  get_stringx(0, 1);\r\n  // KOVA (1): x\r\n  y;\r\n  z;\r\n  get_stringx(0, 2);\r\n"
    "  // KOVA (1): x\ry\r\n  w;\x1a\r\n\x1a",
    "  // KOVA (1): stale\n  // KOVA (2): stale\n",
    "",
};

// What an annotation found, besides its bytes.
std::vector<std::string> described(const annotation_result& result) {
    std::vector<std::string> lines;
    for (const auto& reference : result.dangling) {
        lines.push_back("dangling " + std::to_string(reference.line) + " " + reference.call);
    }
    for (const auto& call : result.calls) {
        lines.push_back("call " + std::to_string(call.line) + " " + std::to_string(call.slot) +
                        " " + std::to_string(call.record.value_or(-1)));
    }
    for (const int slot : result.annotations) {
        lines.push_back("annotation " + std::to_string(slot));
    }
    return lines;
}

// What the annotator keeps of a record once it has met it (the form of its annotation) changes
// nothing: a source gets the same annotation from an annotator that has met its records before,
// in any order, inside and outside block comments, and from one that many threads use at once.
TEST_F(annotator_fixture, AnAnnotatorThatMetTheRecordsBeforeAnnotatesAsAFreshOne) {
    files.add_file("S/ODD.STR",
                   testing::headerless_string_file({"tab\there", "bell\x07", "caf\x82", "ends */",
                                                    "opens /*", "back\\", "\r\nplain\r\n"}));
    register_file(2, "ODD.STR");
    slots[2].alias = "ODD(";
    flags.name_count = 3;
    const std::vector<std::string> sources = {
        "  a(get_stringx(2, 1), get_stringx(2, 2), get_stringx(2, 3));\n  ODD(4); ODD(5);\n",
        // The tracker takes the line after "/*/" for code, but C is still inside the comment
        // there: the annotations are written in the line form, and none that holds "*/".
        "/*/\n  get_stringx(2, 1); get_stringx(2, 4); ODD(6); ODD(3)\n*/\n",
        "  x = get_stringx(2, 5) + get_stringx(2, 6);\r\n  // KOVA (5): stale\r\n",
        "  get_stringx(2, 7);\n/*/\n  get_stringx(2, 7);\n*/\n  get_stringx(2, 7);",
        "  get_stringx(0, 12); get_stringx(2, 4); ODD(3);\n  get_stringx(1, 2);\n",
        // One call a line, behind it a line that is the record's annotation but for its line
        // end, its last byte or the line end it lacks; and one where it stands as written.
        "  get_stringx(2, 7);\n  // KOVA (7): plain\r\n  x;\n",
        "  get_stringx(2, 7);\r\n  // KOVA (7): plain\n  x;\r\n",
        "  get_stringx(2, 7);\n  // KOVA (7): plai\n  x;\n",
        "  get_stringx(2, 7);\n  // KOVA (7): plain",
        "  get_stringx(2, 7);\n  // KOVA (7): plain\n",
    };
    for (const int variant : {0, 1, 2, 3}) {
        const annotation_options options{variant == 1 || variant == 3, variant == 2, variant >= 2,
                                         variant == 3};
        const catalogue_view catalogue{slots, store, flags.name_count};
        std::vector<annotation_result> fresh;
        for (const auto& source : sources) {
            fresh.push_back(source_annotator(catalogue, options).annotate(source));
        }
        const source_annotator used(catalogue, options);
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const std::size_t which = round == 0 ? i : sources.size() - 1 - i;
                const annotation_result again = used.annotate(sources[which]);
                EXPECT_EQ(again.bytes, fresh[which].bytes) << variant << " " << which;
                EXPECT_EQ(described(again), described(fresh[which])) << variant << " " << which;
                // Annotated, the source stays as it is, for an annotator that met its records.
                const pieced_annotation settled = used.annotate_changes(fresh[which].bytes);
                EXPECT_FALSE(settled.changed) << variant << " " << which;
                EXPECT_EQ(
                    described(settled.annotated),
                    described(source_annotator(catalogue, options).annotate(fresh[which].bytes)))
                    << variant << " " << which;
            }
        }
        const source_annotator shared(catalogue, options);
        std::vector<std::string> results(8 * sources.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = 0; i < sources.size(); ++i) {
                    const std::size_t which = (i + t) % sources.size();
                    results[t * sources.size() + which] = shared.annotate(sources[which]).bytes;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i], fresh[i % sources.size()].bytes) << variant << " " << i;
        }
    }
}

// Annotated in pieces, on several threads at once, a source gets the result it gets whole,
// wherever the pieces start: in a block comment, behind a continued line, among lone CRs,
// before an earlier annotation that a comment keeps.
TEST_F(annotator_fixture, InPiecesASourceGetsTheResultItGetsWhole) {
    annotation_options options;
    options.list_calls = true;
    const source_annotator annotator({slots, store, flags.name_count}, options);
    for (const std::string_view whole_source : pieced_sources) {
        for (const bool annotated_before : {false, true}) {
            const std::string first = annotator.annotate(whole_source).bytes;
            const std::string source = annotated_before ? first : std::string(whole_source);
            const auto whole = annotator.annotate(source);
            const bool changed = whole.bytes != source;
            const auto changes = annotator.annotate_changes(source);
            EXPECT_EQ(changes.changed, changed) << source;
            EXPECT_EQ(changes.annotated.bytes, changed ? whole.bytes : "") << source;
            EXPECT_EQ(described(changes.annotated), described(whole)) << source;
            for (const std::size_t piece_size : {1, 5, 17, 64}) {
                for (const std::size_t window : {1, 3}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "source " << source << " pieces of " << piece_size << ", "
                                 << window << " at once");
                    const auto held = annotator.annotate_in_pieces(source, on_threads, window,
                                                                   nullptr, piece_size);
                    EXPECT_EQ(held.changed, changed);
                    EXPECT_EQ(held.annotated.bytes, changed ? whole.bytes : "");
                    EXPECT_EQ(described(held.annotated), described(whole));
                    std::string sunk;
                    const output_sink sink = [&](std::string_view piece) { sunk += piece; };
                    const auto streamed =
                        annotator.annotate_in_pieces(source, on_threads, window, &sink, piece_size);
                    EXPECT_EQ(sunk, whole.bytes);
                    EXPECT_TRUE(streamed.annotated.bytes.empty());
                    EXPECT_EQ(described(streamed.annotated), described(whole));
                }
            }
        }
    }
}

// Without a sink, a source is first taken for one without CRs and 0x1A (or, where its first CR
// is a CR LF, without lone CRs and 0x1A), and annotated again where it is not; with a sink,
// they are looked for first. A CR, a CR LF or a 0x1A put at any place of an LF or a CR LF
// source, far behind calls annotated and lines passed over as up to date, gives the same result.
TEST_F(annotator_fixture, ACrOrA1AAnywhereGivesTheResultOfOneFoundFirst) {
    annotation_options options;
    options.list_calls = true;
    const source_annotator annotator({slots, store, flags.name_count}, options);
    const std::string fresh =
        "/* head */\n  puts(get_stringx(0, 12));\n  x = 1; \\\n  get_stringx(0, 2);\n"
        "  // KOVA (3): stale\n  MENU_MSG(4);\n  get_stringx(0, 99);\n  y = get_stringx(0, 5);";
    const std::string up_to_date = annotator.annotate(fresh).bytes;
    ASSERT_NE(up_to_date, fresh);
    const auto with_cr_lfs = [](std::string_view text) {
        std::string crlf;
        for (const char c : text) {
            crlf += c == '\n' ? "\r\n" : std::string(1, c);
        }
        return crlf;
    };
    for (const std::string& base :
         {fresh, up_to_date, with_cr_lfs(fresh), with_cr_lfs(up_to_date)}) {
        for (const std::string_view inserted : {"\r", "\x1a", "\r\n"}) {
            for (std::size_t at = 0; at <= base.size(); ++at) {
                std::string source = base;
                source.insert(at, inserted);
                SCOPED_TRACE(::testing::Message() << "source " << source);
                std::string sunk;
                const output_sink sink = [&](std::string_view piece) { sunk += piece; };
                const auto found_first = annotator.annotate(source, &sink);
                const auto whole = annotator.annotate(source);
                EXPECT_EQ(whole.bytes, sunk);
                EXPECT_EQ(described(whole), described(found_first));
                const auto changes = annotator.annotate_changes(source);
                EXPECT_EQ(changes.changed, sunk != source);
                EXPECT_EQ(changes.annotated.bytes, sunk != source ? sunk : "");
                EXPECT_EQ(described(changes.annotated), described(found_first));
            }
        }
    }
}

// Read in ranges, never whole, a source that stays as it is gets what it gets whole; one that
// changes, holds a 0x1A or cannot be read gets nothing (it is then read whole). Each source is
// repeated so that the pieces fall anywhere in it, among long blank runs before a continued
// line and lines longer than a cut looks at.
TEST_F(annotator_fixture, ReadInRangesASourceThatStaysGetsWhatItGetsWhole) {
    annotation_options options;
    options.list_calls = true;
    const source_annotator annotator({slots, store, flags.name_count}, options);
    // Each unit repeated, between a head and a tail.
    struct ranged_case {
        std::string head, unit, tail;
    };
    std::vector<ranged_case> sources;
    for (const std::string_view unit : pieced_sources) {
        sources.push_back({"", std::string(unit), ""});
    }
    sources.push_back({"",
                       "  x;" + std::string(70, ' ') + "\\\n  get_stringx(0, 1);\n" +
                           std::string(5000, 'y') + "\n  get_stringx(0, 2);\n",
                       ""});
    // Every other line start is inside a comment, only the first line ends in CR LF, and the
    // last has no line end: the last piece may be annotated again for its start and for its
    // line ends at once.
    sources.push_back({"x;\r\n", "/* a\n b */\n", "/* a\n b */"});
    for (const auto& [head, unit, tail] : sources) {
        for (const bool annotated_before : {false, true}) {
            const auto shown = [&](const std::string& text) {
                return annotated_before ? annotator.annotate(text).bytes : text;
            };
            std::string source = shown(head);
            for (int copy = 0; copy < 1000; ++copy) {
                source += shown(unit);
            }
            source += shown(tail);
            const auto whole = annotator.annotate(source);
            const bool stays = whole.bytes == source;
            const bool ends_early = source.find('\x1a') != std::string::npos;
            for (const std::size_t piece_size : {81, 300, 4096}) {
                for (const std::size_t workers : {1, 3}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "source " << unit << " repeated, "
                                 << (annotated_before ? "annotated, " : "") << "pieces of "
                                 << piece_size << ", " << workers << " at once");
                    std::atomic<std::size_t> most_read{0};
                    const range_reader read = [&](std::uint64_t offset, char* into,
                                                  std::size_t size) -> std::int64_t {
                        const auto at = static_cast<std::size_t>(offset);
                        if (at > source.size()) {
                            return -1;
                        }
                        const std::size_t got = std::min(size, source.size() - at);
                        std::size_t seen = most_read.load();
                        while (got > seen && !most_read.compare_exchange_weak(seen, got)) {
                        }
                        return static_cast<std::int64_t>(source.copy(into, got, at));
                    };
                    const auto ranged = annotator.annotate_unchanged_in_ranges(
                        source.size(), read, on_threads, workers, piece_size);
                    EXPECT_EQ(ranged.has_value(), stays && !ends_early);
                    if (ranged) {
                        EXPECT_EQ(described(*ranged), described(whole));
                        if (source.size() > 4 * (piece_size + 8192)) {
                            EXPECT_LT(most_read.load(), source.size() / 2);  // never whole
                        }
                    }
                    const range_reader failing = [&](std::uint64_t offset, char* into,
                                                     std::size_t size) -> std::int64_t {
                        return offset > source.size() / 2 ? -1 : read(offset, into, size);
                    };
                    EXPECT_EQ(annotator
                                  .annotate_unchanged_in_ranges(source.size(), failing, on_threads,
                                                                workers, piece_size)
                                  .has_value(),
                              source.empty());
                }
            }
        }
    }
}

// Any C integer constant names a record for the usage report.
TEST(CodeCalls, AnyCIntegerConstantIsARecord) {
    const struct {
        std::string_view text;
        std::optional<long long> value;
    } cases[] = {
        {"12", 12},   {" 12 ", 12},  {"+12", 12},  {"012", 10},   {"0", 0},   {"0x1F", 31},
        {"0XaU", 10}, {"12uLL", 12}, {"12lu", 12}, {"7L", 7},     {"0x", {}}, {"09", {}},
        {"n", {}},    {"1 + 1", {}}, {"", {}},     {"12u u", {}}, {"-1", {}}, {"12ulu", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c_integer_constant(c.text), c.value) << c.text;
    }
}

}  // namespace
}  // namespace kova
