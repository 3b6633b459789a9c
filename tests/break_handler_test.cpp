#include "platform/break_handler.h"
#include "platform/memory_console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kova::platform {
namespace {

struct break_outcome {
    int wait_status = 0;
    std::string output;
};

// Runs `body` in a child process with the handler installed and collects what it wrote.
break_outcome in_child(const std::function<void()>& body) {
    int output_pipe[2];
    EXPECT_EQ(pipe(output_pipe), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(output_pipe[1], STDOUT_FILENO);
        close(output_pipe[0]);
        static memory_console screen(true, screen_size{80, 25});
        install_break_handler(screen, 1, 20);
        body();
        _exit(99);  // not reached when the body breaks
    }
    close(output_pipe[1]);
    break_outcome outcome;
    char buffer[256];
    for (ssize_t got; (got = read(output_pipe[0], buffer, sizeof buffer)) > 0;) {
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(output_pipe[0]);
    waitpid(child, &outcome.wait_status, 0);
    return outcome;
}

bool exists(const std::string& path) {
    return std::ifstream(path).good();
}

std::string temporary_name(const std::string& tag) {
    return ::testing::TempDir() + "kova_break_" + tag + "_" + std::to_string(getpid()) + ".tmp";
}

// Ctrl-Z on a terminal: the cursor is shown below the panel and the process stops; going on,
// the cursor is hidden again and the panel is to be drawn anew. A break that comes while the
// process ends still ends it as a break.
TEST(BreakHandler, AStopShowsTheCursorAndGoingOnAsksForThePanelAgain) {
    int output_pipe[2];
    ASSERT_EQ(pipe(output_pipe), 0);
    const pid_t child = fork();
    if (child == 0) {
        // A group of its own beside its parent's, which is not orphaned: a stop signal stops it.
        setpgid(0, 0);
        dup2(output_pipe[1], STDOUT_FILENO);
        close(output_pipe[0]);
        static memory_console screen(true, screen_size{80, 25});
        install_break_handler(screen, 1, 20);
        const bool before = screen_changed();
        raise(SIGTSTP);  // as Ctrl-Z: stopped here until the parent continues it
        _exit(!before && screen_changed() ? 0 : 1);
    }
    close(output_pipe[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    char buffer[64];
    const ssize_t shown = read(output_pipe[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(shown, 0))),
              "\x1b[?25h\x1b[20;1H");
    kill(child, SIGCONT);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string rest;
    for (ssize_t got; (got = read(output_pipe[0], buffer, sizeof buffer)) > 0;) {
        rest.append(buffer, static_cast<std::size_t>(got));
    }
    close(output_pipe[0]);
    EXPECT_EQ(rest, "\x1b[?25l");
}

TEST(BreakHandler, ABreakPendingAtTheEndEndsTheProcessByIt) {
    const auto outcome = in_child([] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        kill(getpid(), SIGTERM);  // arrives while the last steps hold it off
        end_process(0);
    });
    EXPECT_TRUE(WIFSIGNALED(outcome.wait_status) && WTERMSIG(outcome.wait_status) == SIGTERM);
    const auto normal = in_child([] { end_process(3); });
    EXPECT_TRUE(WIFEXITED(normal.wait_status) && WEXITSTATUS(normal.wait_status) == 3);
}

TEST(BreakHandler, EveryBreakRemovesTheRegisteredFilesRestoresTheCursorAndEndsByItsSignal) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string first = temporary_name("a" + std::to_string(signal_number));
        const std::string second = temporary_name("b" + std::to_string(signal_number));
        const std::string kept = temporary_name("kept" + std::to_string(signal_number));
        const std::string late = temporary_name("late" + std::to_string(signal_number));
        const auto outcome = in_child([&] {
            std::vector<break_cleanup_guard> guards;
            for (const auto& path : {first, second, kept}) {
                const break_deferral deferral;
                std::ofstream(path) << "partial";
                guards.emplace_back(path);
            }
            guards.back().release();  // became a real file: it stays
            // Enough registrations for the registry to grow past its first chunk.
            for (int i = 0; i < 200; ++i) {
                guards.emplace_back(temporary_name("absent" + std::to_string(i)));
            }
            // A slot given back early in the registry is taken again by the next file.
            guards[100].release();
            guards.emplace_back(late);
            std::ofstream(late) << "partial";
            raise(signal_number);
        });
        EXPECT_TRUE(WIFSIGNALED(outcome.wait_status) &&
                    WTERMSIG(outcome.wait_status) == signal_number)
            << "signal " << signal_number << ", wait status " << outcome.wait_status;
        EXPECT_EQ(outcome.output, "\x1b[?25h\x1b[20;1H") << "signal " << signal_number;
        EXPECT_FALSE(exists(first)) << "signal " << signal_number;
        EXPECT_FALSE(exists(second)) << "signal " << signal_number;
        EXPECT_FALSE(exists(late)) << "signal " << signal_number;
        EXPECT_TRUE(exists(kept)) << "signal " << signal_number;
        std::remove(kept.c_str());
    }
}

// A break sent to the process while a thread started inside a deferral runs, and while the
// main thread holds it off, reaches the main thread once the deferral ends: the file made
// meanwhile is registered by then and goes.
TEST(BreakHandler, ThreadsStartedInADeferralLeaveTheBreakToTheMainThread) {
    const std::string made = temporary_name("deferred");
    const auto outcome = in_child([&] {
        std::thread worker;
        {
            const break_deferral deferral;
            worker = std::thread([] {
                for (;;) {
                    pause();  // would run the handler here if the break could reach this thread
                }
            });
        }
        std::vector<break_cleanup_guard> guards;
        {
            const break_deferral deferral;
            kill(getpid(), SIGTERM);  // held off: no thread takes it yet
            usleep(20000);
            std::ofstream(made) << "partial";
            guards.emplace_back(made);
        }
        pause();
    });
    EXPECT_TRUE(WIFSIGNALED(outcome.wait_status) && WTERMSIG(outcome.wait_status) == SIGTERM)
        << outcome.wait_status;
    EXPECT_FALSE(exists(made));
}

// Other threads make and register files, and remove them and give their registrations back,
// while the main thread takes the break: every file registered or being made then goes with
// it, and no name given back meanwhile is read after it is gone.
TEST(BreakHandler, FilesThatOtherThreadsMakeGoWithTheBreak) {
    const std::string prefix = "kova_break_threaded_" + std::to_string(getpid()) + "_";
    const auto outcome = in_child([&] {
        {
            const break_deferral deferral;  // the workers keep the break blocked
            for (int t = 0; t < 4; ++t) {
                std::thread([&prefix, t] {
                    std::deque<std::pair<std::string, break_cleanup_guard>> made;
                    for (int i = 0;; ++i) {
                        const std::string path = ::testing::TempDir() + prefix + std::to_string(t) +
                                                 "_" + std::to_string(i);
                        {
                            const break_deferral making;
                            std::ofstream(path) << "partial";
                            made.emplace_back(path, break_cleanup_guard(path));
                        }
                        if (made.size() > 16) {
                            std::remove(made.front().first.c_str());
                            made.pop_front();  // its registration given back
                        }
                    }
                }).detach();
            }
        }
        usleep(50000);
        kill(getpid(), SIGTERM);
        pause();
    });
    EXPECT_TRUE(WIFSIGNALED(outcome.wait_status) && WTERMSIG(outcome.wait_status) == SIGTERM)
        << outcome.wait_status;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(::testing::TempDir())) {
        if (entry.path().filename().string().starts_with(prefix)) {
            left.push_back(entry.path().filename().string());
            std::filesystem::remove(entry.path());
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace kova::platform
