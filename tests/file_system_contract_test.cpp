// One contract for every file system: the in-memory double, the POSIX one and the Windows one
// (under wine). Whatever the double does, the real ones do the same, so that tests built on the
// double say something about the real program.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/dos_path.h"
#include "platform/memory_file_system.h"
#include "platform/recording_file_system.h"
#include "platform/system.h"
#include "walk/batch.h"
#ifdef _WIN32
#include <windows.h>

#include "platform/win32_file_system.h"
#else

#include "platform/posix_file_system.h"
#endif

namespace kova::platform {
namespace {
using kova::replacement_batch;
using kova::replacement_guard;

// The world a file system works on, as a test sets it up: files made, made read-only or
// changed by another program, behind the file system's back.
class memory_world {
public:
    file_system& files() { return files_; }
    std::string path(const std::string& name) const { return name; }
    void make(const std::string& name, const std::string& bytes) { files_.add_file(name, bytes); }
    void make_read_only(const std::string& name) { files_.read_only.insert(name); }
    void make_directory(const std::string& name) { files_.add_directory(name); }
    std::string content(const std::string& name) const {
        const auto found = files_.files.find(name);
        return found == files_.files.end() ? "<missing>" : found->second;
    }

private:
    memory_file_system files_;
};

class real_world {
public:
    real_world()
        : directory_(std::filesystem::temp_directory_path() /
                     ("kova_contract_" + std::to_string(counter()++) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::create_directories(directory_);
    }
    ~real_world() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(directory_, ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(directory_, ignored);
    }
    real_world(const real_world&) = delete;
    real_world& operator=(const real_world&) = delete;

    file_system& files() { return *files_; }
    std::string path(const std::string& name) const { return (directory_ / name).string(); }
    void make(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
    }
    void make_read_only(const std::string& name) {
        std::filesystem::permissions(path(name),
                                     std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
    }
    void make_directory(const std::string& name) { std::filesystem::create_directory(path(name)); }
    std::string content(const std::string& name) const {
        return files_->read_file(path(name)).value_or("<missing>");
    }

private:
    static int& counter() {
        static int made = 0;
        return made;
    }
    std::filesystem::path directory_;
    std::unique_ptr<file_system> files_ = make_native_file_system();
};

template <typename World>
struct file_system_contract : ::testing::Test {
    World world;
    file_system& files = world.files();
    replacement_batch batch{files};
    std::string path(const std::string& name) const { return world.path(name); }
    replacement_guard guard_of(const std::string& name) {
        return {path(name), files.read_bytes(path(name)).identity};
    }
};

using worlds = ::testing::Types<memory_world, real_world>;
TYPED_TEST_SUITE(file_system_contract, worlds);

TYPED_TEST(file_system_contract, AFileIsReadWholeOrUpToALimitWithItsIdentity) {
    this->world.make("a.c", "hello");
    const auto whole = this->files.read_bytes(this->path("a.c"));
    EXPECT_EQ(whole.bytes, "hello");
    EXPECT_TRUE(whole.identity.known);
    EXPECT_EQ(whole.identity.size, 5U);
    EXPECT_EQ(this->files.read_bytes(this->path("a.c"), 3).bytes, "hel");
    // Into the storage of an earlier file, longer or shorter: only the file's bytes.
    std::string longer(1000, 'x');
    EXPECT_EQ(this->files.read_bytes_into(this->path("a.c"), std::move(longer), nullptr).bytes,
              "hello");
    EXPECT_EQ(this->files.read_bytes_into(this->path("a.c"), "xy", nullptr).bytes, "hello");
    EXPECT_EQ(this->files.read_bytes_into(this->path("gone.c"), "xy", nullptr).error, ENOENT);
    EXPECT_EQ(this->files.file_size(this->path("a.c")), 5U);
    const auto entry = this->files.entry_at(this->path("a.c"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, directory_entry::kind::regular);
    EXPECT_NE(entry->permission_bits & 0222, 0U);
}

TYPED_TEST(file_system_contract, WhatIsMissingOrNotAFileIsNotRead) {
    const auto missing = this->files.read_bytes(this->path("gone.c"));
    EXPECT_FALSE(missing.bytes);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(this->files.entry_at(this->path("gone.c")));
    EXPECT_FALSE(this->files.file_size(this->path("gone.c")));
    EXPECT_FALSE(this->files.permission_bits(this->path("gone.c")));
    this->world.make_directory("sub");
    this->world.make("sub/x.c", "x");  // the double's directories exist through their files
    EXPECT_FALSE(this->files.read_bytes(this->path("sub")).bytes);
}

// A large file read in parts at once (on the POSIX system; elsewhere the parts are not
// used): the parts land in their places, and a file that shrinks or grows between its size
// being taken and its parts being read is read as it is then.
TEST(NativeFileSystem, ALargeFileReadInPartsIsTheFileAsItIsThen) {
    real_world world;
    std::string large(9 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    }
    const std::string path = world.path("big.c");
    const struct {
        const char* name;
        std::string before_the_parts;  // what the file becomes once its size is taken
        bool appended;
    } cases[] = {
        {"as it was", "", false},
        {"shrunk", large.substr(0, 5 * 1024 * 1024 + 7), false},
        {"grown", "tail bytes", true},
    };
    for (const auto& c : cases) {
        world.make("big.c", large);
        bool changed = false;
        // Last part first, on one thread: each part must land in its own place.
        const file_system::task_runner backwards = [&](std::size_t count, const auto& task) {
            if (!changed && (c.appended || !c.before_the_parts.empty())) {
                changed = true;
                std::ofstream(path,
                              std::ios::binary | (c.appended ? std::ios::app : std::ios::trunc))
                    << c.before_the_parts;
            }
            for (std::size_t i = count; i-- > 0;) {
                task(i);
            }
        };
        const auto read = world.files().read_bytes_into(path, std::string(20, 'x'), &backwards);
        ASSERT_TRUE(read.bytes) << c.name;
        std::string expected = large;  // as it was, where no parts were read
        if (changed) {
            expected = c.appended ? large + c.before_the_parts : c.before_the_parts;
        }
        EXPECT_TRUE(*read.bytes == expected) << c.name << ": " << read.bytes->size() << " bytes";
    }
}

// Once a directory has been listed for a case-blind match, a name is still resolved as the
// system has it at that moment: one another program made since is found, one the check's
// recording removed is gone, whatever the listing held.
TEST(NativeFileSystem, ANameIsResolvedAsTheSystemHasItAfterItsDirectoryWasListed) {
    real_world world;
    world.make("MAIN.C", "main");
    world.make("menu.c", "menu");
    const std::string directory = world.path("");
    recording_file_system recording(world.files());
    const auto resolved = [&](const file_system& files, const std::string& name) {
        std::optional<bool> exists;
        const std::string path = resolve_dos_path(files, directory + name, exists);
        return std::pair{path.substr(directory.size()), exists.value_or(files.exists(path))};
    };
    // A name found in no case lists the directory for a case-blind match.
    EXPECT_EQ(resolved(world.files(), "absent.c"), std::pair(std::string("absent.c"), false));
    world.make("NEW.C", "made by another program");
    EXPECT_TRUE(recording.remove_file(resolve_dos_path(recording, directory + "menu.c")));
    const struct {
        const char* name;
        const file_system* files;
        std::string spelled;
        std::string found;
        bool exists;
    } cases[] = {
        {"listed", &world.files(), "MAIN.C", "MAIN.C", true},
        {"made after the listing", &world.files(), "NEW.C", "NEW.C", true},
        {"listed, through the recording", &recording, "MAIN.C", "MAIN.C", true},
        {"removed by the recording", &recording, "menu.c", "menu.c", false},
        {"listed, on the real system", &world.files(), "menu.c", "menu.c", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved(*c.files, c.spelled), std::pair(c.found, c.exists)) << c.name;
    }
}

#ifdef __linux__
// Room for a batch's open files is made in the table of descriptors itself (its size as the
// kernel reports it), with no descriptor taken or closed; beyond the limit it stops at it.
TEST(NativeFileSystem, RoomForOpenFilesIsMadeWithoutTakingADescriptor) {
    const auto table_size = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("FDSize:", 0) == 0) {
                return std::stoul(line.substr(7));
            }
        }
        return 0UL;
    };
    const auto open_descriptors = [] {
        const auto listing = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(std::filesystem::begin(listing), std::filesystem::end(listing));
    };
    real_world world;
    world.make("held.c", "held");
    std::ifstream held(world.path("held.c"));
    const auto before = open_descriptors();
    const std::size_t wanted =
        std::min<std::size_t>(4 * table_size(), world.files().open_file_limit());
    world.files().make_room_for_open_files(wanted);
    EXPECT_GE(table_size(), wanted);
    EXPECT_EQ(open_descriptors(), before);
    world.files().make_room_for_open_files(std::size_t{1} << 40);
    EXPECT_EQ(open_descriptors(), before);
    std::string line;
    EXPECT_TRUE(std::getline(held, line) && line == "held");
}
#endif

// The recording links a file it has not written by its name and identity, never holding its
// bytes: the link reads as that file while it is that file, and as unknown once another program
// changed it. A file the recording wrote is linked with the bytes it wrote.
TEST(RecordingFileSystem, ALinkOfARealFileReadsAsThatFileWhileItIsThatFile) {
    real_world world;
    world.make("s.c", "old");
    recording_file_system recording(world.files());
    int error = 0;
    auto link = recording.link_temporary(world.path("s.c"), world.path("s.bak"), error);
    ASSERT_TRUE(link) << error;
    ASSERT_EQ(recording.rename(link->name(), world.path("s.bak")), 0);
    link->renamed();
    const auto backup = recording.read_bytes(world.path("s.bak"));
    EXPECT_EQ(backup.bytes, "old");
    EXPECT_EQ(backup.identity, world.files().read_bytes(world.path("s.c")).identity);
    EXPECT_TRUE(recording.holds_bytes(world.path("s.bak"), "old"));
    EXPECT_EQ(world.content("s.bak"), "<missing>");  // nothing on disk
    world.make("s.c", "changed by another program");
    EXPECT_EQ(recording.read_bytes(world.path("s.bak")).bytes, std::nullopt);

    write_result made;
    auto written = recording.create_temporary(world.path("w.c"), "", false, made);
    ASSERT_TRUE(written->write("recorded").ok());
    ASSERT_EQ(recording.rename(written->name(), world.path("w.c")), 0);
    written->renamed();
    auto second = recording.link_temporary(world.path("w.c"), world.path("w.bak"), error);
    ASSERT_TRUE(second) << error;
    ASSERT_EQ(recording.rename(second->name(), world.path("w.bak")), 0);
    second->renamed();
    EXPECT_EQ(recording.read_bytes(world.path("w.bak")).bytes, "recorded");
}

// What the recording is given to write reads back as given, however it came: in parts that
// grow a small content large, or large from the first part, two contents written in turns.
TEST(RecordingFileSystem, AContentWrittenInPartsReadsBackAsWritten) {
    real_world world;
    recording_file_system recording(world.files());
    const auto part = [](char fill, std::size_t size) { return std::string(size, fill); };
    const std::vector<std::vector<std::string>> contents = {
        {"small"},
        {part('a', 40'000), part('b', 40'000), part('c', 3)},  // grows past what memory keeps
        {part('d', 200'000), "tail"},
        {part('e', 100'000), part('f', 100'000), part('g', 100'000)},
    };
    std::vector<std::unique_ptr<temporary_file>> files;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        write_result made;
        files.push_back(recording.create_temporary(world.path("f" + std::to_string(i) + ".c"), "",
                                                   false, made));
        ASSERT_TRUE(made.ok());
    }
    for (std::size_t round = 0; round < 3; ++round) {  // each content's next part in turn
        for (std::size_t i = 0; i < contents.size(); ++i) {
            if (round < contents[i].size()) {
                ASSERT_TRUE(files[i]->write(contents[i][round]).ok());
            }
        }
    }
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::string path = world.path("f" + std::to_string(i) + ".c");
        ASSERT_EQ(recording.rename(files[i]->name(), path), 0);
        files[i]->renamed();
        std::string expected;
        for (const auto& bytes : contents[i]) {
            expected += bytes;
        }
        const auto read = recording.read_bytes(path);
        EXPECT_TRUE(read.bytes == expected) << i;
        EXPECT_EQ(read.identity.size, expected.size()) << i;
        EXPECT_TRUE(recording.holds_bytes(path, expected)) << i;
    }
}

// Compared as it is read (a backup against the source it should hold), in pieces on the real
// system: the bytes of a piece's edge count like any other.
TYPED_TEST(file_system_contract, AFileHoldsGivenBytesOnlyWhenItHoldsExactlyThem) {
    std::string large(200'000, 'a');
    for (std::size_t i = 0; i < large.size(); i += 997) {
        large[i] = static_cast<char>('b' + i % 20);
    }
    this->world.make("large.bak", large);
    this->world.make("empty.bak", "");
    this->world.make_directory("sub");
    this->world.make("sub/x.c", "x");
    std::string last_differs = large;
    last_differs.back() = 'z';
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
        bool holds;
    } cases[] = {
        {"the same bytes", "large.bak", large, true},
        {"a byte past a piece differs", "large.bak", last_differs, false},
        {"the file is longer", "large.bak", large.substr(0, 65'536), false},
        {"the file is shorter", "large.bak", large + "x", false},
        {"empty and nothing", "empty.bak", "", true},
        {"empty and something", "empty.bak", "a", false},
        {"nothing there", "gone.bak", "", false},
        {"a directory", "sub", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(this->files.holds_bytes(this->path(c.file), c.bytes), c.holds) << c.name;
    }
}

// The primitives: a temporary file beside its target, renamed onto it; a link under a
// temporary name; what each is, by status.
TYPED_TEST(file_system_contract, ATemporaryFileGoesIntoPlaceByItsRenameAndOnlyThen) {
    this->world.make("t.c", "old");
    write_result made;
    auto file = this->files.create_temporary(this->path("t.c"), this->path("t.c"), true, made);
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(file->write("new").ok());
    EXPECT_EQ(file->finish(), 0);
    EXPECT_EQ(this->world.content("t.c"), "old");
    const std::string name = file->name();
    EXPECT_NE(name, this->path("t.c"));
    EXPECT_EQ(this->files.status(name, false).value_or(directory_entry{}).type,
              directory_entry::kind::regular);
    EXPECT_EQ(this->files.rename(name, this->path("t.c")), 0);
    file->renamed();
    file.reset();
    EXPECT_EQ(this->world.content("t.c"), "new");
    EXPECT_FALSE(this->files.status(name, false));

    // Dropped without its rename, it leaves nothing.
    auto dropped = this->files.create_temporary(this->path("t.c"), "", false, made);
    ASSERT_TRUE(made.ok());
    const std::string dropped_name = dropped->name();
    dropped.reset();
    EXPECT_FALSE(this->files.status(dropped_name, false));
    EXPECT_EQ(this->world.content("t.c"), "new");
}

// A file held while a rename replaces it is replaced as any other (a hold blocks no rename); a
// name where nothing is gets no hold.
TYPED_TEST(file_system_contract, AHeldFileIsReplacedByARenameAsAnyOther) {
    this->world.make("h.c", "old");
    EXPECT_EQ(this->files.hold(this->path("missing.c")), nullptr);
    auto held = this->files.hold(this->path("h.c"));
    write_result made;
    auto file = this->files.create_temporary(this->path("h.c"), this->path("h.c"), true, made);
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(file->write("new").ok());
    EXPECT_EQ(file->finish(), 0);
    EXPECT_EQ(this->files.rename(file->name(), this->path("h.c")), 0);
    file->renamed();
    EXPECT_EQ(this->world.content("h.c"), "new");
    held.reset();
    EXPECT_EQ(this->world.content("h.c"), "new");
}

TYPED_TEST(file_system_contract, ALinkUnderATemporaryNameHoldsTheSameFile) {
    this->world.make("s.c", "old");
    int error = 0;
    auto link = this->files.link_temporary(this->path("s.c"), this->path("s.bak"), error);
    ASSERT_TRUE(link) << error;
    EXPECT_EQ(this->files.read_file(link->name()), "old");
    EXPECT_EQ(this->files.rename(link->name(), this->path("s.bak")), 0);
    link->renamed();
    EXPECT_EQ(this->world.content("s.bak"), "old");
    EXPECT_EQ(this->world.content("s.c"), "old");
    EXPECT_EQ(this->files.link_temporary(this->path("gone.c"), this->path("g.bak"), error),
              nullptr);
    EXPECT_EQ(error, ENOENT);
}

TYPED_TEST(file_system_contract, StagedChangesMoveInOnlyAtTheCommitInOrder) {
    this->world.make("a.c", "a0");
    this->world.make("b.c", "b0");
    ASSERT_TRUE(
        this->batch.stage_replacement(this->path("a.c"), "a1", "", this->guard_of("a.c")).ok());
    ASSERT_TRUE(this->batch.stage_replacement(this->path("b.c"), "b1", "", {}).ok());
    EXPECT_EQ(this->batch.staged_count(), 2U);
    EXPECT_EQ(this->world.content("a.c"), "a0");
    const auto committed = this->batch.commit();
    EXPECT_TRUE(committed.written.ok());
    EXPECT_EQ(committed.in_place, 2U);
    EXPECT_TRUE(committed.changed_meanwhile.empty());
    EXPECT_EQ(this->world.content("a.c"), "a1");
    EXPECT_EQ(this->world.content("b.c"), "b1");
    EXPECT_EQ(this->batch.staged_count(), 0U);
}

TYPED_TEST(file_system_contract, AFileChangedAfterItWasReadIsLeftAsTheOtherProgramMadeIt) {
    this->world.make("a.c", "old");
    const auto guard = this->guard_of("a.c");
    ASSERT_TRUE(
        this->batch.stage_replacement(this->path("a.bak"), "old", this->path("a.c"), guard).ok());
    ASSERT_TRUE(this->batch.stage_replacement(this->path("a.c"), "new", "", guard).ok());
    this->world.make("a.c", "an edit");
    const auto committed = this->batch.commit();
    EXPECT_TRUE(committed.written.ok());
    EXPECT_EQ(committed.changed_meanwhile, std::vector<std::string>{this->path("a.c")});
    EXPECT_EQ(this->world.content("a.c"), "an edit");
    EXPECT_EQ(this->world.content("a.bak"), "<missing>");
}

TYPED_TEST(file_system_contract, AStagedLinkMakesTheOldFileTheBackup) {
    this->world.make("s.c", "old");
    auto guard = this->guard_of("s.c");
    ASSERT_TRUE(this->batch.stage_link(this->path("s.c"), this->path("s.bak"), guard).ok());
    ASSERT_TRUE(this->batch.stage_replacement(this->path("s.c"), "new", "", guard).ok());
    const auto committed = this->batch.commit();
    EXPECT_TRUE(committed.written.ok());
    EXPECT_TRUE(committed.changed_meanwhile.empty());
    EXPECT_EQ(this->world.content("s.bak"), "old");
    EXPECT_EQ(this->world.content("s.c"), "new");
}

TYPED_TEST(file_system_contract, AReadOnlyFileIsNeverReplacedAndABackupTakesItsSourcesBits) {
    this->world.make("ro.c", "old");
    this->world.make_read_only("ro.c");
    EXPECT_EQ(this->batch.stage_replacement(this->path("ro.c"), "new", "", {}).status,
              write_status::cannot_create);
    EXPECT_EQ(this->batch.replace_now(this->path("ro.c"), "new", "").status,
              write_status::cannot_create);
    EXPECT_EQ(this->world.content("ro.c"), "old");
    ASSERT_TRUE(this->batch.replace_now(this->path("ro.bak"), "old", this->path("ro.c")).ok());
    EXPECT_EQ(this->files.permission_bits(this->path("ro.bak")).value_or(0) & 0222, 0U);
    EXPECT_TRUE(this->files.remove_file(this->path("ro.bak")) ||
                this->files.permission_bits(this->path("ro.bak")));
}

TYPED_TEST(file_system_contract, AStreamedContentIsStagedLikeAnyOther) {
    this->world.make("big.c", "old");
    write_result opened;
    auto stream =
        this->batch.open_replacement(this->path("big.c"), this->guard_of("big.c"), opened);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(stream->write("new ").ok());
    ASSERT_TRUE(stream->write("content").ok());
    ASSERT_TRUE(this->batch.stage_stream(std::move(stream)).ok());
    EXPECT_EQ(this->world.content("big.c"), "old");
    EXPECT_TRUE(this->batch.commit().written.ok());
    EXPECT_EQ(this->world.content("big.c"), "new content");
}

}  // namespace
}  // namespace kova::platform
