// One-shot run-loop timers for callers of the framework, on the loop's own
// deadlines. A timer is counted as scheduled while it waits, so that the
// run loop keeps waiting for it.
#include <cstdlib>
#include <new>

#include "objects/object.h"
#include "runloop/runloop.h"
#include "export_boundary.h"

struct __CFRunLoopTimer {
    CFObjectHeader header;
    cf::LoopTimer timer;
    CFAbsoluteTime fire_date;
    CFRunLoopTimerCallBack callout;
    void* info;
    bool added;
    bool valid;
};

namespace {

// Seconds on the monotonic clock at which an absolute time arrives.
double deadline_of(CFAbsoluteTime at) {
    return cf::monotonic_now() + (at - CFAbsoluteTimeGetCurrent());
}

// Takes the timer off the loop and gives up the loop's reference.
void remove_from_loop(CFRunLoopTimerRef t) {
    if (!t->added) {
        return;
    }
    t->added = false;
    cf::loop_timer_cancel(&t->timer);
    cf::loop_count_scheduled(-1);
    CFRelease(t);
}

void on_fire(void* ctx) {
    auto* t = static_cast<CFRunLoopTimerRef>(ctx);
    // The callout may invalidate and release the timer: it stays alive
    // until the callout has returned.
    CFRetain(t);
    t->valid = false;
    remove_from_loop(t);
    t->callout(t, t->info);
    CFRelease(t);
}

void timer_finalize(CFObjectHeader* h) {
    auto* t = reinterpret_cast<CFRunLoopTimerRef>(h);
    t->~__CFRunLoopTimer();
    std::free(t);
}

}  // namespace

extern "C" {

CFTypeID CFRunLoopTimerGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDRunLoopTimer;
} EXPORT_END(CFRunLoopTimerGetTypeID, 0)

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags, CFIndex, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) EXPORT_MAIN_THREAD {
    if (interval != 0 || callout == nullptr) {
        return nullptr;
    }
    void* mem = std::malloc(sizeof(__CFRunLoopTimer));
    if (mem == nullptr) {
        return nullptr;
    }
    auto* t = new (mem) __CFRunLoopTimer();
    CFObjectInit(&t->header, kCFTypeIDRunLoopTimer, timer_finalize);
    t->timer.fire = on_fire;
    t->timer.ctx = t;
    t->fire_date = fireDate;
    t->callout = callout;
    t->info = context != nullptr ? context->info : nullptr;
    t->added = false;
    t->valid = true;
    return t;
} EXPORT_END(CFRunLoopTimerCreate, nullptr)

void CFRunLoopAddTimer(CFRunLoopRef, CFRunLoopTimerRef t, CFRunLoopMode) EXPORT_MAIN_THREAD {
    if (t == nullptr || !t->valid || t->added) {
        return;
    }
    CFRetain(t);
    t->added = true;
    cf::loop_count_scheduled(1);
    cf::loop_timer_arm(&t->timer, deadline_of(t->fire_date));
} EXPORT_END(CFRunLoopAddTimer)

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef t) EXPORT_MAIN_THREAD {
    if (t == nullptr) {
        return;
    }
    t->valid = false;
    remove_from_loop(t);
} EXPORT_END(CFRunLoopTimerInvalidate)

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef t) EXPORT_MAIN_THREAD {
    return t != nullptr && t->valid;
} EXPORT_END(CFRunLoopTimerIsValid, false)

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef t, CFAbsoluteTime fireDate) EXPORT_MAIN_THREAD {
    if (t == nullptr || !t->valid) {
        return;
    }
    t->fire_date = fireDate;
    if (t->added) {
        cf::loop_timer_arm(&t->timer, deadline_of(fireDate));
    }
} EXPORT_END(CFRunLoopTimerSetNextFireDate)

}  // extern "C"
