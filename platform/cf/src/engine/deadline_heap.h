// An engine's deadlines: a binary min-heap of its transfers by the time each
// is next due (a stall, the FTP watchdog). Each transfer holds its place in
// the heap, so setting, moving and removing one cost O(log n) and never a
// scan of all transfers.
#pragma once

#include <vector>

#include "engine/curl_engine.h"

namespace cf {

class DeadlineHeap {
public:
    static constexpr size_t kNowhere = static_cast<size_t>(-1);

    // Puts t in the heap at due, or moves it there.
    void set(CurlTransfer* t, double due) {
        t->due_ = due;
        if (t->heap_at_ == kNowhere) {
            t->heap_at_ = items_.size();
            items_.push_back(t);
        }
        down(up(t->heap_at_));
    }

    void remove(CurlTransfer* t) {
        size_t at = t->heap_at_;
        if (at == kNowhere) {
            return;
        }
        t->heap_at_ = kNowhere;
        CurlTransfer* last = items_.back();
        items_.pop_back();
        if (last != t) {
            place(at, last);
            down(up(at));
        }
    }

    // Room for n transfers, so that set never allocates.
    void reserve(size_t n) { items_.reserve(n); }

    // The transfer due first, or null.
    CurlTransfer* first() const { return items_.empty() ? nullptr : items_[0]; }

private:
    void place(size_t at, CurlTransfer* t) {
        items_[at] = t;
        t->heap_at_ = at;
    }
    size_t up(size_t at) {
        CurlTransfer* t = items_[at];
        while (at > 0 && items_[(at - 1) / 2]->due_ > t->due_) {
            place(at, items_[(at - 1) / 2]);
            at = (at - 1) / 2;
        }
        place(at, t);
        return at;
    }
    void down(size_t at) {
        CurlTransfer* t = items_[at];
        for (;;) {
            size_t child = 2 * at + 1;
            if (child >= items_.size()) {
                break;
            }
            if (child + 1 < items_.size() && items_[child + 1]->due_ < items_[child]->due_) {
                child++;
            }
            if (items_[child]->due_ >= t->due_) {
                break;
            }
            place(at, items_[child]);
            at = child;
        }
        place(at, t);
    }

    std::vector<CurlTransfer*> items_;
};

}  // namespace cf
