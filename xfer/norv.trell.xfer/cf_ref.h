// An owning holder for one stream-framework reference: the object made or
// copied by a Create or Copy call is released when the holder goes out of
// scope, on every path. give() hands the reference over to a record that
// keeps it (a transfer's streams and request), after which the holder owns
// nothing.
#pragma once

#include "cf.h"

template <typename T>
class cf_ref {
public:
    cf_ref() = default;
    explicit cf_ref(T ref) : ref_(ref) {}
    ~cf_ref() { reset(); }
    cf_ref(const cf_ref&) = delete;
    cf_ref& operator=(const cf_ref&) = delete;
    cf_ref(cf_ref&& other) noexcept : ref_(other.give()) {}
    cf_ref& operator=(cf_ref&& other) noexcept {
        if (this != &other) {
            reset(other.give());
        }
        return *this;
    }

    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

    // Releases what the holder owns and takes ref instead (null: nothing).
    void reset(T ref = nullptr) {
        if (ref_ != nullptr) {
            CFRelease(ref_);
        }
        ref_ = ref;
    }

    // The reference, no longer owned by the holder.
    T give() {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }

private:
    T ref_ = nullptr;
};
