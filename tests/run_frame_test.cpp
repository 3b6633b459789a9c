#include "main/run_frame.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/memory_console.h"
#include "platform/memory_file_system.h"

namespace kova {
namespace {

TEST(RunFrame, TheUsagePathPrintsTheUsageTextAndDrawsNoPanel) {
    for (const bool terminal : {true, false}) {
        platform::memory_console console(terminal);
        platform::memory_file_system files;
        EXPECT_EQ(run({"strings"}, {console, files}), 0);
        const std::string expected = usage_text() + (terminal ? "\x1b[?25h" : "");
        EXPECT_EQ(console.output, expected);
    }
}

TEST(RunFrame, ARunWithoutBbsutlShowsItsErrorAndShutsDown) {
    platform::memory_console console(false);
    platform::memory_file_system files;
    EXPECT_EQ(run({"-B", "strings", "objs.lst"}, {console, files}), 0);
    EXPECT_EQ(console.output, "KOVA v1.00\n(W) Cannot open KOVA.CFG\n(E) Cannot open BBSUTL.C\n");
}

TEST(RunFrame, RegistrationRunsAfterThePanelWithTheDirectoryFromTheCommandLine) {
    platform::memory_console console(false);
    platform::memory_file_system files;
    files.add_file("kova.cfg", "1 MENU_MSG(\n");
    files.add_file("BBSUTL.C",
                   "set_strings_fn(0, \"MAIN.STR\");\nset_strings_fn(1, \"MENU.STR\");\n");
    files.add_file("strings/MAIN.STR", std::string(161, 'x'));
    EXPECT_EQ(run({"/c", "Strings", "objs.lst"}, {console, files}), 0);
    EXPECT_EQ(console.output,
              "KOVA v1.00\n(W) Cannot access string file 1 (MENU.STR) - Not Processing!\n");
}

}  // namespace
}  // namespace kova
