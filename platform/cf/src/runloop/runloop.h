// Inside the stream framework: the one run loop of the process (main thread).
// It waits in poll() on the host's read descriptors and a wakeup eventfd,
// with a timeout taken from the armed one-shot timers, and delivers queued
// stream events and performed functions one at a time. The curl engines run
// on threads of their own and wake it through the eventfd.
#pragma once

#include <poll.h>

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

// Runs on the loop's thread each time the wakeup eventfd has fired: the
// curl engines' inbox is drained there.
void loop_set_wake_hook(void (*fn)(void* ctx), void* ctx);

// Event queue of streams: a stream with pending events is queued at most
// once (Stream::queued); removing a stream drops it from the queue, from
// any callout. Enqueueing may throw std::bad_alloc.
void loop_enqueue_stream(Stream* s);
void loop_remove_stream(Stream* s);

// Number of streams and timers scheduled on the loop; while it is 0 and
// nothing else is registered, CFRunLoopRunInMode returns kCFRunLoopRunFinished.
void loop_count_scheduled(int delta);

}  // namespace cf
