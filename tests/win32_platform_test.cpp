// The Windows platform layer against the real file system (run under wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system.h"
#include "platform/win32_file_system.h"
#include "platform/win32_text.h"
#include "walk/batch.h"

namespace kova::platform {
namespace {

struct win32_fixture : ::testing::Test {
    std::string directory;
    win32_file_system files;
    kova::replacement_batch batch{files};

    win32_fixture() {
        char base[MAX_PATH];
        GetTempPathA(sizeof base, base);
        directory = std::string(base) + "kova_test_" + std::to_string(GetCurrentProcessId()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(directory.c_str(), nullptr);
    }
    ~win32_fixture() override {
        for (const auto& name : files.list_directory(directory)) {
            SetFileAttributesA(path(name).c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(path(name).c_str());
        }
        RemoveDirectoryA(directory.c_str());
    }
    std::string path(const std::string& name) const { return directory + "/" + name; }
    void make(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(batch.replace_now(path(name), bytes, "").ok());
    }
    std::string content(const std::string& name) const {
        return files.read_file(path(name)).value_or("<missing>");
    }
};

TEST_F(win32_fixture, ReplacingWritesWholeContentsAndLeavesNoTemporaryFile) {
    make("a.c", "old\r\n");
    make("a.c", std::string(200000, 'x'));
    EXPECT_EQ(content("a.c"), std::string(200000, 'x'));
    EXPECT_EQ(files.list_directory(directory), std::vector<std::string>{"a.c"});
    EXPECT_EQ(files.read_bytes(path("none.c")).error, ENOENT);
}

TEST_F(win32_fixture, AReadOnlyFileIsRefusedAndKeptAndItsBitsSaySo) {
    make("ro.c", "old");
    SetFileAttributesA(path("ro.c").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(files.permission_bits(path("ro.c")), 0444U);
    EXPECT_EQ(batch.replace_now(path("ro.c"), "new", ""), write_status::cannot_create);
    EXPECT_EQ(content("ro.c"), "old");
    // A backup gets its source's attribute.
    EXPECT_TRUE(batch.replace_now(path("ro.bak"), "old", path("ro.c")).ok());
    EXPECT_EQ(files.permission_bits(path("ro.bak")), 0444U);
    EXPECT_TRUE(files.remove_file(path("ro.bak")));
}

TEST_F(win32_fixture, AFileHeldOpenByAnotherProgramIsAnErrorAndKeepsItsContent) {
    make("held.c", "old");
    // Another program holds the file open and lets nobody delete or rename it.
    const HANDLE held = CreateFileA(path("held.c").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const write_result result = batch.replace_now(path("held.c"), "new", "");
    CloseHandle(held);
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(error_text(result.error).empty());
    EXPECT_EQ(content("held.c"), "old");
    EXPECT_EQ(files.list_directory(directory), std::vector<std::string>{"held.c"});
}

// Temporary names: one of this process's id left by an earlier run is passed over, one of a
// process that is gone is removed; other names stay.
TEST_F(win32_fixture, TemporaryFilesOfEndedRunsAreRemovedAndOwnNamesSkipped) {
    const std::string own = ".kova-" + std::to_string(GetCurrentProcessId()) + "-1.tmp";
    make(own, "left by an earlier run with this id");
    make(".kova-4000000000-1.tmp", "left by a killed run");
    make("notes.txt", "the user's");
    make("t.c", "old");
    // A batch looks once per directory, at its first write there; a fresh one, as a later run.
    kova::replacement_batch later_run(files);
    ASSERT_TRUE(later_run.replace_now(path("t.c"), "new", "").ok());
    EXPECT_EQ(content("t.c"), "new");
    auto names = files.list_directory(directory);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{own, "notes.txt", "t.c"}));
}

TEST_F(win32_fixture, DevicesAreNotReadAndTheDirectoryLockExcludes) {
    EXPECT_EQ(files.read_bytes("NUL").error, not_a_regular_file);
    int error = 0;
    auto first = files.lock_current_directory(false, false, error);
    ASSERT_NE(first, nullptr) << error;
    win32_file_system other;
    EXPECT_EQ(other.lock_current_directory(false, false, error), nullptr);
    EXPECT_EQ(error, 0);  // held by another: not an error
    EXPECT_EQ(other.lock_current_directory(true, false, error), nullptr);
    first.reset();
    EXPECT_NE(other.lock_current_directory(true, false, error), nullptr);
}

TEST_F(win32_fixture, NamesAreFoundWhateverTheirCase) {
    make("Main.STR", "x");
    EXPECT_TRUE(files.exists(path("MAIN.str")));
    EXPECT_EQ(files.case_blind_entry(directory, "main.str"), "main.str");
    EXPECT_EQ(files.case_blind_entry(directory, "other.str"), std::nullopt);
}

TEST(Win32Errors, CodesWithoutAnErrnoValueKeepTheSystemsText) {
    EXPECT_EQ(error_value(ERROR_FILE_NOT_FOUND), ENOENT);
    EXPECT_GE(error_value(ERROR_SHARING_VIOLATION), windows_error_base);
    // The system's own text, in the user's language ("...used by another process" in English
    // Windows, "Sharing violation" under wine); never the fallback.
    const std::string text = error_text(error_value(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("Windows error"), std::string::npos);
}

}  // namespace
}  // namespace kova::platform
