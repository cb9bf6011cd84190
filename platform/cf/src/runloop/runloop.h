// Inside the stream framework: the one run loop of the process (main thread).
// It waits in poll() on the host's read descriptors and a wakeup eventfd,
// with a timeout taken from the armed one-shot timers, and delivers queued
// stream events and performed functions one at a time. The curl engines run
// on threads of their own and wake it through the eventfd.
#pragma once

#include <poll.h>
#include <sched.h>

#include <atomic>

#include "cf.h"
#include "runloop/clock.h"
#include "runloop/source_table.h"

namespace cf {

class Stream;


// The milliseconds a poll may wait for a deadline wait_seconds away (0 for
// one that has passed), rounded up so that it never wakes a little early
// and spins. A deadline further off than a day waits a day and looks
// again: the count must fit poll's int, and nothing is lost by waking.
int poll_wait_ms(double wait_seconds);

// A one-shot deadline owned by its user. fire(ctx) runs from the loop once
// the deadline has passed; the timer is disarmed before fire runs. An armed
// timer must be cancelled before its owner goes away (from any callout,
// another timer's included). Arming allocates and may throw std::bad_alloc.
struct LoopTimer {
    void (*fire)(void* ctx) = nullptr;
    void* ctx = nullptr;
    double deadline = 0;
    SourceId source;  // valid while armed
    bool armed() const { return source.valid(); }
};
void loop_timer_arm(LoopTimer* t, double deadline);
void loop_timer_cancel(LoopTimer* t);

// Runs on the loop's thread each time there is news (loop_post_news) or the
// wakeup eventfd has fired: the curl engines' inbox is drained there.
void loop_set_wake_hook(void (*fn)(void* ctx), void* ctx);

// Any thread: there is news for the wake hook. The loop's eventfd is
// written only when the loop sleeps (or is about to): a loop that is busy,
// or waiting awake for news it expects, sees the flag without it.
void loop_post_news();

// Main thread: news is expected soon (a transfer has just been handed to an
// engine); until `until` (monotonic seconds) the loop waits for it awake
// rather than asleep in poll, as long as nothing else is due sooner.
void loop_expect_news(double until);

// Waits awake, at most until `until` (monotonic seconds), for done() to
// hold; true when it did. For a hand-off between threads, or an answer,
// expected within microseconds: sleeping and being woken costs each side a
// system call and a context switch (on a virtual machine, tens of
// microseconds), more than the wait. It yields the core at each look, so
// that a thread waiting for that core (the server of a loopback transfer,
// say) is not held up.
template <class Done>
bool spin_until(double until, Done done) {
    for (;;) {
        if (done()) {
            return true;
        }
        if (monotonic_now() >= until) {
            return false;
        }
        sched_yield();
    }
}

// spin_until for a flag another thread sets.
inline bool spin_for(const std::atomic<bool>& flag, double until) {
    return spin_until(until, [&] { return flag.load(std::memory_order_relaxed); });
}

// Event queue of streams: a stream with pending events is queued at most
// once (Stream::queued); removing a stream drops it from the queue, from
// any callout. Enqueueing may throw std::bad_alloc.
void loop_enqueue_stream(Stream* s);
void loop_remove_stream(Stream* s);

// Number of streams and timers scheduled on the loop; while it is 0 and
// nothing else is registered, CFRunLoopRunInMode returns kCFRunLoopRunFinished.
void loop_count_scheduled(int delta);

}  // namespace cf
