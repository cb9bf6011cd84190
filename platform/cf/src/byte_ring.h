// Inside the stream framework: a bounded FIFO of bytes, the buffer between
// curl and a stream's consumer (or producer, for uploads). It may start
// smaller than its bound and grows (doubling) only when bytes do not fit,
// that is while its reader falls behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace cf {

class ByteRing {
public:
    explicit ByteRing(size_t capacity) : cap_(capacity), max_(capacity) {}
    ByteRing(size_t first, size_t bound) : cap_(std::min(first, bound)), max_(bound) {}

    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    // Room left within the bound (growth included).
    size_t free() const { return max_ - size_; }
    bool empty() const { return size_ == 0; }

    // Copies all n bytes in, growing the storage if needed; false (nothing
    // copied) when they do not fit within the bound. The storage is
    // allocated at the first push.
    bool push(const void* data, size_t n) {
        if (n > free()) {
            return false;
        }
        if (n > cap_ - size_) {
            grow(size_ + n);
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

private:
    // Re-lays the bytes from the start of a larger block.
    void grow(size_t needed) {
        size_t cap = cap_;
        while (cap < needed) {
            cap = std::min(cap * 2, max_);
        }
        if (buf_) {
            std::unique_ptr<unsigned char[]> bigger(new unsigned char[cap]);
            size_t n = size_;
            pop(bigger.get(), n);
            size_ = n;
            buf_ = std::move(bigger);
        }
        head_ = 0;
        cap_ = cap;
    }

    size_t cap_;
    size_t max_;
    size_t head_ = 0;
    size_t size_ = 0;
    std::unique_ptr<unsigned char[]> buf_;
};

}  // namespace cf
