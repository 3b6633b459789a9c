#include "walk/batch.h"

#include <gtest/gtest.h>

#include "platform/memory_file_system.h"

namespace kova {
namespace {

// A commit makes its contents durable by the cheaper sound way: one sync of the whole file
// system where little else waits to be written there, else each file on its own; a whole sync
// that fails falls back to each file, which tells which one.
TEST(ReplacementBatch, DurableByOneWholeSyncOnlyWhereItIsCheaper) {
    constexpr std::uint64_t mib = 1 << 20;
    const struct {
        std::string_view name;
        int contents;
        std::optional<std::uint64_t> unwritten;  // beyond the batch's own bytes
        bool whole_syncs;
        int sync_error;
        replacement_batch::durability expected;
    } cases[] = {
        {"a quiet file system", 3, 1 * mib, true, 0,
         replacement_batch::durability::whole_file_system},
        {"300 MB of another program's", 3, 300 * mib, true, 0,
         replacement_batch::durability::per_file},
        {"one file", 1, 0, true, 0, replacement_batch::durability::per_file},
        {"a system that does not tell", 3, std::nullopt, true, 0,
         replacement_batch::durability::per_file},
        {"no whole sync (Windows)", 3, 0, false, 0, replacement_batch::durability::per_file},
        {"a whole sync that fails", 3, 0, true, EIO, replacement_batch::durability::per_file},
    };
    for (const auto& c : cases) {
        platform::memory_file_system files;
        files.whole_syncs = c.whole_syncs;
        files.whole_sync_error = c.sync_error;
        const std::string content(1000, 'x');
        if (c.unwritten) {
            files.unwritten =
                *c.unwritten + static_cast<std::uint64_t>(c.contents) * content.size();
        }
        replacement_batch batch(files);
        for (int i = 0; i < c.contents; ++i) {
            const std::string name = "src/f" + std::to_string(i) + ".c";
            files.add_file(name, "old");
            ASSERT_TRUE(batch.stage_replacement(name, content, {}, {}).ok()) << c.name;
        }
        const auto result = batch.commit();
        EXPECT_TRUE(result.written.ok()) << c.name;
        EXPECT_EQ(batch.last_durability(), c.expected) << c.name;
        const bool whole = c.expected == replacement_batch::durability::whole_file_system;
        EXPECT_EQ(files.contents_released, whole ? static_cast<std::size_t>(c.contents) : 0u)
            << c.name;
        EXPECT_EQ(files.contents_synced, whole ? 0u : static_cast<std::size_t>(c.contents))
            << c.name;
        EXPECT_EQ(files.whole_syncs_done, whole || c.sync_error != 0 ? 1u : 0u) << c.name;
        for (int i = 0; i < c.contents; ++i) {
            EXPECT_EQ(files.files["src/f" + std::to_string(i) + ".c"], content) << c.name;
        }
    }
}

// The files a commit replaces are held across its renames (freeing one can wait for the device)
// and all freed once they are made; a new name holds nothing to free.
TEST(ReplacementBatch, TheFilesACommitReplacesAreFreedAfterItsRenames) {
    platform::memory_file_system files;
    replacement_batch batch(files);
    constexpr int replaced = 10;
    for (int i = 0; i < replaced; ++i) {
        const std::string name = "f" + std::to_string(i) + ".c";
        files.add_file(name, "old");
        ASSERT_TRUE(batch.stage_replacement(name, "new", {}, {}).ok());
    }
    ASSERT_TRUE(batch.stage_replacement("new.c", "new", {}, {}).ok());
    ASSERT_TRUE(batch.commit().written.ok());
    EXPECT_EQ(files.held.size(), static_cast<std::size_t>(replaced));
    EXPECT_EQ(files.holds_at_renames, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}));
    EXPECT_EQ(*files.holds_alive, 0);
    EXPECT_EQ(files.files["f0.c"], "new");
}

}  // namespace
}  // namespace kova
