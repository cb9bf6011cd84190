// Inside the stream framework: the one monotonic clock that every deadline
// reads - the run loop's timers, the engines' deadline heaps (connecting,
// stalls, the FTP watchdog, rate-limit pauses) and curl's timer. It is the
// system's monotonic clock plus an offset that only tests move: a test
// jumps over a wait instead of sleeping through it, and still sees each
// deadline come by its time on this clock. Whoever waits for a deadline on
// the clock registers a waker, which a jump calls so that the wait is
// measured again.
#pragma once

namespace cf {

// Seconds on the framework's monotonic clock. Any thread.
double monotonic_now();

// Calls wake(ctx) at every clock_jump from now on (any thread may jump; the
// waker must be callable from any thread and never be unregistered: the
// engines and the run loop live as long as the process).
void clock_add_waker(void (*wake)(void* ctx), void* ctx);

// Tests only: moves the clock forward by seconds (> 0) and wakes every
// waiter. Time goes on flowing underneath. A jump stands for a wait in
// which nothing else happens: bytes still on their way when the clock
// jumps arrive "late", and a stall may then fire that a real wait would not
// have seen. So a test jumps once everything it started has settled (the
// last byte in, the socket buffers full).
void clock_jump(double seconds);

}  // namespace cf
