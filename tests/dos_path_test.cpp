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

    const struct {
        std::string_view dos_name;
        std::string expected;
    } cases[] = {
        {"BBSUTL.C", "bbsutl.c"},
        {"bbsutl.c", "bbsutl.c"},
        {"STRINGS\\MAIN.STR", "strings/main.str"},
        {"STRINGS\\", "strings/"},
        {"strings/menu.str", "strings/Menu.STR"},
        {"STRINGS\\\\MAIN.STR", "strings/main.str"},          // doubled separators
        {"\\\\server\\share\\STR\\", "//server/share/STR/"},  // a UNC name keeps its server
        {"Exact.c", "Exact.c"},                               // the exact case wins
        {"exact.C", "exact.C"},
        {"EXACT.C", "Exact.c"},  // several matches: the smallest name
        {"twin/Ab", "twin/AB"},
        {"NEW.c", "NEW.c"},  // a new file keeps the name as written
        {"EMPTY\\NEW.bak", "empty/NEW.bak"},
        {"MISSING\\STRINGS\\MAIN.STR", "MISSING/STRINGS/MAIN.STR"},
        {"\\ABS\\DIR\\X.LST", "/abs/dir/x.lst"},
        {"C:\\PROJ\\MAIN.c", "C:/PROJ/MAIN.c"},  // a drive prefix is not mapped
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_dos_path(files, c.dos_name), c.expected) << c.dos_name;
    }
}

TEST(DosPath, ResolvesOnTheRealFileSystem) {
    const auto root =
        std::filesystem::temp_directory_path() / ("kova_dos_path_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Strings");
    std::ofstream(root / "Strings" / "main.str") << "x";
    posix_file_system files;
    const std::string dos_root = root.string() + "\\";
    EXPECT_EQ(resolve_dos_path(files, dos_root + "STRINGS\\MAIN.STR"),
              (root / "Strings" / "main.str").string());
    EXPECT_EQ(resolve_dos_path(files, dos_root + "STRINGS\\NEW.bak"),
              (root / "Strings" / "NEW.bak").string());
    std::filesystem::remove_all(root);
}

TEST(DosPath, TheNameAfterTheLastSeparator) {
    EXPECT_EQ(after_last_separator("C:\\PROJ\\OBJ\\MAIN.obj"), "MAIN.obj");
    EXPECT_EQ(after_last_separator("obj/main.obj"), "main.obj");
    EXPECT_EQ(after_last_separator("a\\b/c"), "c");
    EXPECT_EQ(after_last_separator("D:MAIN.c"), "D:MAIN.c");
    EXPECT_EQ(after_last_separator("dir\\"), "");
}

}  // namespace
}  // namespace kova::platform
