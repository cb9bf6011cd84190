// The run loop: one per process, on the main thread.
//
// Each turn first delivers queued work (stream events and performed
// functions, one entry at a time, at most kDispatchBudget in a row), then
// waits in poll() for the host's read descriptors and the wakeup eventfd
// (which the curl engines write from their threads), with the nearest timer deadline as the timeout, and runs
// what became ready. Nothing is polled busily: with nothing queued and no
// timer armed, poll() sleeps until a descriptor is ready or the caller's time
// is up.
#include "runloop/runloop.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <vector>
#include <new>

#include "objects/object.h"
#include "streams/stream_core.h"

struct __CFRunLoop {
    CFObjectHeader header;
};

namespace cf {
namespace {

// Delivering a long run of events (a consumer that reads a full buffer in
// 32 KiB steps) must not starve the sockets, nor must the sockets starve the
// events: after this many entries the loop polls once with a zero timeout.
constexpr int kDispatchBudget = 64;

struct QueueEntry {
    Stream* stream;  // a stream with pending events, or null for a perform
    void (*fn)(void*);
    void* ctx;
};

struct ReadDescriptor {
    void (*cb)(int, void*);
    void* ctx;
    unsigned long generation;
};

struct Loop {
    __CFRunLoop object;
    int wake_fd = -1;
    std::deque<QueueEntry> queue;
    std::map<int, ReadDescriptor> descriptors;
    std::vector<LoopTimer*> timers;
    void (*wake_hook)(void*) = nullptr;
    void* wake_ctx = nullptr;
    int scheduled_streams = 0;
    int dispatched_in_a_row = 0;
    unsigned long generation = 0;
    bool stop_requested = false;

    Loop() {
        CFObjectInitConstant(&object.header, kCFTypeIDRunLoop);
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
};

Loop& loop() {
    static Loop* instance = new Loop;  // lives as long as the process
    return *instance;
}

// Runs one queued entry. Returns true when an event reached a client's
// callback or a perform ran.
bool dispatch_entry() {
    Loop& l = loop();
    QueueEntry e = l.queue.front();
    l.queue.pop_front();
    if (e.stream == nullptr) {
        e.fn(e.ctx);
        return true;
    }
    e.stream->in_queue = false;
    return e.stream->dispatch_one();
}

// Fires every timer whose deadline has passed (each disarmed first; a
// timer re-armed by its own fire waits for the next turn).
void fire_timers(double now) {
    Loop& l = loop();
    std::vector<LoopTimer*> due;
    for (LoopTimer* t : l.timers) {
        if (t->deadline <= now) {
            due.push_back(t);
        }
    }
    for (LoopTimer* t : due) {
        // An earlier fire may have cancelled or re-armed it.
        if (t->armed && t->deadline <= now) {
            loop_timer_cancel(t);
            t->fire(t->ctx);
        }
    }
}

double next_deadline(double limit) {
    double d = limit;
    for (LoopTimer* t : loop().timers) {
        d = std::min(d, t->deadline);
    }
    return d;
}

// One wait for descriptors and timers, and what they make ready. Returns
// true when a read descriptor's callback ran.
bool wait_and_run(double until) {
    Loop& l = loop();
    int timeout_ms = 0;
    if (l.queue.empty()) {
        double wait = next_deadline(until) - monotonic_now();
        if (wait > 0) {
            // Rounded up: waking a little before a deadline would spin.
            double ms = std::ceil(wait * 1000.0);
            timeout_ms = ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
        }
    }

    std::vector<pollfd> fds;
    std::vector<unsigned long> generations;
    fds.reserve(l.descriptors.size() + 1);
    for (const auto& [fd, d] : l.descriptors) {
        fds.push_back({fd, POLLIN, 0});
        generations.push_back(d.generation);
    }
    if (l.wake_fd >= 0) {
        fds.push_back({l.wake_fd, POLLIN, 0});
        generations.push_back(0);
    }

    int n = poll(fds.data(), fds.size(), timeout_ms);
    bool handled = false;
    if (n > 0) {
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents == 0) {
                continue;
            }
            int fd = fds[i].fd;
            if (fd == l.wake_fd) {
                // Read before the hook runs: a wakeup written while it runs
                // is seen at the next wait.
                uint64_t v;
                ssize_t r = ::read(l.wake_fd, &v, sizeof v);
                (void)r;
                if (l.wake_hook != nullptr) {
                    l.wake_hook(l.wake_ctx);
                }
                continue;
            }
            // Look the fd up again: an earlier callback may have removed or
            // replaced it (the generation tells).
            auto it = l.descriptors.find(fd);
            if (it == l.descriptors.end() || it->second.generation != generations[i]) {
                continue;
            }
            ReadDescriptor d = it->second;
            d.cb(fd, d.ctx);
            handled = true;
        }
    }
    fire_timers(monotonic_now());
    return handled;
}

bool anything_registered() {
    Loop& l = loop();
    return l.scheduled_streams > 0 || !l.descriptors.empty() || !l.queue.empty();
}

}  // namespace

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void loop_timer_arm(LoopTimer* t, double deadline) {
    if (!t->armed) {
        loop().timers.push_back(t);
        t->armed = true;
    }
    t->deadline = deadline;
}

void loop_timer_cancel(LoopTimer* t) {
    if (!t->armed) {
        return;
    }
    auto& timers = loop().timers;
    timers.erase(std::remove(timers.begin(), timers.end(), t), timers.end());
    t->armed = false;
}

void loop_set_wake_hook(void (*fn)(void*), void* ctx) {
    loop().wake_hook = fn;
    loop().wake_ctx = ctx;
}

void loop_enqueue_stream(Stream* s) {
    if (s->in_queue) {
        return;
    }
    s->in_queue = true;
    loop().queue.push_back(QueueEntry{s, nullptr, nullptr});
}

void loop_remove_stream(Stream* s) {
    if (!s->in_queue) {
        return;
    }
    auto& q = loop().queue;
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->stream == s) {
            q.erase(it);
            break;
        }
    }
    s->in_queue = false;
}

void loop_count_scheduled(int delta) {
    loop().scheduled_streams += delta;
}

}  // namespace cf

using namespace cf;

extern "C" {

CFRunLoopRef CFRunLoopGetCurrent(void) {
    return &loop().object;
}

SInt32 CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) try {
    Loop& l = loop();
    if (!(seconds > 0)) {
        seconds = 0;
    }
    double until = monotonic_now() + std::min(seconds, 1e9);
    for (;;) {
        if (l.stop_requested) {
            l.stop_requested = false;
            return kCFRunLoopRunStopped;
        }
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
} catch (const std::bad_alloc&) {
    return kCFRunLoopRunTimedOut;  // nothing ran: no memory to wait with
}

void CFRunLoopStop(CFRunLoopRef) {
    loop().stop_requested = true;
    CFRunLoopWakeUp(nullptr);
}

void CFRunLoopWakeUp(CFRunLoopRef) {
    uint64_t one = 1;
    ssize_t r = ::write(loop().wake_fd, &one, sizeof one);
    (void)r;
}

void CFRunLoopPerformFunction(CFRunLoopRef, void (*fn)(void* ctx), void* ctx) {
    if (fn == nullptr) {
        return;
    }
    loop().queue.push_back(QueueEntry{nullptr, fn, ctx});
}

void CFRunLoopAddReadDescriptor(CFRunLoopRef, int fd, void (*cb)(int fd, void* ctx), void* ctx) {
    if (fd < 0 || cb == nullptr) {
        return;
    }
    Loop& l = loop();
    l.descriptors[fd] = ReadDescriptor{cb, ctx, ++l.generation};
}

void CFRunLoopRemoveReadDescriptor(CFRunLoopRef, int fd) {
    loop().descriptors.erase(fd);
}

}  // extern "C"
