/* SPDX-License-Identifier: MIT */
/*
 * dravdb_bench_rss OUT PROGRAM ARG...: runs PROGRAM with its arguments
 * (standard streams inherited), waits for it, and writes its peak resident
 * set in KiB (getrusage's ru_maxrss) to the file OUT; exits with the
 * program's status.  The memory program starts the commands it measures
 * through this: Linux carries a process's high-water mark across exec, so a
 * command started straight from the large measuring process would report
 * that process's resident set instead of its own.  This one is small (as
 * /usr/bin/time is), and the figure it passes on includes its own few
 * hundred KiB at most.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fputs("usage: dravdb_bench_rss OUT PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) return 127;
    FILE *out = fopen(argv[1], "w");
    if (!out) return 127;
    fprintf(out, "%ld\n", usage.ru_maxrss);
    if (fclose(out) != 0) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
