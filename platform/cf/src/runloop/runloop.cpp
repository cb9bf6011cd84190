// The run loop: one per process, on the main thread.
//
// Each turn first delivers queued work (stream events and performed
// functions, one entry at a time, at most kDispatchBudget in a row), then
// waits in poll() for the host's read descriptors and the wakeup eventfd
// (which the curl engines write from their threads), with the nearest timer
// deadline as the timeout, and runs what became ready. Nothing is polled
// busily, but for one short wait: just after a transfer was handed to an
// engine the loop waits awake (at most kAwakeForNews, yielding its core)
// for that transfer's first news, which then needs no eventfd write and no
// wake-up. Otherwise, with nothing queued and no timer armed, poll() sleeps
// until a descriptor is ready or the caller's time is up. What a turn collected is
// held by SourceId (source_table.h), so any callout may release any timer,
// descriptor or stream of the same turn. The loop's state is loop_state.h;
// the queue of streams with pending events is stream_queue.cpp.
#include "runloop/runloop.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "objects/object.h"
#include "runloop/loop_state.h"
#include "streams/stream_core.h"
#include "export_boundary.h"

namespace cf {
namespace {

// Delivering a long run of events (a consumer that reads a full buffer in
// 32 KiB steps) must not starve the sockets, nor must the sockets starve the
// events: after this many entries the loop polls once with a zero timeout.
constexpr int kDispatchBudget = 64;

// How long news may be taken without a poll (see wait_and_run).
constexpr double kNewsWithoutPoll = 0.001;

// Makes the wake-up eventfd if there is none yet. Returns true when it was
// made just now: wake-ups sent before it existed were lost, so the caller
// looks for news once. A failure is said once, with its cause, and the
// next turn tries again.
bool make_wake_fd(Loop& l) {
    if (l.wake_fd.load(std::memory_order_relaxed) >= 0) {
        return false;
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        if (!l.wake_failure_reported) {
            l.wake_failure_reported = true;
            fprintf(stderr,
                    "cf: the run loop cannot make its wake-up descriptor (%s): it looks for news from transfers "
                    "every %d ms until it can\n",
                    strerror(errno), kWakeRetryMs);
        }
        return false;
    }
    l.wake_fd.store(fd, std::memory_order_release);
    if (l.wake_failure_reported) {
        l.wake_failure_reported = false;
        fprintf(stderr, "cf: the run loop has its wake-up descriptor again\n");
    }
    return true;
}

}  // namespace

Loop& loop() {
    static Loop* instance = [] {
        Loop* l = new Loop;  // lives as long as the process
        make_wake_fd(*l);
        // A jump of the clock may bring a timer's deadline nearer.
        clock_add_waker([](void*) { CFRunLoopWakeUp(nullptr); }, nullptr);
        return l;
    }();
    return *instance;
}

namespace {

void run_wake_hook(Loop& l) {
    if (l.wake_hook != nullptr) {
        l.wake_hook(l.wake_ctx);
    }
}

// Runs one queued entry. Returns true when an event reached a client's
// callback or a perform ran.
bool dispatch_entry() {
    Loop& l = loop();
    QueueEntry e = l.queue.front();
    l.queue.pop_front();
    if (!e.stream.valid()) {
        e.fn(e.ctx);
        return true;
    }
    Stream** s = l.queued_streams.find(e.stream);
    if (s == nullptr) {
        return false;  // removed since it was queued
    }
    Stream* stream = *s;
    l.queued_streams.remove(e.stream);
    stream->queued = SourceId{};
    return stream->dispatch_one();
}

// Fires every timer whose deadline has passed, the earliest first (each
// disarmed first; a timer re-armed by its own fire waits for the next
// turn). Returns whether one fired.
bool fire_timers(double now) {
    Loop& l = loop();
    std::vector<std::pair<double, SourceId>> due;
    l.timers.for_each([&](SourceId id, LoopTimer* t) {
        if (t->deadline <= now) {
            due.emplace_back(t->deadline, id);
        }
    });
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    bool fired = false;
    for (const auto& [deadline, id] : due) {
        // An earlier fire may have cancelled (even freed) or re-armed it.
        LoopTimer** found = l.timers.find(id);
        if (found == nullptr || (*found)->deadline > now) {
            continue;
        }
        LoopTimer* t = *found;
        loop_timer_cancel(t);
        t->fire(t->ctx);
        fired = true;
    }
    return fired;
}

double next_deadline(double limit) {
    double d = limit;
    loop().timers.for_each([&](SourceId, LoopTimer* t) { d = std::min(d, t->deadline); });
    return d;
}

// How long this turn may sleep in poll: not at all with work queued or
// news to look for; else until the nearest timer or the caller's time, at
// most kWakeRetryMs without the eventfd or with streams waiting for memory.
int turn_timeout_ms(Loop& l, double until, bool look_for_news, int wake_fd) {
    int timeout_ms = 0;
    if (l.queue.empty() && !look_for_news) {
        double deadline = next_deadline(until);
        if (l.news_expected_until > 0) {
            // Awake for the news a transfer just handed over will bring,
            // but not past a timer nor the caller's time.
            if (!spin_for(l.news, std::min(l.news_expected_until, deadline))) {
                l.news_expected_until = 0;
            }
        }
        double wait = deadline - monotonic_now();
        if (wait > 0 && !l.news.load(std::memory_order_relaxed)) {
            timeout_ms = poll_wait_ms(wait);
        }
        if (wake_fd < 0 || l.awaiting != nullptr) {
            timeout_ms = std::min(timeout_ms, kWakeRetryMs);
        }
    }
    return timeout_ms;
}

// Runs the callbacks of the read descriptors poll found ready (ids[i] is
// fds[i]'s; the entry after them is the wake-up eventfd). Returns whether
// one ran; *news becomes true when the eventfd fired.
bool run_ready_descriptors(Loop& l, std::vector<pollfd>& fds, const std::vector<SourceId>& ids, int wake_fd,
                           bool* news) {
    bool handled = false;
    for (size_t i = 0; i < fds.size(); i++) {
        if (fds[i].revents == 0) {
            continue;
        }
        if (i == ids.size()) {
            uint64_t v;
            ssize_t r = ::read(wake_fd, &v, sizeof v);
            (void)r;
            *news = true;
            continue;
        }
        // An earlier callback may have removed it, or put another in
        // its place on the same fd.
        ReadDescriptor* found = l.descriptors.find(ids[i]);
        if (found == nullptr) {
            continue;
        }
        ReadDescriptor d = *found;
        d.cb(d.fd, d.ctx);
        handled = true;
    }
    return handled;
}

// One wait for descriptors and timers, and what they make ready. Returns
// true when a read descriptor's callback or a timer ran.
bool wait_and_run(double until) {
    Loop& l = loop();
    bool look_for_news = make_wake_fd(l);
    int wake_fd = l.wake_fd.load(std::memory_order_relaxed);
    int timeout_ms = turn_timeout_ms(l, until, look_for_news, wake_fd);

    // News seen without waiting needs no poll for it: the descriptors are
    // looked at again once kNewsWithoutPoll has passed since the last poll,
    // so that small files one after another cost no system call here while
    // a ready descriptor still waits that long at most.
    double now = monotonic_now();
    if (timeout_ms == 0 && l.news.load(std::memory_order_relaxed) && now - l.last_poll < kNewsWithoutPoll) {
        l.news.store(false);
        run_wake_hook(l);
        return fire_timers(now);
    }
    l.last_poll = now;

    std::vector<pollfd> fds;
    std::vector<SourceId> ids;
    l.descriptors.for_each([&](SourceId id, const ReadDescriptor& d) {
        fds.push_back({d.fd, POLLIN, 0});
        ids.push_back(id);
    });
    if (wake_fd >= 0) {
        fds.push_back({wake_fd, POLLIN, 0});
    }

    if (l.before_waiting != nullptr) {
        l.before_waiting(l.before_waiting_ctx, timeout_ms != 0);
    }
    // Seen by loop_post_news before it looks whether to write the eventfd;
    // news posted before this store is seen here instead (both sequentially
    // consistent, so one of the two sides sees the other).
    l.sleeping.store(true);
    if (l.news.load()) {
        timeout_ms = 0;
    }
    int n = poll(fds.data(), fds.size(), timeout_ms);
    l.sleeping.store(false, std::memory_order_relaxed);
    bool news = l.news.exchange(false) || wake_fd < 0 || look_for_news;
    bool handled = n > 0 && run_ready_descriptors(l, fds, ids, wake_fd, &news);
    if (news) {
        run_wake_hook(l);
    }
    if (fire_timers(monotonic_now())) {
        handled = true;
    }
    return handled;
}

bool anything_registered() {
    Loop& l = loop();
    return l.scheduled_streams > 0 || !l.descriptors.empty() || !l.queue.empty() || l.awaiting != nullptr;
}

}  // namespace

int poll_wait_ms(double wait_seconds) {
    constexpr double kDayMs = 24 * 60 * 60 * 1000.0;
    double ms = std::ceil(wait_seconds * 1000.0);
    return ms <= 0 ? 0 : ms > kDayMs ? static_cast<int>(kDayMs) : static_cast<int>(ms);
}

void loop_timer_arm(LoopTimer* t, double deadline) {
    if (!t->armed()) {
        t->source = loop().timers.add(t);
    }
    t->deadline = deadline;
}

void loop_timer_cancel(LoopTimer* t) {
    loop().timers.remove(t->source);
    t->source = SourceId{};
}

void loop_set_wake_hook(void (*fn)(void*), void* ctx) {
    loop().wake_hook = fn;
    loop().wake_ctx = ctx;
}

void loop_post_news() {
    Loop& l = loop();
    l.news.store(true);
    if (l.sleeping.load()) {
        CFRunLoopWakeUp(nullptr);
    }
}

void loop_expect_news(double until) {
    Loop& l = loop();
    l.news_expected_until = std::max(l.news_expected_until, until);
}


}  // namespace cf

using namespace cf;

extern "C" {

CFRunLoopRef CFRunLoopGetCurrent(void) EXPORT_MAIN_THREAD {
    return &loop().object;
} EXPORT_END(CFRunLoopGetCurrent, nullptr)

SInt32 CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) EXPORT_MAIN_THREAD {
    Loop& l = loop();
    if (!(seconds > 0)) {
        seconds = 0;
    }
    double until = monotonic_now() + std::min(seconds, 1e9);
    for (;;) {
        if (l.stop_requested.exchange(false)) {
            return kCFRunLoopRunStopped;
        }
        take_in_awaiting(l);
        if (!l.queue.empty() && l.dispatched_in_a_row < kDispatchBudget) {
            l.dispatched_in_a_row++;
            if (dispatch_entry() && returnAfterSourceHandled) {
                return kCFRunLoopRunHandledSource;
            }
            continue;
        }
        l.dispatched_in_a_row = 0;
        if (!anything_registered()) {
            return kCFRunLoopRunFinished;
        }
        bool handled = wait_and_run(until);
        if (handled && returnAfterSourceHandled) {
            return kCFRunLoopRunHandledSource;
        }
        if (monotonic_now() >= until) {
            return kCFRunLoopRunTimedOut;
        }
    }
} EXPORT_END(CFRunLoopRunInMode, kCFRunLoopRunTimedOut)

void CFRunLoopStop(CFRunLoopRef) EXPORT_ANY_THREAD {
    loop().stop_requested = true;
    CFRunLoopWakeUp(nullptr);
} EXPORT_END(CFRunLoopStop)

void CFRunLoopWakeUp(CFRunLoopRef) EXPORT_ANY_THREAD {
    // Without the eventfd the loop wakes by itself soon (kWakeRetryMs).
    int fd = loop().wake_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(fd, &one, sizeof one);
        (void)r;
    }
} EXPORT_END(CFRunLoopWakeUp)

void CFRunLoopSetBeforeWaitingFunction(CFRunLoopRef, void (*fn)(void* ctx, Boolean mayWait), void* ctx)
    EXPORT_MAIN_THREAD {
    loop().before_waiting = fn;
    loop().before_waiting_ctx = ctx;
} EXPORT_END(CFRunLoopSetBeforeWaitingFunction)

void CFRunLoopPerformFunction(CFRunLoopRef, void (*fn)(void* ctx), void* ctx) EXPORT_MAIN_THREAD {
    if (fn == nullptr) {
        return;
    }
    loop().queue.push_back(QueueEntry{SourceId{}, fn, ctx});
} EXPORT_END(CFRunLoopPerformFunction)

void CFRunLoopAddReadDescriptor(CFRunLoopRef, int fd, void (*cb)(int fd, void* ctx), void* ctx) EXPORT_MAIN_THREAD {
    if (fd < 0 || cb == nullptr) {
        return;
    }
    Loop& l = loop();
    SourceId id = l.descriptors.add(ReadDescriptor{fd, cb, ctx});
    auto it = l.descriptor_of_fd.find(fd);
    if (it != l.descriptor_of_fd.end()) {
        // The old id goes stale: readiness polled for it this turn is not
        // delivered to the new callback.
        l.descriptors.remove(it->second);
        it->second = id;
        return;
    }
    try {
        l.descriptor_of_fd.emplace(fd, id);
    } catch (...) {
        l.descriptors.remove(id);
        throw;
    }
} EXPORT_END(CFRunLoopAddReadDescriptor)

void CFRunLoopRemoveReadDescriptor(CFRunLoopRef, int fd) EXPORT_MAIN_THREAD {
    Loop& l = loop();
    auto it = l.descriptor_of_fd.find(fd);
    if (it != l.descriptor_of_fd.end()) {
        l.descriptors.remove(it->second);
        l.descriptor_of_fd.erase(it);
    }
} EXPORT_END(CFRunLoopRemoveReadDescriptor)

}  // extern "C"
