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
    EXPECT_EQ(console.output, "KOVA v1.00\n(E) Cannot open BBSUTL.C\n");
}

}  // namespace
}  // namespace kova
