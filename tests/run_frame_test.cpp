/*
 * Calls run() with complete argument lists over a console and a file system in memory, and
 * compares the exit status, the output and the files left behind. The first tests cover the usage
 * text, --dump and runs that end early; the next ones cover annotating runs and their statuses.
 * After that, a run and a run with --check get equal copies of many small projects and have to
 * agree on the result. The last test feeds one source through several runs in a row, so there the
 * order of the runs matters.
 */
#include "main/run_frame.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/settings.h"
#include "main/command_line.h"
#include "platform/memory_console.h"
#include "platform/memory_file_system.h"
#include "string_files.h"

namespace kova {
namespace {

// A single argument is too few and gives status 2, while asking for help with /? gives 0; both
// print the same text. On a terminal the output ends with the escape sequence that makes the
// cursor visible again. The version line of a normal run is absent in both.
TEST(RunFrame, TheUsagePathPrintsTheUsageTextAndDrawsNoPanel) {
    for (const bool terminal : {true, false}) {
        for (const auto& [arguments, status] :
             {std::pair{std::vector<std::string>{"strings"}, 2}, {{"/?"}, 0}}) {
            platform::memory_console console(terminal);
            platform::memory_file_system files;
            EXPECT_EQ(run(arguments, {console, files}), status);
            const std::string expected = usage_text() + (terminal ? "\x1b[?25h" : "");
            EXPECT_EQ(console.output, expected);
        }
    }
}

// --dump: a string file's layout, then each record as NUMBER: TEXT; a file that is no usable
// string file gets the error why, and status 2.
TEST(RunFrame, DumpShowsEveryRecordOfAStringFile) {
    // With the header FF FF the third byte is the record length; without it records have 161
    // bytes. Two such records and the word "partial" leave 7 bytes over, which are named but not
    // counted. A tab is shown as it is, while line ends and the byte 1A are escaped, so each
    // record keeps to one line. Byte 82 is é in code page 437 and stays one byte unless --utf8 is
    // given.
    const struct {
        std::string_view name;
        std::string bytes;
        std::vector<std::string> options;
        int status;
        std::string output;
    } cases[] = {
        {"with the header",
         testing::string_file_with_header(16, {"Welcome", "Files"}),
         {},
         0,
         "# header FF FF, record length 16, 2 records\n1: Welcome\n2: Files\n"},
        {"without the header",
         testing::headerless_string_file({"Hello", "", "Bye"}),
         {},
         0,
         "# no header, record length 161, 3 records\n1: Hello\n2: \n3: Bye\n"},
        {"control bytes escaped, code page 437 as it is",
         testing::string_file_with_header(12, {"\r\nCaf\x82\r\n", "a\tb\x1a"}),
         {},
         0,
         "# header FF FF, record length 12, 2 records\n1: \\r\\nCaf\x82\\r\\n\n2: a\tb\\x1a\n"},
        {"--utf8",
         testing::string_file_with_header(8, {"Caf\x82"}),
         {"--utf8"},
         0,
         "# header FF FF, record length 8, 1 record\n1: Caf\xc3\xa9\n"},
        {"a partial record at the end",
         testing::headerless_string_file({"A", "B"}) + "partial",
         {},
         0,
         "# no header, record length 161, 2 records, 7 bytes behind the last record (not "
         "counted)\n1: A\n2: B\n"},
        {"an empty file",
         "",
         {},
         2,
         "(E) String file X.STR has 0 strings\n"
         "    X.STR: no header, record length 161, 0 records\n"},
        {"shorter than one record",
         "Hello",
         {},
         2,
         "(E) String file X.STR has 0 strings\n"
         "    X.STR: no header, record length 161, 0 records, 5 bytes behind the last record "
         "(not counted)\n"},
        {"the header alone",
         "\xff\xff",
         {},
         2,
         "(E) String file X.STR has 0 strings\n"
         "    X.STR: header FF FF, record length 0, 0 records\n"},
        {"records of length 0",
         std::string("\xff\xff\0abc", 6),
         {},
         2,
         "(E) String file X.STR has 0 strings\n"
         "    X.STR: header FF FF, record length 0, 0 records\n"},
    };
    for (const auto& c : cases) {
        platform::memory_console console(false);
        platform::memory_file_system files;
        // Stored in lower case and asked for as X.STR: the file is found regardless of case, and
        // the messages repeat the name as it was given.
        files.add_file("x.str", c.bytes);
        std::vector<std::string> arguments = {"--dump", "X.STR"};
        // The options come behind the file name here, so the run has to accept them after the
        // positional arguments too.
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(run(arguments, {console, files}), c.status) << c.name;
        EXPECT_EQ(console.output, c.output) << c.name;
    }
    platform::memory_console console(false);
    platform::memory_file_system files;
    // A file that cannot be opened gets a different error from one that opens but holds no
    // records, though the status is 2 for both.
    EXPECT_EQ(run({"--dump", "GONE.STR"}, {console, files}), 2);
    EXPECT_EQ(console.output,
              "(E) Cannot access string file GONE.STR\n    GONE.STR: No such file or directory\n");
}

// Nothing exists in this file system. The missing KOVA.CFG is a warning and the run goes on; the
// missing BBSUTL.C ends it, which is why neither the string directory nor the listfile is
// mentioned.
TEST(RunFrame, ARunWithoutBbsutlShowsItsErrorAndShutsDown) {
    platform::memory_console console(false);
    platform::memory_file_system files;
    EXPECT_EQ(run({"-B", "strings", "objs.lst"}, {console, files}), 2);
    EXPECT_EQ(console.output,
              "KOVA v1.00\n(W) Cannot open KOVA.CFG\n(E) Cannot open BBSUTL.C\n"
              "    BBSUTL.C: No such file or directory\n");
}

TEST(RunFrame, TheWholeRunAnnotatesTheSourcesOfTheListfile) {
    platform::memory_console console(false);
    platform::memory_file_system files;
    files.add_file("KOVA.CFG", "1 MENU_MSG(\n");
    files.add_file("bbsutl.c",
                   "set_strings_fn(0, \"MAIN.STR\");\nset_strings_fn(1, \"MENU.STR\");\n");
    // 5 bytes of text and 156 zero bytes make exactly one record of 161 bytes without a header.
    // The file below has the header, the record length 4 and one record "Menu", which is 2 + 1 + 4
    // = 7 bytes.
    files.add_file("str/main.str", std::string("Hello") + std::string(156, '\0'));
    files.add_file("str/menu.str", std::string("\xff\xff\x04"
                                               "Menu",
                                               7));
    // The object's directory is dropped and its ending replaced: obj/main.obj leads to main.c in
    // the current directory.
    files.add_file("objs.lst", "obj/main.obj\n");
    files.add_file("main.c", "  get_stringx(0, 1);\n  MENU_MSG(1);\n");
    // With -F the annotation names the string file in front of the record, as in MAIN-1; runs
    // without it write the number alone. With -B no backup is kept, which the last check of this
    // test confirms.
    EXPECT_EQ(run({"-B", "-F", "str", "OBJS.LST"}, {console, files}), 0);
    EXPECT_EQ(files.files["main.c"],
              "  get_stringx(0, 1);\n  // KOVA (MAIN-1): Hello\n  MENU_MSG(1);\n  // KOVA "
              "(MENU-1): Menu\n");
    EXPECT_EQ(console.output, "KOVA v1.00\nProcessing: MAIN.C\nComments: 2\n");
    EXPECT_EQ(files.files.count("main.bak"), 0u);
}

TEST(RunFrame, RegistrationRunsAfterThePanelWithTheDirectoryFromTheCommandLine) {
    platform::memory_console console(false);
    platform::memory_file_system files;
    files.add_file("kova.cfg", "1 MENU_MSG(\n");
    files.add_file("BBSUTL.C",
                   "set_strings_fn(0, \"MAIN.STR\");\nset_strings_fn(1, \"MENU.STR\");\n");
    files.add_file("strings/MAIN.STR", std::string(161, 'x'));
    // The directory is given as "Strings" without a slash at its end and is found as strings/. The
    // missing MENU.STR costs a warning and the run continues with MAIN.STR. The status 2 comes
    // from the missing listfile, which shows that registration is done before the listfile is
    // opened.
    EXPECT_EQ(run({"/c", "Strings", "objs.lst"}, {console, files}), 2);
    EXPECT_EQ(console.output,
              "KOVA v1.00\n(W) Cannot access string file 1 (MENU.STR) - Not Processing!\n"
              "    strings/MENU.STR: No such file or directory\n"
              "(E) Cannot access make listfile!\n    objs.lst: No such file or directory\n");
}

// Exit statuses: 0 when the run did its work (warnings allowed), 2 when an error was shown or
// an option is unknown; the usage text is no failure.
TEST(RunFrame, TheExitStatusTellsWhetherTheRunDidItsWork) {
    // In the nostrings case the one registered file is dropped with a warning, which leaves no
    // names, and that is the error. In broken.lst the missing source stands between two good
    // entries, and its error is the end of the log: no "Comments:" line follows.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string_view log_end;
    } cases[] = {
        {{"str", "objs.lst"}, 0, "Comments: 1\n"},
        {{"str", "objs.lst", "--bogus"}, 2, "Unknown option: --bogus\n"},
        {{"/?", "x"}, 0, "(files to process)\n\n"},
        {{"nostrings", "objs.lst"},
         2,
         "(W) Cannot access string file 0 (MAIN.STR) - Not Processing!\n"
         "    NOSTRINGS/MAIN.STR: No such file or directory\n"
         "(E) No string file names found to process.\n"},
        {{"str", "missing.lst"}, 2, "    missing.lst: No such file or directory\n"},
        {{"str", "broken.lst"}, 2, "    gone.c: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        platform::memory_console console(false);
        platform::memory_file_system files;
        files.add_file("KOVA.CFG", "");
        files.add_file("BBSUTL.C", "set_strings_fn(0, \"MAIN.STR\");\n");
        files.add_file("str/MAIN.STR", std::string("Hello") + std::string(156, '\0'));
        files.add_file("objs.lst", "main.obj\n");
        files.add_file("broken.lst", "main.obj gone.obj main.obj\n");
        files.add_file("main.c", "  get_stringx(0, 1);\n");
        // arguments[1] labels a failure, so each case needs at least two arguments; this is why /?
        // is given an "x" behind it.
        EXPECT_EQ(run(c.arguments, {console, files}), c.status) << c.arguments[1];
        EXPECT_TRUE(console.output.ends_with(c.log_end)) << console.output;
        // The run ends before it reaches the listfile, so the source must still be without an
        // annotation.
        if (c.arguments[0] == "nostrings") {
            EXPECT_EQ(files.files["main.c"], "  get_stringx(0, 1);\n");  // nothing rewritten
        }
    }
}

// A check of the project passes (0) only where the run succeeds and changes none of
// `sources`, fails with 2 exactly where the run meets an error, and writes nothing.
void expect_check_agrees_with_run(const std::function<platform::memory_file_system()>& project,
                                  bool keep_backups, const std::vector<std::string>& sources,
                                  const std::string& name) {
    std::vector<std::string> arguments = {"str", "objs.lst"};
    if (!keep_backups) {
        arguments.insert(arguments.begin(), "-B");
    }
    platform::memory_console check_log(false), run_log(false);
    // The project is built anew for each side, so what the run writes cannot reach the check. It
    // is built a third time below as the untouched state to compare with.
    auto checked_files = project();
    auto run_files = project();
    auto check_arguments = arguments;
    check_arguments.push_back("--check");
    const int checked = run(check_arguments, {check_log, checked_files});
    const int ran = run(arguments, {run_log, run_files});
    const auto before = project();
    bool sources_unchanged = true;
    // Each name in sources has to exist in the project as spelled, since at() throws for a missing
    // key. On the run's side a file that has disappeared reads as empty and so counts as changed,
    // unless it was empty before.
    for (const auto& source : sources) {
        sources_unchanged = sources_unchanged && run_files.files[source] == before.files.at(source);
    }
    const std::string context = name + (keep_backups ? "" : " -B") + "\nrun:\n" + run_log.output +
                                "check:\n" + check_log.output;
    // Both comparisons hold in either direction. A check with 0 demands a run that succeeds and
    // changes nothing, and such a run demands a check with 0. A run that succeeds but rewrites a
    // source therefore leaves the check a status that is neither 0 nor 2.
    EXPECT_EQ(checked == 0, ran == 0 && sources_unchanged) << context;
    EXPECT_EQ(checked == 2, ran == 2) << context;
    EXPECT_EQ(checked_files.files, before.files) << context;  // a check writes nothing
}

// A check and a run decide every source alike: the check passes (0) only where the run succeeds
// and changes no source, and it fails with 2 exactly where the run meets an error.
TEST(RunFrame, CheckAndRunAgreeOnEverySource) {
    // The same source without and with the annotation that a run writes below the call. A run over
    // the second text has nothing to change.
    constexpr std::string_view stale = "  get_stringx(0, 1);\n";
    constexpr std::string_view current = "  get_stringx(0, 1);\n  // KOVA (1): Hello\n";
    // The cases combine what can stop or alter a run: the state of the source, its read-only mark,
    // and a backup that exists already. The outcome is not written down for any case; the helper
    // just demands that the check and the run come to the same one.
    const struct {
        std::string_view name;
        std::string_view listfile;
        std::string_view source;  // main.c
        bool source_read_only;
        std::string_view backup;  // main.bak, when there is one
        bool backup_read_only;
    } cases[] = {
        {"up to date", "main.obj", current, false, {}, false},
        {"out of date", "main.obj", stale, false, {}, false},
        {"read-only and up to date", "main.obj", current, true, {}, false},
        {"read-only and out of date", "main.obj", stale, true, {}, false},
        {"a missing source", "gone.obj", current, false, {}, false},
        {"no backup name", "MAIN.H", current, false, {}, false},
        {"a read-only backup that differs", "main.obj", current, false, "older", true},
        {"a read-only backup that is equal", "main.obj", current, false, current, true},
        {"a writable backup", "main.obj", stale, false, "older", false},
    };
    for (const auto& c : cases) {
        for (const bool keep_backups : {true, false}) {
            // A function rather than a finished file system, because the helper needs several
            // equal copies. It refers to c and is called before the loop moves on, so c is still
            // alive.
            const auto project = [&] {
                platform::memory_file_system files;
                files.add_file("KOVA.CFG", "");
                files.add_file("BBSUTL.C", "set_strings_fn(0, \"MAIN.STR\");\n");
                files.add_file("str/MAIN.STR", std::string("Hello") + std::string(156, '\0'));
                files.add_file("objs.lst", std::string(c.listfile));
                files.add_file("main.c", std::string(c.source));
                files.add_file("MAIN.H", std::string(c.source));
                if (c.source_read_only) {
                    files.read_only.insert("main.c");
                }
                // An empty backup text in the table stands for no backup file at all, so a case
                // with an existing but empty main.bak cannot be written this way.
                if (!c.backup.empty()) {
                    files.add_file("main.bak", std::string(c.backup));
                }
                if (c.backup_read_only) {
                    files.read_only.insert("main.bak");
                }
                return files;
            };
            // main.c is in each project even where the listfile names something else, so the
            // helper finds it there. In those cases it must simply stay as it was.
            expect_check_agrees_with_run(project, keep_backups, {"main.c"}, std::string(c.name));
        }
    }
}

// The same agreement where sources see each other's files: the check walks the run's walk over
// a file system that records the run's writes, so it meets what the run would have made.
TEST(RunFrame, CheckAndRunAgreeWhereSourcesShareFiles) {
    const std::string stale = "  get_stringx(0, 1);\n";
    const std::string current = "  get_stringx(0, 1);\n  // KOVA (1): Hello\n";
    // Here one source's outcome depends on what the run did before it. With "main.c main.c" and a
    // stale text, the first visit writes the annotation and the second finds the file up to date.
    // A check that looked at each source by itself would not see that.
    const struct {
        std::string_view name;
        std::string_view listfile;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> read_only;
    } cases[] = {
        {"two sources with one backup name, the first read-only",
         "a.c sub/a.c",
         {{"a.c", current}, {"sub/a.c", current}},
         {"a.c"}},
        {"a read-only source's backup name met again in another case",
         "x.c sub/X.c",
         {{"x.c", current}, {"sub/X.c", current}},
         {"x.c"}},
        {"two sources with one backup name, both writable",
         "a.c sub/a.c",
         {{"a.c", stale}, {"sub/a.c", current}, {"a.bak", current}},
         {}},
        {"the same name in another case", "MAIN.c main.c", {{"main.c", stale}}, {}},
        {"a name listed twice", "main.c main.c", {{"main.c", stale}}, {}},
        {"a name listed twice, up to date", "main.c main.c", {{"main.c", current}}, {}},
    };
    for (const auto& c : cases) {
        for (const bool keep_backups : {true, false}) {
            const auto project = [&] {
                platform::memory_file_system files;
                files.add_file("KOVA.CFG", "");
                files.add_file("BBSUTL.C", "set_strings_fn(0, \"MAIN.STR\");\n");
                files.add_file("str/MAIN.STR", std::string("Hello") + std::string(156, '\0'));
                files.add_file("objs.lst", std::string(c.listfile));
                for (const auto& [name, content] : c.files) {
                    files.add_file(name, content);
                }
                for (const auto& name : c.read_only) {
                    files.read_only.insert(name);
                }
                return files;
            };
            // The names come from the case's own files, so an a.bak that the case supplies is
            // compared along with the sources.
            std::vector<std::string> sources;
            for (const auto& file : c.files) {
                sources.push_back(file.first);
            }
            expect_check_agrees_with_run(project, keep_backups, sources, std::string(c.name));
        }
    }
}

// --utf8: record texts are code page 437 and are written as UTF-8; annotations written with
// and without it are both replaced by a later run.
TEST(RunFrame, Utf8AnnotationsAndTheirReplacement) {
    platform::memory_console console(false);
    platform::memory_file_system files;
    files.add_file("BBSUTL.C", "set_strings_fn(0, \"MAIN.STR\");\n");
    files.add_file("str/MAIN.STR", testing::headerless_string_file({"", "", "", "", "Caf\x82"}));
    // Takes the arguments by value because it adds the directory and the listfile to them. The
    // project has no KOVA.CFG, which is a warning and leaves the status at 0.
    const auto report = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"str", "OBJS.LST"});
        return run(arguments, {console, files});
    };
    files.add_file("OBJS.LST", "main.obj\n");
    files.add_file("main.c", "  get_stringx(0, 5);\n");
    // The two forms differ in the last character alone: byte 82 as the string file holds it, or
    // the two bytes C3 A9 that UTF-8 uses for é.
    const std::string raw = "  get_stringx(0, 5);\n  // KOVA (5): Caf\x82\n";
    const std::string utf8 = "  get_stringx(0, 5);\n  // KOVA (5): Caf\u00e9\n";
    // expected is a reference to one of the two strings above, which have to outlive this table.
    const struct {
        std::vector<std::string> options;
        const std::string& expected;
    } runs[] = {{{"-B", "--utf8"}, utf8},
                {{"-B"}, raw},
                {{"-B", "--utf8"}, utf8},
                {{"-B", "--utf8"}, utf8}};
    // main.c is not reset between the runs, so each one starts from the annotation of the run
    // before: none to UTF-8, UTF-8 to raw, raw to UTF-8, and UTF-8 again without a change. A run
    // that failed to recognize the other form would leave two annotation lines below the call.
    for (const auto& each : runs) {
        EXPECT_EQ(report(each.options), 0);
        EXPECT_EQ(files.files["main.c"], each.expected);
    }
    // Control bytes are escaped before the text is converted; -F shows the stem as UTF-8 too.
    files.add_file("str/MAIN.STR", testing::headerless_string_file({"\x01\x82"}));
    // Starts again from a source without an annotation, now for a record of the two bytes 01 and
    // 82. Byte 01 becomes the four characters \x01 and byte 82 becomes é.
    files.add_file("main.c", "  get_stringx(0, 1);\n");
    EXPECT_EQ(report({"-B", "--utf8"}), 0);
    EXPECT_EQ(files.files["main.c"], "  get_stringx(0, 1);\n  // KOVA (1): \\x01\u00e9\n");
}

}  // namespace
}  // namespace kova
