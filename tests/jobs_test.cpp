#include "walk/jobs.h"

#include <gtest/gtest.h>

#include "platform/memory_file_system.h"

namespace kova {
namespace {

TEST(SourceName, ObjectNamesGiveTheirSourceInTheCurrentDirectory) {
    const struct {
        std::string_view word;
        std::string_view source;
    } cases[] = {
        {"C:\\PROJ\\OBJ\\MAIN.obj", "MAIN.c"},
        {"MENU.obj", "MENU.c"},
        {"obj/main.obj", "main.c"},
        {"OBJ\\MAIN.obj", "MAIN.c"},
        {"a.obj.obj", "a.c"},
        {"MAIN.OBJ", "MAIN.OBJ"},  // no ".obj": the word as it stands
        {"MAIN.c", "MAIN.c"},
        {"SUB\\MENU.c", "SUB\\MENU.c"},
        {"+", "+"},
        {"obj/main.o", "main.c"},  // a Unix make's object names
        {"OBJ\\MENU.o", "MENU.c"},
        {"a.o.o", "a.o.c"},      // cut at the final ".o"
        {"x.obj/y.o", "x.c"},    // ".obj" comes first
        {"main.os", "main.os"},  // ".o" only at the end
        {".o", ".c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source_name_of(c.word), c.source) << c.word;
    }
}

TEST(BackupName, CutAtTheFirstDotCAndKeptInTheCurrentDirectory) {
    const struct {
        std::string_view source;
        std::string_view backup;
    } cases[] = {
        {"MAIN.c", "MAIN.bak"},
        {"SUB\\MENU.c", "MENU.bak"},
        {"sub/menu.c", "menu.bak"},
        {"C:\\PROJ\\SUB/X.c", "X.bak"},
        {"my.config.c", "my.bak"},
        {"a.cpp", "a.bak"},
        {"D:MAIN.c", "D:MAIN.bak"},  // a drive prefix without a separator stays
        {"MAIN.C", ""},              // no ".c"
        {"MAIN", ""},
        {"", ""},
        {".c", ".bak"},
        {"lib.core/x.c", "x.bak"},  // a ".c" in a directory does not count
        {"lib.core\\y.c", "y.bak"},
        {"lib.c\\readme", ""},
        {"a.c/b.cc", "b.bak"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backup_name_of(c.source).value_or(""), c.backup) << c.source;
    }
}

// Jobs are named once: the source's and the backup's native paths, found case-blind.
TEST(SourceJob, NamesAreResolvedCaseBlindOnce) {
    platform::memory_file_system files;
    files.add_file("sub/menu.c", "x");
    files.add_file("menu.bak", "older");
    const auto job = job_for(files, "SUB\\MENU.c");
    EXPECT_EQ(job.source_path, "sub/menu.c");
    EXPECT_EQ(job.backup.value_or(""), "MENU.bak");
    EXPECT_EQ(job.backup_path, "menu.bak");
    const auto none = job_for(files, "MAIN.C");
    EXPECT_FALSE(none.backup);
    EXPECT_EQ(none.source_path, "");
}

}  // namespace
}  // namespace kova
