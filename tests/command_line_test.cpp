/*
 * Checks how a list of command words becomes a run's settings or a request for usage, help or
 * version. Cases that expect a run go through settings_of and compare single fields; cases that
 * expect a refusal look at the usage request and its problem text. Short options count only up to
 * the first word that is no option, long options anywhere. The first two words left over become
 * the directory, folded and closed with a backslash, and the listfile name, kept as typed.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

bool is_usage(const std::vector<std::string>& arguments) {
    return std::holds_alternative<usage_request>(parse_command_line(arguments));
}

// A result of another kind is recorded as a failure and default settings are returned, since
// std::get on the wrong alternative would throw. ASSERT_TRUE cannot be used here: it returns
// without a value, which only a void function allows.
run_settings settings_of(const std::vector<std::string>& arguments) {
    const auto parsed = parse_command_line(arguments);
    EXPECT_TRUE(std::holds_alternative<run_settings>(parsed));
    return std::holds_alternative<run_settings>(parsed) ? std::get<run_settings>(parsed)
                                                        : run_settings{};
}

// The usage text, asked for (status 0) or because the command line cannot be run (status 2,
// with the problem behind it where there is one).
TEST(CommandLine, UsageAskedForOrForACommandLineThatCannotRun) {
    const struct {
        std::vector<std::string> arguments;
        bool asked;
        std::string problem;
    } cases[] = {
        {{}, false, ""},
        {{"strings"}, false, ""},        // make's listfile variable left empty
        {{"-B", "-C"}, false, ""},       // nothing but option words: no listfile
        {{"-B", "strings"}, false, ""},  // the directory is the last argument: no listfile
        {{"-q", "-F", "/c", "strings"}, false, ""},
        {{"--check", "strings"}, false, ""},
        {{"/?"}, true, ""},  // question mark first
        {{"/?", "x"}, true, ""},
        {{"-?"}, true, ""},
        {{"x?", "y"}, true, ""},  // question mark second
        {{"?", "y"}, true, ""},
        {{"--check", "/?", "x"}, true, ""},
        {{"--frobnicate", "strings", "list"}, false, "Unknown option: --frobnicate"},
        {{"strings", "list", "--frobnicate"}, false, "Unknown option: --frobnicate"},
        {{"--strict", "strings", "list"}, false, "--strict needs --check or --report"},
        {{"-B", "strings", "list", "--strict"}, false, "--strict needs --check or --report"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command_line(c.arguments);
        // Has to end the test on failure, because the std::get calls below would throw on any
        // other alternative.
        ASSERT_TRUE(std::holds_alternative<usage_request>(parsed))
            << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(std::get<usage_request>(parsed).asked, c.asked)
            << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(std::get<usage_request>(parsed).problem, c.problem)
            << ::testing::PrintToString(c.arguments);
    }
    EXPECT_FALSE(is_usage({"", "list"}));     // an empty first argument has no question mark
    EXPECT_FALSE(is_usage({"ab?", "list"}));  // only the first two characters count
    // Either --check or --report satisfies --strict, and --strict may come before the option it
    // depends on.
    EXPECT_FALSE(is_usage({"--strict", "--check", "strings", "list"}));
    EXPECT_FALSE(is_usage({"--strict", "--report=json", "strings", "list"}));
}

// backup starts out true and -B clears it, while the other three switches start false and are set.
// So /B -C -Q /f gives false, true, true, true, and giving -c twice changes nothing more than
// giving it once.
TEST(CommandLine, OptionsAreWholeWordsInEitherCaseWithDashOrSlash) {
    const struct {
        std::vector<std::string> arguments;
        run_flags expected;
    } cases[] = {
        {{"strings", "list"}, {true, false, false, false, 0}},
        {{"-b", "/q", "strings", "list"}, {false, false, true, false, 0}},
        {{"/B", "-C", "-Q", "/f", "strings", "list"}, {false, true, true, true, 0}},
        {{"-c", "/C", "strings", "list"}, {true, true, false, false, 0}},
        {{"strings", "list", "-C"}, {true, false, false, false, 0}},  // the walk stopped
    };
    for (const auto& c : cases) {
        const auto flags = settings_of(c.arguments).flags;
        EXPECT_EQ(flags.backup, c.expected.backup);
        EXPECT_EQ(flags.c_comments, c.expected.c_comments);
        EXPECT_EQ(flags.quote_text, c.expected.quote_text);
        EXPECT_EQ(flags.show_file, c.expected.show_file);
        // Compared with 0 directly: parsing leaves this count untouched whatever the options are.
        EXPECT_EQ(flags.name_count, 0);
    }
}

TEST(CommandLine, TheFirstNonOptionIsTheDirectoryAndTheNextTheListfile) {
    const struct {
        std::vector<std::string> arguments;
        std::string directory;
        std::string listfile;
    } cases[] = {
        {{"-b", "/q", "strings", "list"}, "STRINGS\\", "list"},
        {{"-BQ", "strings", "list"}, "-BQ\\", "strings"},  // bundled letters are no option
        {{"-X", "Objs.Lst"}, "-X\\", "Objs.Lst"},
        {{"c:\\proj\\str\\", "list"}, "C:\\PROJ\\STR\\", "list"},  // no second backslash
        {{"str/sub", "list"}, "STR/SUB\\", "list"},
        {{"", "list"}, "\\", "list"},      // a lone backslash
        {{"dir", "-C"}, "DIR\\", "-C"},    // the listfile is taken as typed
        {{"\xe4x", "L"}, "\xe4X\\", "L"},  // only a-z fold
        {{"d", "list", "extra", "more"}, "D\\", "list"},
    };
    for (const auto& c : cases) {
        const auto settings = settings_of(c.arguments);
        EXPECT_EQ(settings.string_directory, c.directory);
        EXPECT_EQ(settings.listfile_name, c.listfile);
    }
}

// The directory comes back one character longer than it went in, 5001 for 5000, because of the
// added backslash; a fixed-size buffer or a cut at some path limit would show up here.
TEST(CommandLine, NamesOfAnyLengthAreKeptWhole) {
    const std::string directory(5000, 'd');
    const std::string listfile(5000, 'l');
    const auto settings = settings_of({directory, listfile});
    EXPECT_EQ(settings.string_directory, std::string(5000, 'D') + "\\");
    EXPECT_EQ(settings.listfile_name, listfile);
}

TEST(CommandLine, LongOptionsCountWhereverTheyStand) {
    // The -B behind --check still clears backup, so a long option does not end the stretch in
    // which short options are read.
    const auto check = settings_of({"--check", "-B", "--strict", "strings", "list"});
    EXPECT_TRUE(check.pipeline.check);
    EXPECT_TRUE(check.pipeline.strict);
    EXPECT_FALSE(check.flags.backup);
    EXPECT_EQ(check.listfile_name, "list");
    // Behind the directory or the listfile name a long option still counts, and is no name.
    const auto late = settings_of({"strings", "--check", "list", "--strict"});
    EXPECT_TRUE(late.pipeline.check);
    EXPECT_TRUE(late.pipeline.strict);
    EXPECT_EQ(late.listfile_name, "list");
    EXPECT_TRUE(settings_of({"strings", "list", "--check"}).pipeline.check);
    // Short options behind the listfile name stay ignored.
    EXPECT_TRUE(settings_of({"strings", "list", "-B", "--check"}).flags.backup);
    EXPECT_TRUE(std::holds_alternative<help_request>(parse_command_line({"--help"})));
    // Help wins although -B, s and l alone would make a complete run.
    EXPECT_TRUE(
        std::holds_alternative<help_request>(parse_command_line({"-B", "s", "l", "--help"})));
    EXPECT_TRUE(std::holds_alternative<version_request>(parse_command_line({"--version"})));
}

TEST(CommandLine, UsageTextIsExact) {
    // Compared as one whole string, so spacing, line breaks and the empty line at the end count
    // too; a change to the wording must be made here as well.
    EXPECT_EQ(usage_text(),
              "Usage: KOVA [-B] [-C] [-Q] [-F] path file\n\n"
              "       -B  Do NOT create backup files\n"
              "       -C  Use C style comments instead of C++\n"
              "       -Q  Surround string with single quotes\n"
              "       -F  Include string filename on comment line\n"
              "     path  Location of string files\n"
              "     file  Listfile created by make (files to process)\n\n");
}

}  // namespace
}  // namespace kova
