// Inside the stream framework: a bounded FIFO of bytes, the buffer between
// curl and a stream's consumer (or producer, for uploads). It may start
// smaller than its bound and grows (doubling) only when bytes do not fit,
// that is while its reader falls behind; rings that share a budget grow past
// their first block only while the budget lasts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>

namespace cf {

// What a set of rings, on any threads, may hold beyond their first blocks
// together. Many readers that fall behind at once then cost their first
// blocks plus the limit, not each its bound: the ones that find the budget
// spent wait (their transfers pause) until they have drained.
class RingBudget {
public:
    explicit RingBudget(size_t limit) : limit_(limit) {}
    RingBudget(const RingBudget&) = delete;
    RingBudget& operator=(const RingBudget&) = delete;

    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t available() const {
        size_t u = used();
        return u >= limit_ ? 0 : limit_ - u;
    }
    // Takes n bytes if they are left; `always` takes them in any case.
    bool take(size_t n, bool always) {
        size_t u = used_.load(std::memory_order_relaxed);
        do {
            if (!always && n > (u >= limit_ ? 0 : limit_ - u)) {
                return false;
            }
        } while (!used_.compare_exchange_weak(u, u + n, std::memory_order_relaxed));
        return true;
    }
    void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

class ByteRing {
public:
    explicit ByteRing(size_t capacity) : cap_(capacity), first_(capacity), max_(capacity) {}
    // A ring whose growth past `first` is charged to budget (if any), which
    // must outlive it.
    ByteRing(size_t first, size_t bound, RingBudget* budget = nullptr)
        : cap_(std::min(first, bound)), first_(cap_), max_(bound), budget_(budget) {}
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;
    ~ByteRing() {
        if (budget_ != nullptr) {
            budget_->give(cap_ - first_);
        }
    }

    // Makes the first block smaller, before the first push. Such a ring
    // (one of very many transfers at once) also gives its storage back
    // whenever its reader drains it, and takes it again at the next push:
    // of many rings, only those holding bytes then hold memory.
    void start_small(size_t first) {
        if (!buf_ && first < first_) {
            cap_ = first_ = first;
            free_when_drained_ = true;
        }
    }

    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    bool holds_storage() const { return buf_ != nullptr; }
    // Room left within the bound, growth included as far as the budget
    // allows it now: the storage grows by doubling, so only the sizes that
    // doubling reaches within the budget count (an empty ring takes
    // anything within its bound).
    size_t free() const {
        if (budget_ == nullptr || size_ == 0) {
            return max_ - size_;
        }
        size_t available = budget_->available();
        size_t cap = cap_;
        while (cap < max_) {
            size_t next = std::min(cap * 2, max_);
            if (next - cap_ > available) {
                break;
            }
            cap = next;
        }
        return cap - size_;
    }
    bool empty() const { return size_ == 0; }

    // Copies all n bytes in, growing the storage if needed; false (nothing
    // copied) when they do not fit within the bound, or when the growth
    // they need is not left in the budget. An empty ring takes anything
    // within its bound, so a reader that drains it always lets the bytes
    // in. The storage is allocated at the first push.
    bool push(const void* data, size_t n) {
        if (n > max_ - size_) {
            return false;
        }
        if (n > cap_ - size_ && !grow(size_ + n)) {
            return false;
        }
        if (!buf_) {
            buf_.reset(new unsigned char[cap_]);
        }
        const auto* src = static_cast<const unsigned char*>(data);
        size_t tail = (head_ + size_) % cap_;
        size_t first = std::min(n, cap_ - tail);
        memcpy(buf_.get() + tail, src, first);
        memcpy(buf_.get(), src + first, n - first);
        size_ += n;
        return true;
    }

    // Moves up to n bytes out; returns how many.
    size_t pop(void* out, size_t n) {
        n = take_out(out, n);
        if (size_ == 0 && free_when_drained_) {
            buf_.reset();
        }
        return n;
    }

private:
    size_t take_out(void* out, size_t n) {
        n = std::min(n, size_);
        auto* dst = static_cast<unsigned char*>(out);
        size_t first = std::min(n, cap_ - head_);
        if (n > 0) {
            memcpy(dst, buf_.get() + head_, first);
            memcpy(dst + first, buf_.get(), n - first);
        }
        head_ = (head_ + n) % cap_;
        size_ -= n;
        if (size_ == 0) {
            head_ = 0;
        }
        return n;
    }

    // Re-lays the bytes from the start of a larger block; false when the
    // budget refuses the growth.
    bool grow(size_t needed) {
        size_t cap = cap_;
        while (cap < needed) {
            cap = std::min(cap * 2, max_);
        }
        // Allocated before the budget is charged: a failed allocation
        // (bad_alloc, for the caller) leaves the ring and the budget as
        // they were.
        std::unique_ptr<unsigned char[]> bigger;
        if (buf_) {
            bigger.reset(new unsigned char[cap]);
        }
        if (budget_ != nullptr && !budget_->take(cap - cap_, size_ == 0)) {
            return false;
        }
        if (buf_) {
            size_t n = size_;
            take_out(bigger.get(), n);
            size_ = n;
            buf_ = std::move(bigger);
        }
        head_ = 0;
        cap_ = cap;
        return true;
    }

    size_t cap_;
    size_t first_;
    const size_t max_;
    RingBudget* const budget_ = nullptr;
    size_t head_ = 0;
    size_t size_ = 0;
    bool free_when_drained_ = false;
    std::unique_ptr<unsigned char[]> buf_;
};

}  // namespace cf
