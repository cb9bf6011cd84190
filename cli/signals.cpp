/*
 * Carries SIGINT and SIGTERM from the handler to the run loop through a non-blocking pipe. The
 * handler stores the number and writes it as one byte; the run loop then reads the bytes and calls
 * the registered function, outside signal context. The stored number also serves code that is not
 * in the run loop.
 */
#include "signals.h"

#include <fcntl.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cf.h"

namespace norv_cli {
namespace {

// Nothing sets this back to 0, so once a signal has come, caught_signal() keeps reporting the
// latest one.
volatile sig_atomic_t g_caught = 0;
int g_pipe[2] = {-1, -1};
SignalFn g_fn = nullptr;
void* g_ctx = nullptr;

void on_signal(int signo) {
    // write may change errno, and the interrupted code may be about to read its own.
    int saved = errno;
    g_caught = signo;
    unsigned char b = (unsigned char)signo;
    ssize_t n = write(g_pipe[1], &b, 1);  // a full pipe already holds a wakeup
    (void)n;
    errno = saved;
}

void pipe_readable(int fd, void*) {
    unsigned char buf[64];
    ssize_t n;
    // Empties the pipe; O_NONBLOCK makes the last read fail instead of stalling the run loop.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (g_fn)
                g_fn(buf[i], g_ctx);
        }
    }
}

const int kSignals[] = {SIGINT, SIGTERM};

}  // namespace

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void watch_signals(SignalFn fn, void* ctx) {
    g_fn = fn;
    g_ctx = ctx;
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("norv: pipe");
        return;
    }
    // The pipe and callback are in place before the handlers, which need them from the first
    // signal on.
    CFRunLoopAddReadDescriptor(CFRunLoopGetCurrent(), g_pipe[0], pipe_readable, nullptr);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns with EINTR
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
}

void unwatch_signals() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
    if (g_pipe[0] >= 0)
        CFRunLoopRemoveReadDescriptor(CFRunLoopGetCurrent(), g_pipe[0]);
    g_fn = nullptr;
    g_ctx = nullptr;
}

int caught_signal() {
    return g_caught;
}

const char* signal_name(int signo) {
    switch (signo) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default: {
        static char text[32];
        std::snprintf(text, sizeof text, "signal %d", signo);
        return text;
    }
    }
}

}  // namespace norv_cli
