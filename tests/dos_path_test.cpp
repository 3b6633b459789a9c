#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/memory_file_system.h"
#include "platform/posix_file_system.h"

namespace kova::platform {
namespace {

TEST(DosPath, MapsDosNamesOntoTheFilesThatExist) {
    memory_file_system files;
    files.add_file("bbsutl.c", "");
    files.add_file("strings/main.str", "");
    files.add_file("strings/Menu.STR", "");
    files.add_file("Exact.c", "");
    files.add_file("exact.C", "");
    files.add_file("twin/ab", "");
    files.add_file("twin/AB", "");
    files.add_directory("empty");
    files.add_file("/abs/dir/x.lst", "");

    // Whether the resolution tells the path is there: 1 found as spelled, 0 neither there nor
    // listed, -1 not known (found case-blind, or below a missing directory).
    const struct {
        std::string_view dos_name;
        std::string expected;
        int exists;
    } cases[] = {
        {"BBSUTL.C", "bbsutl.c", -1},
        {"bbsutl.c", "bbsutl.c", 1},
        {"STRINGS\\MAIN.STR", "strings/main.str", -1},
        {"STRINGS\\", "strings/", -1},
        {"strings/menu.str", "strings/Menu.STR", -1},
        {"STRINGS\\\\MAIN.STR", "strings/main.str", -1},          // doubled separators
        {"\\\\server\\share\\STR\\", "//server/share/STR/", -1},  // a UNC name keeps its server
        {"Exact.c", "Exact.c", 1},                                // the exact case wins
        {"exact.C", "exact.C", 1},
        {"EXACT.C", "Exact.c", -1},  // several matches: the smallest name
        {"twin/Ab", "twin/AB", -1},
        {"NEW.c", "NEW.c", 0},  // a new file keeps the name as written
        {"EMPTY\\NEW.bak", "empty/NEW.bak", 0},
        {"MISSING\\STRINGS\\MAIN.STR", "MISSING/STRINGS/MAIN.STR", -1},
        {"\\ABS\\DIR\\X.LST", "/abs/dir/x.lst", -1},
        {"C:\\PROJ\\MAIN.c", "C:/PROJ/MAIN.c", -1},  // a drive prefix is not mapped
        {"", "", -1},
    };
    for (const auto& c : cases) {
        // Declared afresh for each case, so an answer from the case before cannot pass for this
        // one's.
        std::optional<bool> exists;
        EXPECT_EQ(resolve_dos_path(files, c.dos_name, exists), c.expected) << c.dos_name;
        EXPECT_EQ(exists ? int{*exists} : -1, c.exists) << c.dos_name;
        // An answer given must agree with the file system itself: "NEW.c" says not there, and
        // exists() has to say the same.
        if (exists) {
            EXPECT_EQ(*exists, files.exists(c.expected)) << c.dos_name;
        }
    }
}

TEST(DosPath, ResolvesOnTheRealFileSystem) {
    // The process id keeps test processes running side by side out of each other's directories.
    const auto root =
        std::filesystem::temp_directory_path() / ("kova_dos_path_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Strings");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // names are resolved.
    std::ofstream(root / "Strings" / "main.str") << "x";
    posix_file_system files;
    const std::string dos_root = root.string() + "\\";
    EXPECT_EQ(resolve_dos_path(files, dos_root + "STRINGS\\MAIN.STR"),
              (root / "Strings" / "main.str").string());
    // Only the directory's case is mended here, as NEW.bak matches nothing and keeps its spelling.
    EXPECT_EQ(resolve_dos_path(files, dos_root + "STRINGS\\NEW.bak"),
              (root / "Strings" / "NEW.bak").string());
    std::filesystem::remove_all(root);
}

// Once a directory has been listed whole, the resolution without `exists` takes a last name
// the listing lacks as missing without a look of its own: its path is the one the look gives,
// for the names this program makes or removes there since and for a file another program made.
TEST(DosPath, AWholeListingSparesTheLookAtANameItLacks) {
    const auto root =
        std::filesystem::temp_directory_path() / ("kova_dos_listing_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Strings");
    std::ofstream(root / "Strings" / "main.str") << "x";
    std::ofstream(root / "Strings" / "gone.bak") << "x";
    std::ofstream(root / "Strings" / "made.tmp") << "x";
    posix_file_system files;
    const std::string dos_root = root.string() + "\\";
    // The case-blind match lists the directory.
    ASSERT_EQ(resolve_dos_path(files, dos_root + "STRINGS\\MAIN.STR"),
              (root / "Strings" / "main.str").string());
    const std::string strings = (root / "Strings").string();
    ASSERT_EQ(files.rename(strings + "/made.tmp", strings + "/MADE.bak"), 0);
    ASSERT_TRUE(files.remove_file(strings + "/gone.bak"));
    std::ofstream(root / "Strings" / "OTHER.bak") << "x";  // another program's, made since

    const struct {
        std::string name;
        std::string expected;
        bool absent;  // from the listing
    } cases[] = {
        {"NEW.bak", "NEW.bak", true},
        {"MADE.bak", "MADE.bak", false},  // renamed into place by this program
        {"made.BAK", "MADE.bak", false},
        {"gone.bak", "gone.bak", true},  // removed by this program
        {"main.str", "main.str", false},
        {"MAIN.STR", "main.str", false},
        {"OTHER.bak", "OTHER.bak", true},  // not listed: the path is the one a look gives
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files.listed_as_absent(strings, c.name), c.absent) << c.name;
        const std::string dos_name = dos_root + "STRINGS\\" + c.name;
        std::optional<bool> exists;
        EXPECT_EQ(resolve_dos_path(files, dos_name), (root / "Strings" / c.expected).string())
            << c.name;
        EXPECT_EQ(resolve_dos_path(files, dos_name, exists), resolve_dos_path(files, dos_name))
            << c.name;
    }
    // Asked whether it is there, the resolution looks: the file made since is found.
    std::optional<bool> exists;
    resolve_dos_path(files, dos_root + "STRINGS\\OTHER.bak", exists);
    EXPECT_EQ(exists, true);
    std::filesystem::remove_all(root);
}

TEST(DosPath, TheNameAfterTheLastSeparator) {
    EXPECT_EQ(after_last_separator("C:\\PROJ\\OBJ\\MAIN.obj"), "MAIN.obj");
    EXPECT_EQ(after_last_separator("obj/main.obj"), "main.obj");
    EXPECT_EQ(after_last_separator("a\\b/c"), "c");
    // A colon is no separator, so the drive prefix stays.
    EXPECT_EQ(after_last_separator("D:MAIN.c"), "D:MAIN.c");
    EXPECT_EQ(after_last_separator("dir\\"), "");
}

}  // namespace
}  // namespace kova::platform
