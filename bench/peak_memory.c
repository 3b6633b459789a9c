/* Runs a command and prints, on standard error, its wall time from its fork to its end in
 * seconds and its peak resident memory in KiB: the time is not blurred by the start of the
 * program that measures (an interpreter's fork and exec of this helper, the same for every
 * command, which makes fast commands look alike), nor the memory by a larger parent process
 * (the exec keeps the forking process's peak). */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return (double)at.tv_sec + (double)at.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: peak_memory COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const double start = now();
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    wait4(child, &status, 0, &usage);
    const double elapsed = now() - start;
    fprintf(stderr, "elapsed_seconds %.6f peak_memory_kib %ld\n", elapsed, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
