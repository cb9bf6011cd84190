// Inside the stream framework: the run loop's own state, shared by its
// files (runloop.cpp runs the turns; stream_queue.cpp queues the streams
// with pending events). Main thread, but for the atomics.
#pragma once

#include <atomic>
#include <deque>
#include <map>

#include "objects/object.h"
#include "runloop/runloop.h"

struct __CFRunLoop {
    CFObjectHeader header;
};

namespace cf {

struct QueueEntry {
    SourceId stream;  // a stream with pending events, or none for a perform
    void (*fn)(void*);
    void* ctx;
};

struct ReadDescriptor {
    int fd;
    void (*cb)(int, void*);
    void* ctx;
};

// While the wake-up eventfd cannot be made (no descriptor left), or a
// stream's events wait for queue memory, the loop wakes this often to look
// for news from the engines, and tries again.
constexpr int kWakeRetryMs = 20;

struct Loop {
    __CFRunLoop object;
    // Written by the loop's thread, read by the engines (CFRunLoopWakeUp).
    std::atomic<int> wake_fd{-1};
    bool wake_failure_reported = false;
    std::atomic<bool> stop_requested{false};
    std::deque<QueueEntry> queue;
    SourceTable<Stream*> queued_streams;
    // Streams whose events wait for queue memory (taken in at each turn).
    Stream* awaiting = nullptr;
    SourceTable<ReadDescriptor> descriptors;
    std::map<int, SourceId> descriptor_of_fd;
    SourceTable<LoopTimer*> timers;
    void (*wake_hook)(void*) = nullptr;
    void* wake_ctx = nullptr;
    void (*before_waiting)(void*, Boolean) = nullptr;  // CFRunLoopSetBeforeWaitingFunction
    void* before_waiting_ctx = nullptr;
    // News for the wake hook (loop_post_news); the eventfd is written for it
    // only while sleeping is set, that is from just before poll to after it.
    std::atomic<bool> news{false};
    std::atomic<bool> sleeping{false};
    double news_expected_until = 0;  // loop_expect_news
    double last_poll = 0;
    int scheduled_streams = 0;
    int dispatched_in_a_row = 0;

    Loop() { CFObjectInitConstant(&object.header, kCFTypeIDRunLoop); }
};

// The one loop of the process, made at the first call (with its wake-up
// eventfd, if it can be made).
Loop& loop();

// Queues the streams that waited for memory, in the order they came, as
// far as memory allows now.
void take_in_awaiting(Loop& l);

}  // namespace cf
