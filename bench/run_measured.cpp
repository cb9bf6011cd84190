// Runs one command and writes its wall time, peak resident memory and CPU
// time to a file, for the benchmark harness:
//
//     run_measured FIGURES_FILE COMMAND [ARGS...]
//
// FIGURES_FILE gets one line "wall_s maxrss_kib user_s system_s". The
// figures come from wait4 on the command itself. This small process forks
// the command, so the command's peak RSS does not start from the RSS of a
// large parent, as it would when a Python harness forked it directly.
// Exits with the command's status (128 + signal when it was killed), or 127
// when it cannot be run.
#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(const timeval& t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: run_measured FIGURES_FILE COMMAND [ARGS...]\n");
        return 127;
    }
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        perror("run_measured: fork");
        return 127;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror("run_measured: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("run_measured: wait4");
            return 127;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    FILE* out = fopen(argv[1], "w");
    if (out == nullptr) {
        perror("run_measured: figures file");
        return 127;
    }
    fprintf(out, "%.6f %ld %.6f %.6f\n", wall, usage.ru_maxrss, seconds(usage.ru_utime), seconds(usage.ru_stime));
    fclose(out);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
