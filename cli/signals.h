// SIGINT and SIGTERM without work in the handler: the handler only notes the
// signal and writes its number into a pipe, and the run loop, watching that
// pipe, hands each signal to the host's callback on the main thread.
#pragma once

namespace norv_cli {

using SignalFn = void (*)(int signo, void* ctx);

// Installs the handlers and watches the pipe from the current run loop.
// Interrupted system calls are not restarted, so a blocking read returns
// and its caller can look at caught_signal(). Once per process.
void watch_signals(SignalFn fn, void* ctx);
// Stops watching and gives both signals their default action back.
void unwatch_signals();

// The latest signal caught (0: none), for code that runs outside the run loop.
int caught_signal();

// "SIGINT", "SIGTERM" or "signal N".
const char* signal_name(int signo);

// Seconds on the monotonic clock.
double monotonic_seconds();

// Ctrl-C at the prompt: one aborts, a second within kSeconds of the one
// before quits. The clock is the caller's (tests give one they move).
class InterruptWindow {
public:
    static constexpr double kSeconds = 1.0;
    explicit InterruptWindow(double (*clock)() = monotonic_seconds) : clock_(clock) {}
    // Takes one Ctrl-C: true when it quits.
    bool quits() {
        double now = clock_();
        bool second = now - last_ < kSeconds;
        last_ = now;
        return second;
    }

private:
    double (*clock_)();
    double last_ = -1e9;
};

}  // namespace norv_cli
