// The result of running one script line, and where a line came from.
#pragma once

#include <string>

namespace norv_cli {

enum class Status {
    ok,
    error,    // the line could not be run: exit 1
    timeout,  // a wait timed out: exit 3
    quit,     // quit: stop, exit 0
    signal,   // SIGINT or SIGTERM: stop, exit 128 + the signal's number
};

struct Outcome {
    Status status = Status::ok;
    std::string reason;
    int signo = 0;  // for Status::signal

    static Outcome done() { return {}; }
    static Outcome fail(std::string why) { return {Status::error, std::move(why)}; }
};

// FILE:LINE of a script line: the script's path, "-e" or "-".
struct Where {
    std::string file;
    long line = 0;
};

// The exit status for an outcome.
inline int exit_code(const Outcome& o) {
    switch (o.status) {
    case Status::error:
        return 1;
    case Status::timeout:
        return 3;
    case Status::signal:
        return 128 + o.signo;
    default:
        return 0;
    }
}

}  // namespace norv_cli
