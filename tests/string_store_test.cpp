#include "catalogue/string_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/memory_file_system.h"
#include "platform/posix_file_system.h"
#include "string_files.h"

namespace kova {
namespace {

// Takes the record bytes as they are, without padding or cutting, so a case can end in the middle
// of a record or have none at all.
std::string with_header(unsigned char length, const std::string& records) {
    return std::string("\xff\xff") + static_cast<char>(length) + records;
}

TEST(StringStore, RecordCountsFollowTheLayout) {
    const struct {
        std::string name;
        std::string bytes;
        // The count is whole records, held to signed 16 bits: 400 / 161 gives 2 with 78 bytes
        // over, 32768 records wrap to -32768, and 65539 - 65536 leaves 3.
        int count;
    } cases[] = {
        {"322 headerless bytes", std::string(322, 'x'), 2},
        {"400 headerless bytes: the partial record does not count", std::string(400, 'x'), 2},
        {"FF FF 50 and two records", with_header(80, std::string(160, 'x')), 2},
        {"FF FF 50 and a record and a half", with_header(80, std::string(120, 'x')), 1},
        {"FF FF 50 alone", with_header(80, ""), 0},
        {"FF FF 00: record length 0", with_header(0, std::string(50, 'x')), 0},
        {"FF FF alone", "\xff\xff", 0},
        {"one byte", "\xff", 0},
        {"empty", "", 0},
        {"FF FE is no header", "\xff\xfe" + std::string(320, 'x'), 2},
        {"2^15 one-byte records count negative", with_header(1, std::string(32768, 'x')), -32768},
        {"2^16 + 3 one-byte records", with_header(1, std::string(65539, 'x')), 3},
    };
    // A new file system and store for each case, so no count can come from the file opened before.
    for (const auto& c : cases) {
        platform::memory_file_system files;
        files.add_file("STR/F.STR", c.bytes);
        string_store store(files);
        ASSERT_EQ(store.open_string_file(3, "STR", "F.STR"), std::nullopt) << c.name;
        EXPECT_EQ(store.string_count(3), c.count) << c.name;
    }
}

TEST(StringStore, TextsRunToTheFirstNulOrTheRecordsEnd) {
    platform::memory_file_system files;
    // The explicit 12 is needed because the literal holds NULs: without it the string would stop
    // after "ab". The "c" behind the first NUL must not show up in the text read.
    files.add_file("H.STR", with_header(4, std::string("ab\0c"
                                                       "wxyz"
                                                       "\r\nq\0",
                                                       12)));
    files.add_file("N.STR", testing::headerless_string_file({"Hello", "", std::string(161, 'f')}));
    string_store store(files);
    ASSERT_EQ(store.open_string_file(0, "", "H.STR"), std::nullopt);
    ASSERT_EQ(store.open_string_file(7, "", "N.STR"), std::nullopt);

    EXPECT_EQ(store.read_string(0, 1), "ab");
    EXPECT_EQ(store.read_string(0, 2), "wxyz");  // no NUL: the whole record
    EXPECT_EQ(store.read_string(0, 3), "\r\nq");
    EXPECT_EQ(store.read_string(7, 1), "Hello");
    EXPECT_EQ(store.read_string(7, 2), "");
    EXPECT_EQ(store.read_string(7, 3), std::string(161, 'f'));
    // The file has records 1 to 3, so these numbers lie just outside at both ends, and far
    // outside.
    for (const int outside : {0, -1, 4, 32767}) {
        EXPECT_EQ(store.read_string(7, outside), "") << outside;
    }
    EXPECT_EQ(store.read_string(-1, 1), "");
    EXPECT_EQ(store.read_string(5, 1), "");  // never opened
    EXPECT_EQ(store.string_count(5), 0);
    EXPECT_EQ(store.string_count(-2), 0);
}

// Texts are found in steps of 16 bytes, and the last records, which a step would read past, one
// by one: every record length around the step, every NUL place around it, every record of a
// file, each holding the bytes up to its first NUL and no more.
TEST(StringStore, EveryTextEndsAtItsFirstNulWhateverTheStepsAndTheRecordsPlace) {
    // 255 is the longest record the one-byte length in the header can express.
    for (const std::size_t length : {1, 2, 15, 16, 17, 31, 32, 33, 96, 161, 255}) {
        // `length`: no NUL at all, so that a step may reach into the next record's NUL.
        const std::vector<std::size_t> nul_places = {length, 0,      1,  length, 14, 15,        16,
                                                     17,     length, 31, 32,     33, length - 1};
        std::string records;
        std::vector<std::string> expected;
        for (const std::size_t nul : nul_places) {
            // Places beyond the record are skipped; a place equal to the length stays and means no
            // NUL. Length 1 thus keeps 1, 0, 1, 1, 1, 0: six records.
            if (nul > length) {
                continue;
            }
            std::string record;
            for (std::size_t i = 0; i < length; ++i) {
                // The letters are shifted by the NUL's place, so records with different places
                // differ and a read at a wrong offset shows. The filler itself never contains a
                // NUL.
                record += static_cast<char>('a' + (i + nul) % 26);
            }
            if (nul < length) {
                record[nul] = '\0';
            }
            records += record;
            expected.push_back(record.substr(0, nul));
        }
        platform::memory_file_system files;
        files.add_file("F.STR", with_header(static_cast<unsigned char>(length), records));
        string_store store(files);
        ASSERT_EQ(store.open_string_file(2, "", "F.STR"), std::nullopt) << length;
        // Asserted before the reads, so that every record number used below lies within the file.
        ASSERT_EQ(store.string_count(2), static_cast<int>(expected.size())) << length;
        for (std::size_t n = 0; n < expected.size(); ++n) {
            EXPECT_EQ(store.read_string(2, static_cast<int>(n + 1)), expected[n])
                << "record length " << length << ", record " << n + 1;
        }
    }
}

// A record's text as the format has it: up to its first NUL.
std::string text_of_record(const std::string& file, std::size_t offset, std::size_t length,
                           std::size_t n) {
    const std::string record = file.substr(offset + n * length, length);
    return record.substr(0, record.find('\0'));
}

// Texts are read when the first is asked for, from the file as opened, in parts of 64 KiB;
// where the file system cannot read in ranges the whole file is read at its opening. Both ways
// give every record's text, across the parts' ends and up to the last record that can be asked
// for.
TEST(StringStore, EveryTextIsTheSameReadInPartsOrWhole) {
    const auto records = [](std::size_t length, std::size_t count) {
        std::string bytes;
        for (std::size_t n = 0; n < count; ++n) {
            std::string record(length, static_cast<char>('a' + n % 26));
            record[(n * 7) % length] = (n % 3 == 0) ? '\0' : 'z';  // some without a NUL
            bytes += record;
        }
        return bytes;
    };
    const struct {
        std::string name;
        std::string bytes;
        std::size_t offset, length;
    } cases[] = {
        {"headerless, many parts", records(161, 1500), 0, 161},
        {"255-byte records, many parts", with_header(255, records(255, 700)), 3, 255},
        {"one-byte records past the last that can be asked for", with_header(1, records(1, 70000)),
         3, 1},
        {"a part's worth exactly", with_header(64, records(64, 1024)), 3, 64},
        {"a partial record at the end", with_header(100, records(100, 900) + "tail"), 3, 100},
    };
    for (const auto& c : cases) {
        for (const bool ranged : {true, false}) {
            platform::memory_file_system files;
            files.ranged_reads = ranged;
            files.add_file("F.STR", c.bytes);
            string_store store(files);
            ASSERT_EQ(store.open_string_file(4, "", "F.STR"), std::nullopt) << c.name;
            const std::size_t count =
                std::min<std::size_t>((c.bytes.size() - c.offset) / c.length, 32767);
            std::size_t wrong = 0;
            for (std::size_t n = 0; n < count; ++n) {
                wrong += store.read_string(4, static_cast<int>(n + 1)) !=
                         text_of_record(c.bytes, c.offset, c.length, n);
            }
            EXPECT_EQ(wrong, 0u) << c.name << (ranged ? ", in parts" : ", whole");
            EXPECT_EQ(store.read_string(4, static_cast<int>(count + 1)), "") << c.name;
        }
    }
}

// A file that changes between its opening and the reading of its texts keeps the count it was
// opened with; its texts are those there are up to where it ends or cannot be read.
TEST(StringStore, AFileCutShortOrUnreadableAfterItsOpeningHoldsTheTextsReadBeforeThat) {
    const std::string opened = testing::headerless_string_file({"one", "two", "three", "four"});
    const struct {
        std::string name;
        std::function<void(platform::memory_file_system&)> change;
        std::vector<std::string> texts;
    } cases[] = {
        {"cut to two records and a half",
         [&](auto& files) { files.add_file("F.STR", opened.substr(0, 161 * 2 + 80)); },
         {"one", "two", "", ""}},
        {"grown by a record",
         [&](auto& files) { files.add_file("F.STR", opened + opened); },
         {"one", "two", "three", "four"}},
        {"unreadable", [](auto& files) { files.unreadable.insert("F.STR"); }, {"", "", "", ""}},
    };
    for (const auto& c : cases) {
        platform::memory_file_system files;
        files.add_file("F.STR", opened);
        string_store store(files);
        ASSERT_EQ(store.open_string_file(0, "", "F.STR"), std::nullopt) << c.name;
        c.change(files);
        EXPECT_EQ(store.string_count(0), 4) << c.name;
        for (int n = 1; n <= 4; ++n) {
            EXPECT_EQ(store.read_string(0, n), c.texts[static_cast<std::size_t>(n - 1)])
                << c.name << ", record " << n;
        }
    }
}

// Threads that start annotating at once ask for texts of files no one has read yet, each
// thread in its own order: every one gets every text.
TEST(StringStore, ThreadsAskingAtOnceGetEveryTextOfEveryFile) {
    platform::memory_file_system files;
    std::vector<std::string> contents;
    for (int number = 0; number < string_file_numbers; ++number) {
        std::vector<std::string> texts;
        for (int n = 0; n < 400; ++n) {
            texts.push_back("file " + std::to_string(number) + " text " + std::to_string(n));
        }
        contents.push_back(testing::headerless_string_file(texts));
        files.add_file("F" + std::to_string(number) + ".STR", contents.back());
    }
    string_store store(files);
    for (int number = 0; number < string_file_numbers; ++number) {
        ASSERT_EQ(store.open_string_file(number, "", "F" + std::to_string(number) + ".STR"),
                  std::nullopt);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < string_file_numbers; ++i) {
                const int number = (i * 7 + t * 3) % string_file_numbers;
                for (int n = 1; n <= 400; ++n) {
                    wrong += store.read_string(number, n) !=
                             text_of_record(contents[static_cast<std::size_t>(number)], 0, 161,
                                            static_cast<std::size_t>(n - 1));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(StringStore, AFailedOpenEmptiesTheDescriptorAndSaysWhy) {
    platform::memory_file_system files;
    files.add_file("STR/MAIN.STR", testing::headerless_string_file({"one"}));
    string_store store(files);
    ASSERT_EQ(store.open_string_file(2, "STR", "MAIN.STR"), std::nullopt);
    EXPECT_EQ(store.read_string(2, 1), "one");

    // Reopens descriptor 2 while it still holds MAIN.STR; the failed open must not leave those
    // records readable.
    const auto failed = store.open_string_file(2, "STR", "GONE.STR");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, failure_kind::cannot_access_string_file);
    EXPECT_EQ(failed->number, 2);
    EXPECT_EQ(failed->name, "GONE.STR");
    EXPECT_EQ(failed->error, ENOENT);
    EXPECT_EQ(failed->file, "STR/GONE.STR");  // the path tried
    EXPECT_EQ(store.string_count(2), 0);
    EXPECT_EQ(store.read_string(2, 1), "");
}

TEST(StringStore, PathsAreJoinedWithOneBackslashAndFoundCaseBlind) {
    platform::memory_file_system files;
    files.add_file("c:/str/main.str", testing::headerless_string_file({"x"}));
    files.add_file("plain.str", testing::headerless_string_file({"y"}));
    string_store store(files);
    EXPECT_EQ(store.open_string_file(0, "C:\\STR", "MAIN.STR"), std::nullopt);
    EXPECT_EQ(store.open_string_file(1, "C:\\STR\\", "MAIN.STR"), std::nullopt);
    EXPECT_EQ(store.open_string_file(2, "", "PLAIN.STR"), std::nullopt);
    EXPECT_EQ(store.read_string(1, 1), "x");
    EXPECT_EQ(store.read_string(2, 1), "y");
    // The joined path, as it was tried (resolved against the files there), as a failure
    // names it.
    for (const auto& [directory, path] : {std::pair{"C:\\STR", "c:/str/GONE.STR"},
                                          {"C:\\STR\\", "c:/str/GONE.STR"},
                                          {"", "GONE.STR"}}) {
        // value() throws if the open unexpectedly succeeds, which fails the test. The directory
        // comes back spelled as the existing files have it, the missing name as it was given.
        EXPECT_EQ(store.open_string_file(3, directory, "GONE.STR").value().file, path);
    }
}

// A string file made anew while a run is at work (by a build step of its own, say) is read as it
// was when opened: its texts never come from the other file.
TEST(StringStore, TextsComeFromTheFileAsItWasOpened) {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("kova_store_as_opened_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto path = directory / "main.str";
    std::ofstream(path, std::ios::binary)
        << testing::headerless_string_file({"old one", "old two"});
    platform::posix_file_system files;
    string_store store(files);
    ASSERT_EQ(store.open_string_file(0, directory.string() + "\\", "MAIN.STR"), std::nullopt);
    const auto replacement = directory / "new.str";
    std::ofstream(replacement, std::ios::binary)
        << testing::headerless_string_file({"new one", "new two", "new three"});
    std::filesystem::rename(replacement, path);
    EXPECT_EQ(store.string_count(0), 2);
    EXPECT_EQ(store.read_string(0, 1), "old one");
    EXPECT_EQ(store.read_string(0, 2), "old two");
    EXPECT_EQ(store.read_string(0, 3), "");
    std::filesystem::remove_all(directory);
}

TEST(StringStore, AReadOnlyStringFileIsUsable) {
    // The process id keeps test runs that go on at the same time out of each other's directory.
    const auto directory =
        std::filesystem::temp_directory_path() / ("kova_store_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto path = directory / "main.str";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the mode changes and the store reads them.
    std::ofstream(path, std::ios::binary) << testing::headerless_string_file({"read only"});
    ::chmod(path.c_str(), 0444);
    platform::posix_file_system files;
    string_store store(files);
    // The name differs in case from main.str and the directory ends in a backslash, so the lookup
    // rules tested above in memory must hold on the real file system too.
    EXPECT_EQ(store.open_string_file(0, directory.string() + "\\", "MAIN.STR"), std::nullopt);
    EXPECT_EQ(store.read_string(0, 1), "read only");
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace kova
