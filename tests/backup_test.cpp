/*
 * Checks how a backup gets its name, how it is written and how it is copied back. The name table
 * needs no files; the other tests run on an in-memory file system, so failures can be switched on
 * per file name. make_backup answers with the backup's name, or an empty string when none was
 * made, while restore_backup answers 0 or 1.
 */
#include "annotate/backup.h"

#include <gtest/gtest.h>

#include "platform/memory_file_system.h"

namespace kova {
namespace {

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
        EXPECT_EQ(backup_name_of(c.source), c.backup) << c.source;
    }
}

TEST(Backup, CopiesExactlyAndRestoresWithoutRemovingTheBackup) {
    platform::memory_file_system files;
    // The length is passed because the text holds a NUL: without it the string would end after 7
    // bytes instead of 12, and bytes behind the NUL would go untested.
    const std::string content("line\r\n\x1a\0tail", 12);
    files.add_file("main.bak", "an older backup");
    EXPECT_EQ(make_backup(files, "MAIN.c", content), "MAIN.bak");
    EXPECT_EQ(files.files["main.bak"], content);  // found case-blind and overwritten
    EXPECT_EQ(make_backup(files, "EMPTY.c", ""), "EMPTY.bak");
    EXPECT_EQ(files.files["EMPTY.bak"], "");

    // Stored in lower case while the restore asks for MAIN.c, so the source too must be found
    // whatever its case.
    files.add_file("main.c", "changed");
    EXPECT_EQ(restore_backup(files, "MAIN.c"), 0);
    EXPECT_EQ(files.files["main.c"], content);
    EXPECT_EQ(files.files.count("main.bak"), 1u);
}

TEST(Backup, FailuresGiveNoBackupAndKeepTheOldOne) {
    platform::memory_file_system files;
    files.add_file("KEPT.bak", "old");
    files.failing_writes.insert("KEPT.bak");
    EXPECT_EQ(make_backup(files, "KEPT.c", "new"), "");
    EXPECT_EQ(files.files["KEPT.bak"], "old");
    files.read_only.insert("KEPT.bak");
    EXPECT_EQ(make_backup(files, "KEPT.c", "new"), "");
    EXPECT_EQ(make_backup(files, "MAIN.C", "x"), "");

    EXPECT_EQ(restore_backup(files, "GONE.c"), 1);  // no backup to restore from
    EXPECT_EQ(restore_backup(files, "MAIN.C"), 1);
    files.add_file("RO.bak", "old");
    files.add_file("RO.c", "old");
    // The backup is there and readable; only the target refuses the write.
    files.read_only.insert("RO.c");
    EXPECT_EQ(restore_backup(files, "RO.c"), 1);
}

}  // namespace
}  // namespace kova
