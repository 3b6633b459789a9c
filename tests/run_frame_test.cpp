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

TEST(RunFrame, TheWholeRunAnnotatesTheSourcesOfTheListfile) {
    platform::memory_console console(false);
    platform::memory_file_system files;
    files.add_file("KOVA.CFG", "1 MENU_MSG(\n");
    files.add_file("bbsutl.c",
                   "set_strings_fn(0, \"MAIN.STR\");\nset_strings_fn(1, \"MENU.STR\");\n");
    files.add_file("str/main.str", std::string("Hello") + std::string(156, '\0'));
    files.add_file("str/menu.str", std::string("\xff\xff\x04"
                                               "Menu",
                                               7));
    files.add_file("objs.lst", "obj/main.obj\n");
    files.add_file("main.c", "  get_stringx(0, 1);\n  MENU_MSG(1);\n");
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
    EXPECT_EQ(run({"/c", "Strings", "objs.lst"}, {console, files}), 0);
    EXPECT_EQ(console.output,
              "KOVA v1.00\n(W) Cannot access string file 1 (MENU.STR) - Not Processing!\n"
              "(E) Cannot access make listfile!\n");
}

}  // namespace
}  // namespace kova
