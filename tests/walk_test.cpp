#include "walk/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <csignal>
#endif

#include "console/messages.h"
#include "console/terminal_panel.h"
#include "platform/memory_console.h"
#include "platform/memory_file_system.h"
#include "platform/system.h"
#include "walk/check.h"
#include "walk/prefetch.h"
#include "walk/threads.h"

namespace kova {
namespace {

TEST(AnnotationCount, EachAnnotationLineIsCountedAndShownWithItsStringFile) {
    platform::memory_console terminal(true);
    // A clock that moves on by more than a frame at every look: every update is drawn.
    const auto shown = std::make_unique<terminal_panel>(
        terminal, [time = std::chrono::steady_clock::time_point{}]() mutable {
            return time += terminal_panel::frame + std::chrono::milliseconds(1);
        });
    slot_table slots{};
    slots[0].name = "MAIN.STR";
    slots[1].name = "MENU.STR";
    annotation_count count(slots, *shown);
    count.add({0, 1});
    count.add({});
    count.add({0});
    EXPECT_EQ(count.total(), 3u);
    EXPECT_EQ(terminal.output,
              "\x1b[12;19H2\x1b[13;19HMENU.STR       \x1b[12;19H3\x1b[13;19HMAIN.STR       ");
}

// Four threads spread work on one set of helpers at once, as the walk, its read-ahead workers
// and a commit may: each spread runs every task once, never on more threads than it allows.
// The check's diff: hunks with three lines of context, changes up to six lines apart in one
// hunk, and the changes past the shown ones only counted (the first of them ends the hunk
// before it), whether the annotated text is given whole or in pieces. A source's lines are
// "l1".."ln"; "A" is an annotation line.
TEST(AnnotationDiff, ShowsTheFirstChangesInHunksAndCountsTheRest) {
    const auto text = [](std::initializer_list<std::string_view> lines) {
        std::string joined;
        for (const std::string_view line : lines) {
            joined += line == "A" ? std::string("  // KOVA (1): x\n") : std::string(line) + "\n";
        }
        return joined;
    };
    struct diff_case {
        const char* name;
        std::string old_text, new_text;
        std::size_t shown;
        std::string diff;  // behind the two name lines
    };
    const std::vector<diff_case> cases = {
        {"one annotation added", text({"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"}),
         text({"l1", "l2", "l3", "l4", "l5", "A", "l6", "l7", "l8", "l9"}), 12,
         "@@ -3,6 +3,7 @@\n l3\n l4\n l5\n+  // KOVA (1): x\n l6\n l7\n l8\n"},
        {"a stale one dropped at the start", text({"A", "l1", "l2", "l3", "l4", "l5"}),
         text({"l1", "l2", "l3", "l4", "l5"}), 12,
         "@@ -1,4 +1,3 @@\n-  // KOVA (1): x\n l1\n l2\n l3\n"},
        {"changes six lines apart share a hunk",
         text({"l1", "A", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11"}),
         text({"l1", "l2", "l3", "l4", "l5", "l6", "l7", "A", "l8", "l9", "l10", "l11"}), 12,
         "@@ -1,11 +1,11 @@\n l1\n-  // KOVA (1): x\n l2\n l3\n l4\n l5\n l6\n l7\n"
         "+  // KOVA (1): x\n l8\n l9\n l10\n"},
        {"changes seven lines apart do not",
         text({"l1", "A", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11"}),
         text({"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "A", "l10", "l11"}), 12,
         "@@ -1,5 +1,4 @@\n l1\n-  // KOVA (1): x\n l2\n l3\n l4\n"
         "@@ -8,5 +7,6 @@\n l7\n l8\n l9\n+  // KOVA (1): x\n l10\n l11\n"},
        {"changes past the shown ones are counted",
         text({"A", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11", "l12"}),
         text(
             {"l1", "l2", "l3", "l4", "l5", "l6", "A", "l7", "l8", "l9", "l10", "l11", "l12", "A"}),
         1, "@@ -1,4 +1,3 @@\n-  // KOVA (1): x\n l1\n l2\n l3\n(2 more changed lines)\n"},
        {"the first unshown change ends the hunk", text({"l1", "l2", "l3", "l4", "l5"}),
         text({"l1", "A", "l2", "A", "l3", "l4", "l5"}), 1,
         "@@ -1,2 +1,3 @@\n l1\n+  // KOVA (1): x\n l2\n(1 more changed lines)\n"},
        {"a changed line of the source", text({"l1", "l2", "l3\r", "l4"}),
         text({"l1", "l2", "l3", "l4"}), 12, "@@ -1,4 +1,4 @@\n l1\n l2\n-l3\n+l3\n l4\n"},
        {"a last line without a line end gets one", "l1\nl2\nget(1)",
         "l1\nl2\nget(1)\n  // KOVA (1): x\n", 12,
         "@@ -1,3 +1,4 @@\n l1\n l2\n-get(1)\n+get(1)\n+  // KOVA (1): x\n"},
        {"nothing changed", text({"l1", "l2"}), text({"l1", "l2"}), 12, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotation_diff("m.c", c.old_text, c.new_text, c.shown),
                  "--- m.c\n+++ m.c (annotated)\n" + c.diff)
            << c.name;
        // The new text given in pieces that cut lines anywhere makes the same diff.
        for (const std::size_t piece : {1, 2, 7}) {
            streamed_annotation_diff streamed("m.c", c.old_text, c.shown);
            for (std::size_t at = 0; at < c.new_text.size(); at += piece) {
                streamed.take(std::string(c.new_text.substr(at, piece)));  // gone once taken
            }
            EXPECT_EQ(streamed.finish(), "--- m.c\n+++ m.c (annotated)\n" + c.diff)
                << c.name << ", in pieces of " << piece;
        }
    }
}

TEST(HelperThreads, SpreadsAtOnceRunEachTaskOnceWithinTheirBound) {
    struct spread_case {
        std::size_t count, most_threads;
    };
    const spread_case cases[] = {{0, 4}, {1, 4}, {7, 1}, {200, 3}, {1000, 16}, {50, 50}};
    helper_threads helpers;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                for (const auto& one : cases) {
                    std::vector<std::atomic<int>> runs(one.count);
                    std::atomic<std::size_t> at_work{0}, most_at_work{0};
                    helpers.run(one.count, one.most_threads, [&](std::size_t i) {
                        const std::size_t now = ++at_work;
                        std::size_t seen = most_at_work.load();
                        while (now > seen && !most_at_work.compare_exchange_weak(seen, now)) {
                        }
                        ++runs[i];
                        std::this_thread::yield();
                        --at_work;
                    });
                    wrong += static_cast<int>(std::count_if(runs.begin(), runs.end(),
                                                            [](auto& n) { return n.load() != 1; }));
                    wrong += most_at_work.load() > one.most_threads ? 1 : 0;
                    wrong += at_work.load() != 0 ? 1 : 0;  // a task still running after return
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Every helper a spread asks for comes, though the helpers start one another: tasks that each
// wait for all of the spread's threads to be at work at once all get there.
TEST(HelperThreads, EveryHelperASpreadAsksForComes) {
    helper_threads helpers;
    for (const std::size_t most : {2, 8, 15}) {
        std::atomic<std::size_t> arrived{0};
        std::atomic<bool> all_there{true};
        helpers.run(most, most, [&](std::size_t) {
            ++arrived;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (arrived.load() < most) {
                if (std::chrono::steady_clock::now() > give_up) {
                    all_there = false;
                    return;
                }
                std::this_thread::yield();
            }
        });
        EXPECT_TRUE(all_there.load()) << most << " threads: " << arrived.load() << " came";
    }
}

// A task that throws ends its spread: the first failure reaches the caller once no task of it
// runs any more, the tasks not begun by then are not run, and the helpers serve the next spread.
TEST(HelperThreads, AFailureEndsItsSpreadOnly) {
    helper_threads helpers;
    for (helper_threads* on : {&helpers, static_cast<helper_threads*>(nullptr)}) {
        std::atomic<int> running{0}, ran{0};
        EXPECT_THROW(run_on_threads(on, 10000, 8,
                                    [&](std::size_t i) {
                                        ++running;
                                        ++ran;
                                        if (i == 20) {
                                            --running;
                                            throw std::runtime_error("task 20");
                                        }
                                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                                        --running;
                                    }),
                     std::runtime_error);
        EXPECT_EQ(running.load(), 0);
        EXPECT_LT(ran.load(), 10000);
        std::atomic<int> after{0};
        run_on_threads(on, 100, 8, [&](std::size_t) { ++after; });
        EXPECT_EQ(after.load(), 100);
    }
}

#ifndef _WIN32
// The break reaches the main thread only: helpers keep it blocked, however late they start.
TEST(HelperThreads, HelpersKeepTheBreakBlocked) {
    helper_threads helpers;
    const auto main_thread = std::this_thread::get_id();
    std::atomic<int> helped{0}, open_to_the_break{0};
    for (std::size_t most : {2, 6, 12}) {
        helpers.run(400, most, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // helpers get some
            if (std::this_thread::get_id() == main_thread) {
                return;
            }
            ++helped;
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            open_to_the_break += sigismember(&mask, SIGINT) == 1 ? 0 : 1;
        });
    }
    EXPECT_GT(helped.load(), 0);
    EXPECT_EQ(open_to_the_break.load(), 0);
}
#endif

// MAIN.STR, string file 0, holds "Hello" in record 1.
struct walk_fixture : ::testing::Test {
    platform::memory_file_system files;
    platform::memory_console console{false};
    std::unique_ptr<panel> status = make_panel(console);
    string_store store{files};
    slot_table slots{};
    run_settings settings;

    static constexpr std::string_view old_main = "  get_stringx(0, 1);\n";
    static constexpr std::string_view new_main = "  get_stringx(0, 1);\n  // KOVA (1): Hello\n";

    walk_fixture() {
        files.add_file("STR/MAIN.STR", std::string("Hello") + std::string(156, '\0'));
        slots[0].name = "MAIN.STR";
        settings.flags.name_count = 1;
        settings.listfile_name = "OBJS.LST";
        EXPECT_EQ(store.open_string_file(0, "STR", "MAIN.STR"), std::nullopt);
        files.add_file("MAIN.c", std::string(old_main));
        files.add_file("MENU.c", "  get_stringx(0, 1); get_stringx(0, 1);\n");
    }

    std::string run(std::string_view listfile, bool keep_backup = true) {
        files.add_file("OBJS.LST", std::string(listfile));
        settings.flags.backup = keep_backup;
        const source_annotator annotator({slots, store, settings.flags.name_count}, {});
        run_listfile(settings, files, annotator, slots, *status);
        return console.output;
    }
};

// A read-ahead worker tests a large source in pieces, also where the walk already waits for it:
// one that stays as it is is decided so for the walk without being read whole, one that changes
// is left to the walk, which reads it whole once (no second test in pieces) and annotates it.
TEST_F(walk_fixture, ALargeSourceAWorkerTestsInPiecesIsDecidedAsTheWalkWould) {
    std::string stale, annotated;
    while (stale.size() <= streamed_source_size) {
        stale += old_main;
        annotated += new_main;
    }
    const auto walks_thread = std::this_thread::get_id();
    std::atomic<bool> slowed{false};
    // The worker's look at the large source's size comes late: the walk is waiting by then.
    files.on_status = [&](const std::string& path) {
        if (path == "BIG.c" && std::this_thread::get_id() != walks_thread &&
            !slowed.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    settings.flags.backup = false;
    for (const bool up_to_date : {false, true}) {
        for (const bool check : {false, true}) {
            SCOPED_TRACE(std::string(up_to_date ? "up to date" : "stale") +
                         (check ? ", check" : ", run"));
            files.add_file("BIG.c", up_to_date ? annotated : stale);
            files.add_file("OBJS.LST", "BIG.obj MAIN.obj MENU.obj");
            files.read_whole.clear();
            slowed = false;
            const source_annotator annotator({slots, store, settings.flags.name_count}, {});
            if (check) {
                platform::memory_console report(false);
                EXPECT_TRUE(
                    check_listfile(settings, files, annotator, slots, *status, report).out_of_date);
                EXPECT_EQ(report.output.find("BIG.c") != std::string::npos, !up_to_date);
                files.add_file("MAIN.c", std::string(old_main));
            } else {
                run_listfile(settings, files, annotator, slots, *status);
                EXPECT_EQ(files.files["BIG.c"], annotated);
                files.add_file("MAIN.c", std::string(old_main));
            }
            EXPECT_EQ(
                std::count(files.read_whole.begin(), files.read_whole.end(), std::string("BIG.c")),
                up_to_date ? 0 : 1);
        }
    }
}

// A check annotates a stale large source into its recorded temporary file, as a run does, and
// makes its diff as the annotated bytes come: the diff is the one of the whole annotation, with
// every change counted, and nothing on disk changes.
TEST_F(walk_fixture, AStaleLargeSourceIsCheckedAsItIsAnnotated) {
    std::string large = "  // KOVA (9): stale\n";
    for (int line = 0; large.size() <= streamed_source_size; ++line) {
        large += line % 1000 == 999 ? std::string(new_main) : std::string(old_main);
    }
    large += "  // KOVA (9): stale at the end\n";
    files.add_file("OBJS.LST", "BIG.obj MAIN.obj");
    const source_annotator annotator({slots, store, settings.flags.name_count}, {});
    const std::string expected = out_of_date_notice("BIG.c") +
                                 annotation_diff("BIG.c", large, annotator.annotate(large).bytes) +
                                 out_of_date_notice("MAIN.c") +
                                 annotation_diff("MAIN.c", old_main, new_main);
    for (const bool keep_backup : {true, false}) {
        files.add_file("BIG.c", large);
        files.files.erase("BIG.bak");
        settings.flags.backup = keep_backup;
        platform::memory_console report(false);
        EXPECT_TRUE(check_listfile(settings, files, annotator, slots, *status, report).out_of_date);
        EXPECT_EQ(report.output, expected) << keep_backup;
        EXPECT_TRUE(files.files["BIG.c"] == large);
        EXPECT_EQ(files.files.count("BIG.bak"), 0U);
    }
}

// A large source that stays as it is is read in pieces, never whole, where nothing needs its
// bytes: a run without backups, a kept backup that holds them already, and the check (whose
// copy of the backup is recorded by name). A run that copies it to its backup reads it whole.
// Every outcome is the one a whole read gives.
TEST_F(walk_fixture, ALargeSourceThatStaysIsNotHeldWhereNothingNeedsItsBytes) {
    std::string annotated;
    while (annotated.size() <= streamed_source_size) {
        annotated += new_main;
    }
    struct large_case {
        const char* name;
        bool check, keep_backup;
        std::optional<std::string> backup;  // what stands at BIG.bak before
        bool read_whole;
    };
    const large_case cases[] = {
        {"run without backups", false, false, std::nullopt, false},
        {"run, the backup holds it", false, true, annotated, false},
        {"run, no backup yet", false, true, std::nullopt, true},
        {"run, an older backup", false, true, std::string(old_main), true},
        {"check, no backup yet", true, true, std::nullopt, false},
        {"check, an older backup", true, true, std::string(old_main), false},
        {"check without backups", true, false, std::nullopt, false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        files.files.erase("BIG.bak");
        files.add_file("BIG.c", annotated);
        if (one.backup) {
            files.add_file("BIG.bak", *one.backup);
        }
        files.add_file("OBJS.LST", "BIG.obj");
        settings.flags.backup = one.keep_backup;
        files.read_whole.clear();
        files.writes.clear();
        const source_annotator annotator({slots, store, settings.flags.name_count}, {});
        if (one.check) {
            platform::memory_console report(false);
            EXPECT_FALSE(
                check_listfile(settings, files, annotator, slots, *status, report).out_of_date);
            EXPECT_EQ(report.output, "");
            EXPECT_EQ(files.writes, std::vector<std::string>{});
        } else {
            run_listfile(settings, files, annotator, slots, *status);
            const bool copied = one.keep_backup && one.backup != annotated;
            EXPECT_EQ(files.writes,
                      copied ? std::vector<std::string>{"BIG.bak"} : std::vector<std::string>{});
        }
        EXPECT_EQ(files.files["BIG.c"], annotated);
        if (!one.check && one.keep_backup) {
            EXPECT_EQ(files.files["BIG.bak"], annotated);
        } else {
            EXPECT_EQ(files.files.count("BIG.bak") != 0, one.backup.has_value());
        }
        const bool read_whole =
            std::count(files.read_whole.begin(), files.read_whole.end(), std::string("BIG.c")) != 0;
        EXPECT_EQ(read_whole, one.read_whole);
        EXPECT_NE(console.output.find("Comments: "), std::string::npos);
    }
}

TEST_F(walk_fixture, EachWordsSourceIsAnnotatedAndBackedUp) {
    EXPECT_EQ(run("C:\\PROJ\\OBJ\\MAIN.obj\r\n  MENU.obj\n"),
              "Processing: MAIN.C\nProcessing: MENU.C\nComments: 3\n");
    EXPECT_EQ(files.files["MAIN.c"], new_main);
    EXPECT_EQ(files.files["MAIN.bak"], old_main);
    EXPECT_EQ(files.files["MENU.bak"], "  get_stringx(0, 1); get_stringx(0, 1);\n");
}

TEST_F(walk_fixture, WithoutKeptBackupsNoBackupIsLeft) {
    EXPECT_EQ(run("MAIN.obj MENU.obj", false),
              "Processing: MAIN.C\nProcessing: MENU.C\nComments: 3\n");
    EXPECT_EQ(files.files["MAIN.c"], new_main);
    EXPECT_EQ(files.files.count("MAIN.bak") + files.files.count("MENU.bak"), 0u);
}

TEST_F(walk_fixture, TheFirstFailureEndsTheWalk) {
    const struct {
        std::string_view name;
        std::string_view listfile;
        std::string_view log;
    } cases[] = {
        {"a header", "MAIN.H MENU.obj",
         "Processing: MAIN.H\n(E) Cannot create backup file!\n"
         "    MAIN.H: no \".c\" in the file name to name a backup by\n"},
        {"a word that names no C source", "- MENU.obj",
         "Processing: -\n(E) Cannot create backup file!\n"
         "    -: no \".c\" in the file name to name a backup by\n"},
        {"a missing source", "GONE.obj MENU.obj",
         "Processing: GONE.C\n(E) Cannot create backup file!\n"
         "    GONE.c: No such file or directory\n"},
        {"a directory named like a source", "lib.c\\readme MENU.obj",
         "Processing: LIB.C\\README\n(E) Cannot create backup file!\n"
         "    lib.c\\readme: no \".c\" in the file name to name a backup by\n"},
    };
    for (const auto& c : cases) {
        console.output.clear();
        files.files["MENU.c"] = "  get_stringx(0, 1);\n";
        EXPECT_EQ(run(c.listfile), c.log) << c.name;
        EXPECT_EQ(files.files["MENU.c"], "  get_stringx(0, 1);\n") << c.name;
    }
}

TEST_F(walk_fixture, AMissingListfileAndAnEmptyOne) {
    const source_annotator annotator({slots, store, settings.flags.name_count}, {});
    run_listfile(settings, files, annotator, slots, *status);
    EXPECT_EQ(console.output,
              "(E) Cannot access make listfile!\n    OBJS.LST: No such file or directory\n");
    console.output.clear();
    EXPECT_EQ(run(" \n\t\n"), "Comments: 0\n");
    EXPECT_TRUE(files.writes.empty());
}

TEST_F(walk_fixture, AReadOnlySourceIsNeverWritten) {
    files.read_only.insert("MAIN.c");
    EXPECT_EQ(
        run("MAIN.obj MENU.obj"),
        "Processing: MAIN.C\n(E) Cannot create output file!\n    MAIN.c: Permission denied\n");
    EXPECT_EQ(files.files["MAIN.c"], old_main);
    EXPECT_EQ(files.files["MAIN.bak"], old_main);
    EXPECT_TRUE(files.is_read_only("MAIN.bak"));  // the source's permission bits

    // Without kept backups there is no backup to make, and none to restore from.
    console.output.clear();
    files.files.erase("MAIN.bak");
    EXPECT_EQ(
        run("MAIN.obj", false),
        "Processing: MAIN.C\n(E) Cannot create output file!\n    MAIN.c: Permission denied\n");
    EXPECT_EQ(files.files["MAIN.c"], old_main);
    EXPECT_EQ(files.files.count("MAIN.bak"), 0u);
}

// A read-only source whose annotations are up to date needs no writing: no error, and its
// kept backup is still made (once: an equal backup is left as it is).
TEST_F(walk_fixture, AReadOnlySourceThatIsUpToDateIsNoError) {
    files.files["MAIN.c"] = std::string(new_main);
    files.read_only.insert("MAIN.c");
    for (int run_number = 0; run_number < 2; ++run_number) {
        console.output.clear();
        EXPECT_EQ(run("MAIN.obj"), "Processing: MAIN.C\nComments: 1\n") << run_number;
        EXPECT_EQ(files.files["MAIN.bak"], new_main);
    }
    EXPECT_EQ(files.writes, std::vector<std::string>{"MAIN.bak"});
    console.output.clear();
    files.files.erase("MAIN.bak");
    EXPECT_EQ(run("MAIN.obj", false), "Processing: MAIN.C\nComments: 1\n");
    EXPECT_EQ(files.files.count("MAIN.bak"), 0u);
}

TEST_F(walk_fixture, AFailedWriteLeavesTheSourceAndStops) {
    files.failing_writes.insert("MAIN.c");
    EXPECT_EQ(run("MAIN.obj MENU.obj"),
              "Processing: MAIN.C\n(E) Cannot write output file!\n"
              "    MAIN.c: No space left on device\n");
    EXPECT_EQ(files.files["MAIN.c"], old_main);
    EXPECT_EQ(files.files["MAIN.bak"], old_main);

    // Without kept backups the source is simply left as it was: nothing to restore.
    console.output.clear();
    files.files.erase("MAIN.bak");
    files.writes.clear();
    EXPECT_EQ(run("MAIN.obj", false),
              "Processing: MAIN.C\n(E) Cannot write output file!\n"
              "    MAIN.c: No space left on device\n");
    EXPECT_EQ(files.files["MAIN.c"], old_main);
    EXPECT_TRUE(files.writes.empty());
    EXPECT_EQ(files.files.count("MAIN.bak"), 0u);
}

TEST_F(walk_fixture, AChangeThatCannotBeMovedIntoPlaceStopsTheWalkThere) {
    files.add_file("LAST.c", std::string(old_main));
    files.failing_commits.insert("MENU.c");
    EXPECT_EQ(run("MAIN.obj MENU.obj LAST.obj", false),
              "Processing: MAIN.C\nProcessing: MENU.C\nProcessing: LAST.C\n"
              "(E) Cannot write output file!\n    MENU.c: Input/output error\n");
    EXPECT_EQ(files.files["MAIN.c"], new_main);  // staged before, in place
    EXPECT_EQ(files.files["MENU.c"], "  get_stringx(0, 1); get_stringx(0, 1);\n");
    EXPECT_EQ(files.files["LAST.c"], old_main);  // staged behind it: dropped
    EXPECT_EQ(files.files.count("MAIN.bak") + files.files.count("MENU.bak") +
                  files.files.count("LAST.bak"),
              0u);
}

// A commit that fails names the file it failed on: here a backup, not the first source.
TEST_F(walk_fixture, AFailedCommitNamesTheFileItFailedOn) {
    files.failing_commits.insert("MENU.bak");
    EXPECT_EQ(run("MAIN.obj MENU.obj"),
              "Processing: MAIN.C\nProcessing: MENU.C\n"
              "(E) Cannot write output file!\n    MENU.bak: Input/output error\n");
    EXPECT_EQ(files.files["MENU.c"], "  get_stringx(0, 1); get_stringx(0, 1);\n");
}

// A backup written as a copy (the source stays as it is, or has other names) that does not
// fit leaves the old backup and the source; one that is the old file itself needs no room.
TEST_F(walk_fixture, AFailedBackupLeavesTheOldBackupAndTheSource) {
    files.files["MAIN.c"] = std::string(new_main);
    files.add_file("MAIN.bak", "the previous backup");
    files.failing_writes.insert("MAIN.bak");
    EXPECT_EQ(run("MAIN.obj"),
              "Processing: MAIN.C\n(E) Cannot create backup file!\n"
              "    MAIN.bak: No space left on device\n");
    EXPECT_EQ(files.files["MAIN.bak"], "the previous backup");
    EXPECT_EQ(files.files["MAIN.c"], new_main);
}

TEST_F(walk_fixture, AnUpToDateSourceIsNotWritten) {
    files.files["MAIN.c"] = std::string(new_main);
    EXPECT_EQ(run("MAIN.obj"), "Processing: MAIN.C\nComments: 1\n");
    EXPECT_EQ(files.writes, std::vector<std::string>{"MAIN.bak"});  // the backup is still made
    files.writes.clear();
    run("MAIN.obj", false);
    EXPECT_TRUE(files.writes.empty());
    EXPECT_EQ(files.files["MAIN.bak"], new_main);  // not made by this run: left alone
}

// Names are resolved against the files as the walk has left them, also those it created.
TEST_F(walk_fixture, NamesSeeTheFilesTheWalkCreated) {
    files.add_file("main.c", std::string(old_main));
    run("MAIN.c main.c");
    EXPECT_EQ(files.files.count("main.bak"), 0u);  // MAIN.bak is main.c's backup too
    EXPECT_EQ(files.files["MAIN.bak"], old_main);
}

// Without kept backups no file of a backup's name is made, replaced or removed: many DOS
// editors keep their own MAIN.BAK beside MAIN.C.
TEST_F(walk_fixture, WithoutKeptBackupsAnotherProgramsBackupIsLeftAlone) {
    const struct {
        std::string_view name;
        std::string main;
        bool read_only;
    } cases[] = {
        {"a source that changes", std::string(old_main), false},
        {"an up-to-date source", std::string(new_main), false},
        {"a source that cannot be written", std::string(old_main), true},
    };
    for (const auto& c : cases) {
        files.files["MAIN.c"] = c.main;
        files.files["MAIN.bak"] = "the editor's backup";
        files.read_only.clear();
        if (c.read_only) {
            files.read_only.insert("MAIN.c");
        }
        files.writes.clear();
        run("MAIN.obj", false);
        EXPECT_EQ(files.files["MAIN.bak"], "the editor's backup") << c.name;
        EXPECT_EQ(std::count(files.writes.begin(), files.writes.end(), "MAIN.bak"), 0) << c.name;
    }
}

// A source that another program changes between its reading and its replacement is left as
// that program made it, and so is its backup; the walk goes on.
TEST_F(walk_fixture, ASourceChangedDuringTheRunIsNotRewritten) {
    files.add_file("MAIN.bak", "the previous backup");
    files.before_commit = [](platform::memory_file_system& changed) {
        changed.files["MAIN.c"] += "/* my edit */\n";
    };
    EXPECT_EQ(run("MAIN.obj MENU.obj"),
              "Processing: MAIN.C\nProcessing: MENU.C\n"
              "(W) Source changed during the run - not rewritten!\n"
              "    MAIN.c: changed by another program\n"
              "Comments: 2\n");
    EXPECT_EQ(files.files["MAIN.c"], std::string(old_main) + "/* my edit */\n");
    EXPECT_EQ(files.files["MAIN.bak"], "the previous backup");
    EXPECT_EQ(files.files["MENU.c"],
              "  get_stringx(0, 1); get_stringx(0, 1);\n  // KOVA (1): Hello\n"
              "  // KOVA (1): Hello\n");
}

// The read-ahead writes the new content of each source that changes beside it: the walk stages
// it as it would its own, or it goes. Whatever ends the walk, no temporary file is left, and
// the files are those of a walk that writes every content itself.
TEST_F(walk_fixture, ContentsWrittenAheadAreStagedOrRemoved) {
    constexpr int sources = 12;
    std::string listfile;
    for (int n = 0; n < sources; ++n) {
        listfile += "S" + std::to_string(n) + ".c ";
    }
    const std::string changed_meanwhile = std::string(old_main) + "/* my edit */\n";
    const struct {
        std::string_view name;
        bool keep_backup;
        std::function<void()> prepare;
        int written;                      // the sources before this one are rewritten
        std::set<int> left;               // and these are not
        std::string_view last_lines;      // the log's end
        std::string_view read_late = {};  // a source the workers read after the others
    } cases[] = {
        {"every source", true, [] {}, sources, {}, "Comments: 12\n"},
        {"without kept backups", false, [] {}, sources, {}, "Comments: 12\n"},
        {"a read-only source ends the walk",
         true,
         [&] { files.read_only.insert("S5.c"); },
         5,
         {},
         "(E) Cannot create output file!\n    S5.c: Permission denied\n"},
        {"a write that fails ends the walk",
         false,
         [&] { files.failing_writes.insert("S5.c"); },
         5,
         {},
         "(E) Cannot write output file!\n    S5.c: No space left on device\n"},
        {"a source another program changes",
         true,
         [&] {
             files.before_commit = [&](platform::memory_file_system& changed) {
                 changed.files["S7.c"] = changed_meanwhile;
             };
         },
         sources,
         {7},
         "(W) Source changed during the run - not rewritten!\n    S7.c: changed by another "
         "program\nComments: 11\n"},
        // The contents written ahead of the first source take the room it needs.
        {"room for two contents at a time",
         true,
         [&] { files.staging_room = 2 * new_main.size(); },
         sources,
         {},
         "Comments: 12\n",
         "S0.c"},
    };
    const auto walks_thread = std::this_thread::get_id();
    for (const auto& c : cases) {
        console.output.clear();
        files.read_only.clear();
        files.failing_writes.clear();
        files.before_commit = nullptr;
        files.staging_room.reset();
        files.temporaries_made_elsewhere = 0;
        for (int n = 0; n < sources; ++n) {
            files.files["S" + std::to_string(n) + ".c"] = std::string(old_main);
            files.files.erase("S" + std::to_string(n) + ".bak");
        }
        c.prepare();
        // A slow walk: the workers read and write far ahead of it.
        std::atomic<bool> late{false};
        files.on_status = [&](const std::string& path) {
            if (std::this_thread::get_id() == walks_thread) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            } else if (path == c.read_late && !late.exchange(true)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        };
        const std::string log = run(listfile, c.keep_backup);
        files.on_status = nullptr;
        EXPECT_TRUE(log.ends_with(c.last_lines)) << c.name << ": " << log;
        EXPECT_EQ(files.temporaries.size(), 0u) << c.name;
        if (platform::usable_cores() > 1) {
            EXPECT_GT(files.temporaries_made_elsewhere, 0u) << c.name;
        }
        for (int n = 0; n < sources; ++n) {
            const std::string name = "S" + std::to_string(n);
            const bool rewritten = n < c.written && c.left.count(n) == 0;
            const std::string old_content =
                n == 7 && !c.left.empty() ? changed_meanwhile : std::string(old_main);
            EXPECT_EQ(files.files[name + ".c"], rewritten ? std::string(new_main) : old_content)
                << c.name << ": " << name;
            EXPECT_EQ(files.files.count(name + ".bak"),
                      c.keep_backup && (rewritten || n == c.written) ? 1u : 0u)
                << c.name << ": " << name;
        }
    }
}

// A batch never needs more room than one file at a time: when staging fails for want of
// space or descriptors, what is staged is put in place and the file is tried again alone.
TEST_F(walk_fixture, ABatchThatRunsOutOfRoomIsCommittedAndTheFileTriedAgain) {
    for (int n = 0; n < 6; ++n) {
        files.add_file("S" + std::to_string(n) + ".c", std::string(old_main));
    }
    const std::string listfile = "S0.c S1.c S2.c S3.c S4.c S5.c";
    files.staging_room = 2 * new_main.size();  // two sources at a time
    EXPECT_EQ(run(listfile, false),
              "Processing: S0.C\nProcessing: S1.C\nProcessing: S2.C\n"
              "Processing: S3.C\nProcessing: S4.C\nProcessing: S5.C\n"
              "Comments: 6\n");
    files.staging_room.reset();
    files.capacity = 1;  // one open file at a time
    console.output.clear();
    for (int n = 0; n < 6; ++n) {
        files.files["S" + std::to_string(n) + ".c"] = std::string(old_main);
    }
    EXPECT_EQ(run(listfile),
              "Processing: S0.C\nProcessing: S1.C\nProcessing: S2.C\n"
              "Processing: S3.C\nProcessing: S4.C\nProcessing: S5.C\n"
              "Comments: 6\n");
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(files.files["S" + std::to_string(n) + ".c"], new_main) << n;
        EXPECT_EQ(files.files["S" + std::to_string(n) + ".bak"], old_main) << n;
    }
    files.staging_room = new_main.size() - 1;  // not even one fits: an error
    console.output.clear();
    files.files["S0.c"] = std::string(old_main);
    EXPECT_EQ(
        run("S0.c", false),
        "Processing: S0.C\n(E) Cannot write output file!\n    S0.c: No space left on device\n");
}

// The backup's name is replaced as a name: what stands there decides.
TEST_F(walk_fixture, WhatStandsAtTheBackupsName) {
    files.links.insert("MAIN.bak");
    EXPECT_EQ(run("MAIN.obj"), "Processing: MAIN.C\nComments: 1\n");
    EXPECT_EQ(files.files["MAIN.bak"], old_main);
    EXPECT_EQ(files.links.count("MAIN.bak"), 0u);

    console.output.clear();
    files.files.erase("MAIN.bak");
    files.files["MAIN.c"] = std::string(old_main);
    files.other_entries.insert("MAIN.bak");
    EXPECT_EQ(run("MAIN.obj"),
              "Processing: MAIN.C\n(E) Cannot create backup file!\n"
              "    MAIN.bak: Not a regular file\n");
    EXPECT_EQ(files.files["MAIN.c"], old_main);
}

TEST_F(walk_fixture, ASecondWordForTheSameSourceFindsItAnnotated) {
    run("MAIN.obj MAIN.c");
    EXPECT_EQ(files.files["MAIN.c"], new_main);
    EXPECT_EQ(files.files["MAIN.bak"], new_main);  // the second backup holds the annotated text
    EXPECT_EQ(console.output, "Processing: MAIN.C\nProcessing: MAIN.C\nComments: 2\n");
}

TEST_F(walk_fixture, ASourceInADirectoryIsBackedUpHere) {
    files.add_file("sub/menu.c", std::string(old_main));
    EXPECT_EQ(run("SUB\\MENU.c"), "Processing: SUB\\MENU.C\nComments: 1\n");
    EXPECT_EQ(files.files["sub/menu.c"], new_main);
    EXPECT_EQ(files.files["MENU.bak"], old_main);
}

}  // namespace
}  // namespace kova
