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
        {"MAIN.OBJ", "MAIN.c"},  // the suffixes in any case
        {"OBJ\\MAIN.OBJ", "MAIN.c"},
        {"OBJ\\MAIN.O", "MAIN.c"},
        {"obj/Menu.Obj", "Menu.c"},
        {"MAIN.C", "MAIN.C"},
        {"MAIN.c", "MAIN.c"},
        {"SRC\\USER.C", "SRC\\USER.C"},
        {"menu.c.o", "menu.c"},  // CMake's object names
        {"CMakeFiles/kova.dir/src/menu.c.o", "menu.c"},
        {"MENU.C.O", "MENU.C"},
        {"obj\\menu.c.obj", "menu.c"},
        {"build.objs/menu.o", "menu.c"},  // a suffix in a directory says nothing
        {"obj.obj/readme", "obj.obj/readme"},
        {"SUB\\MENU.c", "SUB\\MENU.c"},
        {"+", "+"},
        {"obj/main.o", "main.c"},  // a Unix make's object names
        {"OBJ\\MENU.o", "MENU.c"},
        {"a.o.o", "a.o.c"},      // cut at the final ".o"
        {"x.obj.o", "x.c"},      // ".obj" comes first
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
        {"MAIN.C", "MAIN.bak"},      // ".c" in any case
        {"SRC\\USER.C", "USER.bak"},
        {"MY.CONFIG.C", "MY.bak"},
        {"MAIN", ""},
        {"MAIN.H", ""},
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
    // A message names the backup as it is on disk when the message is made, else as derived.
    EXPECT_EQ(shown_backup(files, job), "menu.bak");
    EXPECT_EQ(shown_backup(files, job_for(files, "MAIN.C")), "MAIN.bak");
    files.remove_file("menu.bak");
    EXPECT_EQ(shown_backup(files, job), "MENU.bak");
    const auto none = job_for(files, "MAIN");
    EXPECT_FALSE(none.backup);
    EXPECT_EQ(none.source_path, "");
}

// Words are separated by white space, '+' and ','; suffixes are found in any case.
TEST(ListfileJobs, WordsAndTheirSources) {
    const struct {
        std::string_view listfile;
        std::vector<std::string> sources;
    } cases[] = {
        {"obj\\main.obj+obj\\menu.obj", {"main.c", "menu.c"}},
        {"obj\\main.obj,obj\\menu.obj\r\n", {"main.c", "menu.c"}},
        {"OBJ\\MAIN.OBJ +\r\n  OBJ\\MENU.OBJ\r\n\x1a", {"MAIN.c", "MENU.c"}},
        {"a.o, b.o ,,+ c.o", {"a.c", "b.c", "c.c"}},
        {"+", {}},
        {"MAIN.C\tsub/x.c", {"MAIN.C", "sub/x.c"}},
    };
    for (const auto& c : cases) {
        platform::memory_file_system files;
        files.add_file("LIST", std::string(c.listfile));
        const auto jobs = listfile_jobs(files, "LIST");
        ASSERT_TRUE(jobs) << c.listfile;
        std::vector<std::string> sources;
        for (const auto& job : *jobs) {
            sources.push_back(job.source);
        }
        EXPECT_EQ(sources, c.sources) << c.listfile;
    }
}

}  // namespace
}  // namespace kova
