// The framework's monotonic clock and its test offset.
#include "runloop/clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace cf {

namespace {

constexpr int kMaxWakers = 16;

struct Clock {
    std::atomic<double> offset{0};  // seconds added by clock_jump
    std::mutex mu;                  // guards the wakers
    void (*wake[kMaxWakers])(void*) = {};
    void* ctx[kMaxWakers] = {};
    int wakers = 0;
};

Clock& clock() {
    static Clock* c = new Clock;  // wakers may run while the process exits
    return *c;
}

}  // namespace

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9 + clock().offset.load(std::memory_order_relaxed);
}

void clock_add_waker(void (*wake)(void*), void* ctx) {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.wakers < kMaxWakers) {
        c.wake[c.wakers] = wake;
        c.ctx[c.wakers] = ctx;
        c.wakers++;
    }
}

void clock_jump(double seconds) {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mu);
    double was = c.offset.load(std::memory_order_relaxed);
    c.offset.store(was + seconds, std::memory_order_relaxed);
    for (int i = 0; i < c.wakers; i++) {
        c.wake[i](c.ctx[i]);
    }
}

}  // namespace cf
