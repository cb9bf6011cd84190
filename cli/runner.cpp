#include "runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "signals.h"

namespace norv_cli {
namespace {

// The lines of a script from a file descriptor. Unlike a stream it gives up
// when a read is interrupted by a signal the host caught, so that SIGINT or
// SIGTERM also ends a script that waits for more input.
class LineReader {
public:
    LineReader(int fd, Host& host) : fd_(fd), host_(host) {}
    bool next(std::string* line) {
        for (;;) {
            size_t nl = buf_.find('\n', start_);
            if (nl != std::string::npos) {
                line->assign(buf_, start_, nl - start_);
                start_ = nl + 1;
                return true;
            }
            if (eof_) {
                if (start_ >= buf_.size())
                    return false;
                line->assign(buf_, start_, std::string::npos);
                start_ = buf_.size();
                return true;
            }
            buf_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            // Whoever writes the script may wait for the output so far.
            host_.let_out_held_output(true);
            if (!host_.wait_readable(fd_)) {
                eof_ = true;  // a signal or a failing `on` line: the caller reports it
                continue;
            }
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR && !caught_signal())
                continue;
            if (n <= 0)
                eof_ = true;  // the end, an error, or a signal
            else
                buf_.append(chunk, (size_t)n);
        }
    }

private:
    int fd_;
    Host& host_;
    std::string buf_;
    size_t start_ = 0;
    bool eof_ = false;
};

}  // namespace

bool run_top_line(Host& host, const std::string& text, const Where& where, int* code, bool* quit) {
    host.set_line(where);
    Outcome o = run_line(host, text, where);
    host.settle();
    // A signal caught outside the run loop stops the script just the same.
    if (!host.pending() && caught_signal())
        host.on_signal(caught_signal());
    Where at = where;
    // A failure inside an `on` line happened first and stops the run.
    if (host.pending()) {
        o = *host.pending();
        at = host.pending_where();
        host.clear_pending();
    }
    switch (o.status) {
    case Status::ok:
        return true;
    case Status::quit:
        *code = 0;
        if (quit)
            *quit = true;
        return false;
    default:
        host.report(at, o.reason);
        *code = exit_code(o);
        return false;
    }
}

namespace {

// At the end of the lines (not after quit) the transfers still running are
// waited for, as a patch left open would let them end.
int wait_at_end(Host& host, const Where& last) {
    std::vector<std::string> running = host.running();
    if (running.empty())
        return 0;
    std::string names;
    for (const std::string& n : running)
        names += (names.empty() ? "" : ", ") + n;
    host.notice("waiting for the transfer of " + names + " to end (a script that ends with quit does not wait)");
    int code = 0;
    run_top_line(host, "wait all", last, &code, nullptr);
    return code;
}

}  // namespace

int run_script(Host& host, const std::vector<std::string>& lines, const std::string& script) {
    int code = 0;
    bool quit = false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!run_top_line(host, lines[i], Where{"-e", (long)i + 1}, &code, &quit))
            return code;
    }
    if (script.empty())
        return wait_at_end(host, Where{"-e", (long)lines.size()});

    int fd = STDIN_FILENO;
    if (script != "-") {
        fd = open(script.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "norv: cannot open %s: %s\n", script.c_str(), std::strerror(errno));
            return 2;
        }
    }
    LineReader in(fd, host);
    std::string text;
    long n = 1;
    bool stopped = false;
    for (; in.next(&text); n++) {
        if (!run_top_line(host, text, Where{script, n}, &code, &quit)) {
            stopped = true;
            break;
        }
    }
    if (fd != STDIN_FILENO)
        close(fd);
    // A signal, or a failing `on` line, that came while the script's next
    // line was awaited.
    if (code == 0 && !stopped && (host.pending() || caught_signal())) {
        Where at{script, 0};
        if (!host.pending())
            host.on_signal(caught_signal());
        if (host.pending()) {
            Outcome o = *host.pending();
            if (o.status != Status::quit) {
                host.report(host.pending_where().file.empty() ? at : host.pending_where(), o.reason);
                code = exit_code(o);
            }
            host.clear_pending();
            stopped = true;
        }
    }
    if (!stopped && code == 0)
        code = wait_at_end(host, Where{script, n - 1});
    return code;
}

}  // namespace norv_cli
