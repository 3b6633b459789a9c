/*
 * Runs the program through run() on an in-memory console and file system and compares the usage
 * report, as text and as JSON, with the expected words. The fixture sets up a small project with
 * two string files and two sources; tests overwrite or erase its files and then call report(). The
 * console gathers output across runs, so a test that reports twice clears it in between. One test
 * stands apart and checks as_ranges() directly.
 */
#include "walk/report.h"

#include <gtest/gtest.h>

#include "main/run_frame.h"
#include "platform/memory_console.h"
#include "platform/memory_file_system.h"
#include "string_files.h"
#include "walk/prefetch.h"

namespace kova {
namespace {

// A gap in the numbers starts a new range, and two neighbours are enough for a dash: 4 to 9 and
// then 17 give "4-9, 17", while 1, 3, 5 share no range. The inputs here are ascending and without
// duplicates.
TEST(UsageReport, NumbersAreShownAsRanges) {
    const struct {
        std::vector<int> numbers;
        std::string_view ranges;
    } cases[] = {
        {{}, ""},
        {{17}, "17"},
        {{4, 5}, "4-5"},
        {{4, 5, 6, 7, 8, 9, 17}, "4-9, 17"},
        {{1, 3, 5}, "1, 3, 5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_ranges(c.numbers), c.ranges);
    }
}

// MAIN.STR (string file 0): 1 "Hello", 2 "Bye", 3 "Hello", 4 empty, 5 "Caf\x82", 6 "Bye";
// MENU.STR (1, alias MENU_MSG(): 3 records.
struct report_fixture : ::testing::Test {
    platform::memory_console console{false};
    platform::memory_file_system files;

    report_fixture() {
        // The configuration ties string file number 1 to an alias, written with its opening
        // parenthesis, so MENU_MSG(2) counts as a call of record 2 in MENU.STR.
        files.add_file("KOVA.CFG", "1 MENU_MSG(\n");
        files.add_file("BBSUTL.C",
                       "set_strings_fn(0, \"MAIN.STR\");\nset_strings_fn(1, \"MENU.STR\");\n");
        // The record counts follow from the sizes: six texts of 161 bytes without a header here,
        // and below a 3-byte header followed by three 8-byte records.
        files.add_file("str/MAIN.STR", testing::headerless_string_file(
                                           {"Hello", "Bye", "Hello", "", "Caf\x82", "Bye"}));
        files.add_file("str/MENU.STR", testing::string_file_with_header(8, {"M1", "M2", "M3"}));
        // The list names objects, and the walk turns them into main.c and menu.c, the sources
        // added below.
        files.add_file("OBJS.LST", "main.obj menu.obj\n");
        files.add_file("main.c",
                       "  get_stringx(0, 1);\n"
                       "  get_stringx(0, 1); get_stringx(0, 5);\n"
                       "  get_stringx(0, count);\n"
                       "  get_stringx(0, 99);\n");
        // One call with a constant and one computed call; with the one in main.c that makes the 2
        // computed calls the reports expect.
        files.add_file("menu.c", "  MENU_MSG(2); MENU_MSG(n + 1);\n");
    }

    // Puts the options before the two positional arguments, the string file directory and the
    // list, and returns the exit status of the run.
    int report(const std::vector<std::string>& options) {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {"str", "OBJS.LST"});
        return run(arguments, {console, files});
    }
};

TEST_F(report_fixture, TheTextReportHasOneLinePerFactAndWritesNothing) {
    // A copy of names and contents, so that a rewritten source, a new backup or a leftover
    // temporary file would all show as a difference.
    const auto before = files.files;
    EXPECT_EQ(report({"--report"}), 1);  // the sources are out of date, as --check would say
    EXPECT_EQ(files.files, before);
    // The whole output is compared, which fixes the order of the lines too. Record 99 is not among
    // the called ones, and texts are compared whether or not their records are called: record 3 is
    // never called but is paired with record 1.
    EXPECT_EQ(console.output,
              "string file 0 (MAIN.STR): 6 records, 2 called, 4 never called\n"
              "string file 0 (MAIN.STR): record 1 called at 2 places\n"
              "string file 0 (MAIN.STR): record 5 called at 1 place\n"
              "string file 0 (MAIN.STR): never called: records 2-4, 6\n"
              "string file 0 (MAIN.STR): same text in records 1, 3: Hello\n"
              "string file 0 (MAIN.STR): same text in records 2, 6: Bye\n"
              "string file 1 (MENU.STR): 3 records, 1 called, 2 never called\n"
              "string file 1 (MENU.STR): record 2 called at 1 place\n"
              "string file 1 (MENU.STR): never called: records 1, 3\n"
              "main.c:4: warning: get_stringx(0, 99): record 99 does not exist, string file 0 "
              "(MAIN.STR) has 6 records\n"
              "computed records: 2 calls whose record is a variable or an expression cannot be "
              "counted\n");
}

// A large source, annotated in pieces into its recorded temporary file, is reported as a small
// one is: its calls counted, its dangling references with their lines from the source's start.
TEST_F(report_fixture, ALargeSourceIsReportedAsASmallOneIs) {
    const std::string calls = files.files["main.c"];  // 4 lines, a dangling reference on the 4th
    std::string large;
    std::vector<std::size_t> dangling_lines;
    std::size_t lines = 0;
    for (int block = 0; block < 3; ++block) {
        large += calls;
        lines += 4;
        dangling_lines.push_back(lines);
        for (std::size_t filler = 0; filler < (std::size_t{7} << 20) / 9; ++filler) {
            large += "  x = 1;\n";
            ++lines;
        }
    }
    // Without this check, a raised threshold would let the test pass on the path for small sources
    // and prove nothing about large ones.
    ASSERT_GT(large.size(), streamed_source_size);
    files.add_file("main.c", large);
    const auto before = files.files;
    EXPECT_EQ(report({"--report"}), 1);
    // A failing EXPECT_EQ would print both sets of files, the large source included.
    EXPECT_TRUE(files.files == before);
    std::string warnings;
    for (const std::size_t line : dangling_lines) {
        warnings += "main.c:" + std::to_string(line) +
                    ": warning: get_stringx(0, 99): record 99 does not exist, string file 0 "
                    "(MAIN.STR) has 6 records\n";
    }
    // The counts from main.c triple: 2 and 1 places become 6 and 3, and its computed call becomes
    // 3, which with the one in menu.c makes 4.
    EXPECT_EQ(console.output,
              "string file 0 (MAIN.STR): 6 records, 2 called, 4 never called\n"
              "string file 0 (MAIN.STR): record 1 called at 6 places\n"
              "string file 0 (MAIN.STR): record 5 called at 3 places\n"
              "string file 0 (MAIN.STR): never called: records 2-4, 6\n"
              "string file 0 (MAIN.STR): same text in records 1, 3: Hello\n"
              "string file 0 (MAIN.STR): same text in records 2, 6: Bye\n"
              "string file 1 (MENU.STR): 3 records, 1 called, 2 never called\n"
              "string file 1 (MENU.STR): record 2 called at 1 place\n"
              "string file 1 (MENU.STR): never called: records 1, 3\n" +
                  warnings +
                  "computed records: 4 calls whose record is a variable or an expression cannot "
                  "be counted\n");
}

// The facts and the exit status are those of the text report. Records never called are given both
// as a list and as ranges, and the reason for a dangling reference is worded as in the text
// warning.
TEST_F(report_fixture, TheJsonReportSaysTheSame) {
    EXPECT_EQ(report({"--report=json", "--utf8"}), 1);
    EXPECT_EQ(console.output,
              "{\n  \"string_files\": [\n"
              "    {\"number\": 0, \"name\": \"MAIN.STR\", \"records\": 6,\n"
              "     \"called\": {\"1\": 2, \"5\": 1},\n"
              "     \"never_called\": [2, 3, 4, 6],\n"
              "     \"never_called_ranges\": \"2-4, 6\",\n"
              "     \"same_text\": [{\"records\": [1, 3], \"text\": \"Hello\"}, {\"records\": [2, "
              "6], \"text\": \"Bye\"}]},\n"
              "    {\"number\": 1, \"name\": \"MENU.STR\", \"records\": 3,\n"
              "     \"called\": {\"2\": 1},\n"
              "     \"never_called\": [1, 3],\n"
              "     \"never_called_ranges\": \"1, 3\",\n"
              "     \"same_text\": []}\n"
              "  ],\n  \"missing_records\": [\n"
              "    {\"file\": \"main.c\", \"line\": 4, \"call\": \"get_stringx(0, 99)\", "
              "\"reason\": \"record 99 does not exist, string file 0 (MAIN.STR) has 6 records\"}\n"
              "  ],\n  \"unannotated_calls\": [\n  ],\n"
              "  \"computed_calls\": 2,\n  \"messages\": []\n}\n");
}

// File names in JSON are their bytes where they are UTF-8 (as the text report shows them);
// a name that is not is written byte by byte, and says so.
TEST_F(report_fixture, JsonNamesAreTheFilesBytes) {
    const std::string utf8_name = "caf\xc3\xa9.c";
    const std::string latin1_name = "caf\xe9.c";
    for (const auto& name : {utf8_name, latin1_name}) {
        // The dangling call puts the file's name into the report.
        files.add_file(name, "  get_stringx(0, 99);\n");
    }
    // Replaces the fixture's list, so main.c and menu.c are not walked here. Words that already
    // end in .c name the source itself.
    files.add_file("OBJS.LST", utf8_name + " " + latin1_name + "\n");
    report({"--report=json"});
    EXPECT_NE(console.output.find("{\"file\": \"caf\xc3\xa9.c\", \"line\": 1"), std::string::npos)
        << console.output;
    EXPECT_NE(console.output.find("{\"file\": \"caf\\u00e9.c\", \"name_encoding\": \"bytes\", "
                                  "\"line\": 1"),
              std::string::npos)
        << console.output;
    console.output.clear();
    report({"--report"});
    EXPECT_NE(console.output.find("caf\xc3\xa9.c:1"), std::string::npos) << console.output;
}

// The report counts calls as C sees them, so "never called" never lists a record that C code
// calls with a constant; calls that get no annotation are listed with the reason.
TEST_F(report_fixture, CallsAreCountedAsCSeesThem) {
    files.add_file("KOVA.CFG", "1 MSG(\n");
    // Records 1, 2, 3, 4 and 6 are really called. Record 5 appears just in a comment, in a literal
    // and as the argument of another function, so it has to remain the one never called.
    files.add_file("main.c",
                   "  get_stringx(0, 1); /* a note */\n"   // a trailing comment on the line
                   "get_stringx(0, 2);\n"                  // not indented
                   "  puts(\"/*\"); get_stringx(0, 3);\n"  // after a literal holding /*
                   "  get_stringx(0, 4);\n"                // the marker tracking's comment goes on
                   "  */ x;\n"
                   "  get_stringx(0, 0x6);\n"        // hexadecimal
                   "  /* get_stringx(0, 5); */\n"    // a real comment: no call
                   "  s = \"get_stringx(0, 5)\";\n"  // a literal: no call
                   "  MENU_MSG(2); MSG(3);\n"        // only the alias itself counts
                   "  old_get_stringx(0, 5);\n");    // another function
    files.add_file("menu.c", "\n");
    report({"--report"});
    const std::string& out = console.output;
    EXPECT_NE(out.find("string file 0 (MAIN.STR): 6 records, 5 called, 1 never called\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("never called: record 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("string file 1 (MENU.STR): record 3 called at 1 place\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("MENU.STR): record 2 called"), std::string::npos) << out;
    // These are the same five calls that were counted above: a call that gets no annotation still
    // makes its record a called one.
    for (const auto* expected : {
             "main.c:1: no annotation: get_stringx(0, 1): the line holds /*, and such lines "
             "are not scanned\n",
             "main.c:2: no annotation: get_stringx(0, 2): the line is not indented\n",
             "main.c:3: no annotation: get_stringx(0, 3): the line holds /*, and such lines "
             "are not scanned\n",
             "main.c:4: no annotation: get_stringx(0, 4): inside what the annotations take for "
             "a comment, opened on line 3\n",
             "main.c:6: no annotation: get_stringx(0, 0x6): record not written as a plain "
             "decimal number\n",
         }) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
}

TEST_F(report_fixture, ErrorsAreInTheReportOrInsteadOfIt) {
    // The list still names menu.c, so the walk fails on that source but has main.c to report on.
    // The error's status 2 takes the place of the 1 that main.c alone would give.
    files.files.erase("menu.c");
    EXPECT_EQ(report({"--report"}), 2);
    // The run's error and its detail line come first, then the report of what was walked.
    EXPECT_EQ(console.output.rfind("(E) ", 0), 0U);
    EXPECT_NE(console.output.find("\n    menu.c: "), std::string::npos);
    EXPECT_NE(console.output.find("computed records: "), std::string::npos);
    console.output.clear();
    // Without BBSUTL.C the run ends before any source is walked: the output is the error and its
    // detail, with no report and no word about menu.c, which is still gone.
    files.files.erase("BBSUTL.C");
    EXPECT_EQ(report({"--report"}), 2);
    EXPECT_EQ(console.output,
              "(E) Cannot open BBSUTL.C\n    BBSUTL.C: No such file or directory\n");
}

}  // namespace
}  // namespace kova
