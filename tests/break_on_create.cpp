// Starts a command and sends it a signal the moment a file whose name starts with PREFIX (or
// ends with SUFFIX) appears in DIRECTORY, then reports how the command ended:
//     break_on_create DIRECTORY SIGNAL PREFIX SUFFIX COMMAND...
// Prints "signal N" or "exit N", and "missed" when the command ended before such a file came.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {
bool matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
    return (!prefix.empty() && name.starts_with(prefix)) ||
           (!suffix.empty() && name.ends_with(suffix));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: break_on_create DIRECTORY SIGNAL PREFIX SUFFIX COMMAND...\n");
        return 2;
    }
    const char* directory = argv[1];
    const int signal_number = std::atoi(argv[2]);
    const std::string_view prefix = argv[3], suffix = argv[4];
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, directory, IN_CREATE | IN_MOVED_TO) < 0) {
        std::perror("inotify");
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[5], argv + 5);
        _exit(127);
    }
    bool sent = false;
    alignas(inotify_event) char buffer[8192];
    while (!sent) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 10) == 0) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                std::printf("missed exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                return 0;
            }
            continue;
        }
        const ssize_t got = read(watch, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0 && matches(event->name, prefix, suffix)) {
                kill(child, signal_number);
                sent = true;
                break;
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        std::printf("signal %d\n", WTERMSIG(status));
    } else {
        std::printf("exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return 0;
}
