/*
 * Runs the registration stages over an in-memory file system: aliases from KOVA.CFG, string file
 * names from BBSUTL.C, then the check of the named files. The fixture holds the slot table and the
 * flags that the stages fill, and sends what they return through a panel into the console's
 * output, so a test can compare both the slots and the exact messages. Each test puts its input
 * files in place first and then calls a stage. The last test looks for doubtful lines in the same
 * two files and confirms that loading still reads them unchanged.
 */
#include "catalogue/registration.h"

#include "common/settings.h"
#include "console/messages.h"
#include "console/panel.h"

#include <gtest/gtest.h>

#include "platform/memory_console.h"
#include "platform/memory_file_system.h"

namespace kova {
namespace {

// The plain log of the messages that a stage showed.
struct registration_fixture : ::testing::Test {
    platform::memory_file_system files;
    platform::memory_console console{false};
    // Built from console, so console has to stay declared above it: members are initialized in the
    // order of their declaration.
    std::unique_ptr<panel> status = make_panel(console);
    slot_table slots{};
    run_flags flags;

    std::string messages() const { return console.output; }

    // Each stage, with what it returns shown as a run shows it.
    void load_aliases() {
        // A warning does not stop this stage, so nothing is returned and a test sees it in
        // messages() alone.
        if (const auto warning = kova::load_aliases(files, slots)) {
            status->show(*warning);
        }
    }
    // Fills the slots and flags.name_count; an error is shown and turned into false, so a test can
    // check the outcome and the text separately.
    bool load_string_file_names() {
        const auto error = kova::load_string_file_names(files, slots, flags.name_count);
        if (error) {
            status->show(*error);
        }
        return !error;
    }
    // The stage returns its warnings as a list, and they are shown in that order, which the
    // expected text of a test relies on.
    void check_string_files(string_store& store, std::string_view directory) {
        for (const auto& warning : kova::check_string_files(store, slots, directory)) {
            status->show(warning);
        }
    }
};

// Each case loads a one-slot or two-line configuration and looks at a single slot. For "1
// MENU_MSG(" the first space ends the number and the second belongs to the alias, which gives "
// MENU_MSG(".
TEST_F(registration_fixture, AliasLinesSplitAtTheFirstSpaceOnly) {
    const struct {
        std::string config;
        int slot;
        std::string alias;
    } cases[] = {
        {"1 MENU_MSG(\n", 1, "MENU_MSG("},
        {"1  MENU_MSG(\r\n", 1, " MENU_MSG("},  // the rest after one space, spaces kept
        {"   2 x y\n", 2, "x y"},               // leading spaces are skipped
        {"REM note\n", 0, "note"},              // no leading digits: number 0
        {"5\n", 5, ""},                         // no alias
        {"5 \n", 5, ""},                        // nothing behind the space
        {"6\tTAB(\n", 6, ""},                   // a tab does not end the word
        {"20 HIGH(\n", 19, ""},                 // outside 0..19
        {"-1 LOW(\n", 0, ""},
        {"3 A(\n3 B(\n", 3, "B("},  // a later line replaces the alias
        {"4 END(", 4, "END("},      // a last line without a line end
        {"7 " + std::string(500, 'L') + "\n", 7, std::string(500, 'L')},
    };
    for (const auto& c : cases) {
        // The slots are emptied for each case, otherwise an alias from an earlier case could
        // satisfy a later one that expects "".
        slots = {};
        files.add_file("KOVA.CFG", c.config);
        load_aliases();
        EXPECT_EQ(slots[c.slot].alias, c.alias) << c.config;
    }
    // Checked once after all cases: odd lines, even those with the numbers 20 and -1, are passed
    // over without a message.
    EXPECT_EQ(messages(), "");
}

TEST_F(registration_fixture, AMissingConfigurationIsAWarning) {
    load_aliases();
    EXPECT_EQ(messages(), "(W) Cannot open KOVA.CFG\n");
}

TEST_F(registration_fixture, TheConfigurationIsFoundCaseBlind) {
    files.add_file("kova.cfg", "2 X(\n");
    load_aliases();
    EXPECT_EQ(slots[2].alias, "X(");
}

// The name is cut out by position in the line and not by C syntax. In
// set_strings_fn(1,"MENU.STR"); the missing space shifts the pieces by one, so the slot gets what
// follows the closing quote, ");" with the line end. A number that is no number, such as STR_X,
// counts as 0.
TEST_F(registration_fixture, RegistrationLinesGiveTheFourthTokenAsTheName) {
    const struct {
        std::string line;
        int slot;  // -1: nothing registered
        std::string name;
    } cases[] = {
        {"    set_strings_fn(0, \"MAIN.STR\");\n", 0, "MAIN.STR"},
        {"set_strings_fn(1,\"MENU.STR\");\n", 1, ");\n"},  // no space: the rest of the line
        {"set_strings_fn(STR_X, \"X.STR\");\n", 0, "X.STR"},
        {"set_strings_fn(25, \"BIG.STR\");\n", -1, ""},
        {"set_strings_fn(-1, \"NEG.STR\");\n", -1, ""},
        {"/* set_strings_fn(4, \"C.STR\"); */\n", 4, "C.STR"},  // comments are not seen
        {"x = 1; set_strings_fn(3, \"A.STR\"); set_strings_fn(5, \"B.STR\");\n", 3, "A.STR"},
        {"set_strings_fn(6, \"UNCLOSED\n", 6, "UNCLOSED\n"},
        {"set_strings_fn(6, NOQUOTE);\n", -1, ""},
        {"set_strings_fn (7, \"SPACE.STR\");\n", -1, ""},
        {"Set_Strings_Fn(7, \"CASE.STR\");\n", -1, ""},
    };
    for (const auto& c : cases) {
        // Slots, count and log all carry over between cases, so all three are reset; without that
        // name_count could not be compared with 1.
        slots = {};
        flags = {};
        console.output.clear();
        files.add_file("BBSUTL.C", c.line);
        const bool loaded = load_string_file_names();
        // A slot of -1 must be handled before slots[c.slot] is reached, since it is no valid
        // index. A file without one usable registration is an error and not just an empty result.
        if (c.slot < 0) {
            EXPECT_FALSE(loaded) << c.line;
            EXPECT_EQ(messages(), "(E) No string file names found to process.\n") << c.line;
        } else {
            EXPECT_TRUE(loaded) << c.line;
            EXPECT_EQ(flags.name_count, 1) << c.line;
            EXPECT_EQ(slots[c.slot].name, c.name) << c.line;
        }
    }
}

TEST_F(registration_fixture, RegistrationsAreCountedAndStopAtTwenty) {
    std::string bbsutl =
        "#include \"bbs.h\"\r\n"
        "\tset_strings_fn(0, \"MAIN.STR\");\r\n"
        "\tset_strings_fn(1, \"MENU.STR\");\r\n"
        "\tset_strings_fn(0, \"AGAIN.STR\");\r\n";  // replaces and counts again
    // The three lines above already use three of the twenty places. The loop's i = 2 to 18 fill
    // the other seventeen, so its line for slot 19 comes too late and the slot stays empty.
    for (int i = 2; i < 20; ++i) {
        bbsutl +=
            "set_strings_fn(" + std::to_string(i) + ", \"F" + std::to_string(i) + ".STR\");\n";
    }
    bbsutl += "set_strings_fn(19, \"TWENTY_FIRST.STR\");\n";
    files.add_file("bbsutl.c", bbsutl);
    ASSERT_TRUE(load_string_file_names());
    // The count is of registrations and not of slots: slot 0 counts twice, so twenty registrations
    // fill nineteen slots.
    EXPECT_EQ(flags.name_count, 20);
    EXPECT_EQ(slots[0].name, "AGAIN.STR");
    EXPECT_EQ(slots[1].name, "MENU.STR");
    EXPECT_EQ(slots[18].name, "F18.STR");
    EXPECT_EQ(slots[19].name, "");  // the twentieth registration was slot 0's second
    EXPECT_EQ(messages(), "");
}

TEST_F(registration_fixture, AMissingBbsutlIsAnError) {
    EXPECT_FALSE(load_string_file_names());
    EXPECT_EQ(messages(), "(E) Cannot open BBSUTL.C\n    BBSUTL.C: No such file or directory\n");
}

TEST_F(registration_fixture, UnusableStringFilesAreDroppedWithAWarning) {
    // Two records of 161 bytes without a header, which is the one usable file here. It is stored
    // in lower case and still found as MAIN.STR.
    std::string records(2 * 161, 'r');
    files.add_file("strings/main.str", records);
    files.add_file("strings/EMPTY.STR", "\xff\xff\x50");
    // A header with record length 1 and then 32768 bytes gives 32768 records, one more than a
    // signed 16-bit number can hold. Such a file is reported with 0 strings and dropped.
    files.add_file("strings/NEG.STR", "\xff\xff\x01" + std::string(32768, 'x'));
    slots[0].name = "MAIN.STR";
    slots[2].name = "GONE.STR";
    slots[3].name = "EMPTY.STR";
    slots[4].name = ");\n";
    slots[5].name = "NEG.STR";
    slots[5].alias = "KEEP(";
    flags.name_count = 6;
    string_store store(files);
    check_string_files(store, "STRINGS\\");
    // Slot 1 has no name and gets no warning. The line end in slot 4's name is shown as \n in
    // characters, so it cannot break the message into two lines.
    EXPECT_EQ(messages(),
              "(W) Cannot access string file 2 (GONE.STR) - Not Processing!\n"
              "    strings/GONE.STR: No such file or directory\n"
              "(W) String file 3 (EMPTY.STR) has 0 strings - Not Processing!\n"
              "(W) Cannot access string file 4 ();\\n) - Not Processing!\n"
              "    strings/);\\n: No such file or directory\n"
              "(W) String file 5 (NEG.STR) has 0 strings - Not Processing!\n");
    EXPECT_EQ(slots[0].name, "MAIN.STR");
    for (const int dropped : {2, 3, 4, 5}) {
        EXPECT_EQ(slots[dropped].name, "") << dropped;
    }
    // Dropping a file clears the slot's name and leaves its alias.
    EXPECT_EQ(slots[5].alias, "KEEP(");
    EXPECT_EQ(flags.name_count, 6);
    EXPECT_EQ(store.string_count(0), 2);
}

// Lines that the run reads in a way their author cannot have meant are found (with their file
// and line) for the check and the report; the run's own reading of them stays as it is.
TEST_F(registration_fixture, TrapsInTheConfigurationAreFoundWithTheirLines) {
    files.add_file("KOVA.CFG", "; aliases\r\n1 MSG( \r\n2 OK(\r\n3 TAB(\t\r\n");
    files.add_file("BBSUTL.C",
                   "void init(void) {\n"
                   "  set_strings_fn(0,\"MAIN.STR\");\n"
                   "  /* set_strings_fn(1, \"OLD.STR\"); */\n"
                   "  set_strings_fn(2, \"MENU.STR\"); // set_strings_fn(3, \"X.STR\");\n"
                   "  /* older:\n"
                   "  set_strings_fn(4, \"GONE.STR\");\n"
                   "  */ set_strings_fn(5, \"A B.STR\");\n"
                   "  printf(\"/*\"); set_strings_fn(6, \"OK.STR\");\n"
                   "}\n");
    std::vector<std::string> found;
    for (const auto& trap : configuration_traps(files)) {
        found.push_back(configuration_warning(trap));
    }
    EXPECT_EQ(found, (std::vector<std::string>{
                         "KOVA.CFG:1: warning: the line is read as the alias \"aliases\" of "
                         "string file 0: its first word is no number\n",
                         "KOVA.CFG:2: warning: the alias \"MSG( \" of string file 1 ends in "
                         "blanks or tabs, which no call holds\n",
                         "KOVA.CFG:4: warning: the alias \"TAB(\t\" of string file 3 ends in "
                         "blanks or tabs, which no call holds\n",
                         "BBSUTL.C:2: warning: string file 0 is registered as \");\\n\": the name "
                         "holds a bracket, a semicolon, a quote or a blank\n",
                         "BBSUTL.C:3: warning: the registration of string file 1 "
                         "(\"OLD.STR\") stands in a comment and still counts\n",
                         "BBSUTL.C:6: warning: the registration of string file 4 "
                         "(\"GONE.STR\") stands in a comment and still counts\n",
                         "BBSUTL.C:7: warning: string file 5 is registered as \"A B.STR\": the "
                         "name holds a bracket, a semicolon, a quote or a blank\n",
                     }));
    // The run reads them as it always did.
    EXPECT_EQ(kova::load_aliases(files, slots), std::nullopt);
    EXPECT_EQ(slots[0].alias, "aliases");
    EXPECT_EQ(slots[1].alias, "MSG( ");
}

}  // namespace
}  // namespace kova
