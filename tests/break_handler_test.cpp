#include "platform/break_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace kova::platform {
namespace {

struct break_outcome {
    int exit_status = -1;
    std::string output;
};

// Installs the handler in a child process, makes a temporary file, then raises `signal_number`.
break_outcome break_child(int signal_number, const std::string& temporary) {
    int output_pipe[2];
    EXPECT_EQ(pipe(output_pipe), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(output_pipe[1], STDOUT_FILENO);
        close(output_pipe[0]);
        install_break_handler("\x1b[?25h\x1b[20;1H");
        std::ofstream(temporary) << "partial";
        set_break_cleanup_path(temporary.c_str());
        raise(signal_number);
        _exit(99);  // not reached: the handler ends the process
    }
    close(output_pipe[1]);
    break_outcome outcome;
    char buffer[256];
    for (ssize_t got; (got = read(output_pipe[0], buffer, sizeof buffer)) > 0;) {
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(output_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(BreakHandler, EveryBreakSignalRestoresTheCursorRemovesTheTemporaryFileAndExitsZero) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string temporary =
            ::testing::TempDir() + "kova_break_" + std::to_string(signal_number) + ".tmp";
        const auto outcome = break_child(signal_number, temporary);
        EXPECT_EQ(outcome.exit_status, 0) << "signal " << signal_number;
        EXPECT_EQ(outcome.output, "\x1b[?25h\x1b[20;1H") << "signal " << signal_number;
        EXPECT_FALSE(std::ifstream(temporary).good()) << "signal " << signal_number;
    }
}

TEST(BreakHandler, TheGuardUnregistersItsFile) {
    const std::string kept = ::testing::TempDir() + "kova_break_kept.tmp";
    const pid_t child = fork();
    if (child == 0) {
        install_break_handler("");
        std::ofstream(kept) << "complete";
        { const break_cleanup_guard guard(kept); }
        raise(SIGTERM);
        _exit(99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::ifstream(kept).good());
    std::remove(kept.c_str());
}

}  // namespace
}  // namespace kova::platform
