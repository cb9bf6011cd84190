// The clock and the start-up handshake shared by the stream tests and the
// stream benchmarks: a child announces itself with one line on a pipe.
// No test framework here, so that benchmarks can include it too.
#pragma once

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace streamtest {

inline double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reads fd until a newline arrives, it ends, or seconds pass; returns what
// came (possibly more than the line, or nothing). Leaves fd open.
inline std::string read_first_line(int fd, double seconds) {
    std::string line;
    double deadline = now() + seconds;
    while (line.find('\n') == std::string::npos && now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, n);
    }
    return line;
}

}  // namespace streamtest
