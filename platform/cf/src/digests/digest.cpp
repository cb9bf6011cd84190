// CFDigest: a running message digest of a resource's bytes, which the
// streams of one download add to in the order of the resource, whichever
// thread their data arrives on. The hashing itself runs on a thread of the
// digest's own, which hashes in place from a ring of bytes allocated once:
// on the engine thread it would come on top of receiving (a 1 GiB download
// with sha256 took 1.46 times as long), here it runs beside it. Network
// streams add their data as the consumer reads it, so the engine thread
// does not copy it a second time.
#include <openssl/evp.h>

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "digests/data_check.h"
#include "objects/object.h"
#include "export_boundary.h"

struct __CFDigest {
    CFObjectHeader header;
    std::mutex mu;
    CFDigestAlgorithm algorithm = 0;
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;  // the hasher's while it runs, else under mu
    int64_t length = 0;    // bytes covered (queued ones included)
    bool gap = false;      // data went missing: no value any more
    uint64_t ticket = 0;   // the latest claim
    // The hasher's queue, under mu: a ring of bytes allocated once, from
    // which it hashes in place. head: the next byte to hash; queued: the
    // bytes waiting from there on; busy: it hashes the first `taking` of
    // them outside the lock. Each side wakes the other only when that one
    // waits, so that a chunk costs no system call while both keep up.
    std::unique_ptr<unsigned char[]> ring;
    size_t head = 0;
    size_t queued = 0;
    size_t taking = 0;
    bool busy = false;
    bool stopping = false;
    bool hasher_waits = false;
    int others_wait = 0;  // writers waiting for room, and callers for the end
    std::condition_variable hasher_cv;
    std::condition_variable others_cv;
    std::thread hasher;
};

namespace {

// The queue's room: what may wait for the hasher before a writer waits.
constexpr size_t kQueueMax = 4 * 1024 * 1024;
// The most the hasher takes at once, so that room comes free steadily.
constexpr size_t kTakeMax = 256 * 1024;
// What wakes a waiting hasher: a few chunks' worth, not every chunk (a
// wake-up per chunk cost the engine thread more than the copy), or anyone
// who waits for the end.
constexpr size_t kWakeAt = 512 * 1024;

// Under mu: whether the hasher has work worth waking for.
bool hasher_due(CFDigestRef d) {
    return d->stopping || d->queued >= kWakeAt || (d->queued > 0 && d->others_wait > 0);
}

void hash_loop(CFDigestRef d) {
    std::unique_lock<std::mutex> lock(d->mu);
    for (;;) {
        // Once awake it hashes all there is; caught up, it sleeps until
        // there is enough again.
        if (d->queued == 0 && !d->stopping) {
            d->hasher_waits = true;
            d->hasher_cv.wait(lock, [d] { return hasher_due(d); });
            d->hasher_waits = false;
        }
        if (d->queued == 0) {
            return;  // stopping, and nothing left
        }
        size_t n = std::min({d->queued, kQueueMax - d->head, kTakeMax});
        const unsigned char* from = d->ring.get() + d->head;
        d->busy = true;
        lock.unlock();
        EVP_DigestUpdate(d->ctx, from, n);
        lock.lock();
        d->busy = false;
        d->head = (d->head + n) % kQueueMax;
        d->queued -= n;
        if (d->others_wait > 0) {
            d->others_cv.notify_all();
        }
    }
}

// Under mu (held by lock): waits for what the condition says, counted as
// a waiter the hasher wakes.
template <class Until>
void wait_for_hasher(CFDigestRef d, std::unique_lock<std::mutex>& lock, Until until) {
    d->others_wait++;
    if (d->hasher_waits && hasher_due(d)) {
        d->hasher_cv.notify_one();
    }
    d->others_cv.wait(lock, until);
    d->others_wait--;
}

// Under mu: waits until the hasher has taken in everything.
void drain(CFDigestRef d, std::unique_lock<std::mutex>& lock) {
    wait_for_hasher(d, lock, [d] { return d->queued == 0 && !d->busy; });
}

// Under mu: copies bytes into the hasher's ring, started on the first,
// waiting while it is full. False without memory or a thread (the digest
// then has a gap: it can no longer tell the truth).
bool enqueue(CFDigestRef d, std::unique_lock<std::mutex>& lock, const void* data, size_t length) {
    if (length == 0) {
        return true;
    }
    try {
        if (!d->ring) {
            d->ring.reset(new unsigned char[kQueueMax]);
        }
        if (!d->hasher.joinable()) {
            d->hasher = std::thread(hash_loop, d);
        }
    } catch (const std::exception&) {
        d->gap = true;
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        if (d->queued == kQueueMax) {
            wait_for_hasher(d, lock, [d] { return d->queued < kQueueMax; });
        }
        size_t tail = (d->head + d->queued) % kQueueMax;
        size_t n = std::min(length, kQueueMax - d->queued);
        size_t first = std::min(n, kQueueMax - tail);
        memcpy(d->ring.get() + tail, p, first);
        memcpy(d->ring.get(), p + first, n - first);
        d->queued += n;
        p += n;
        length -= n;
        if (d->hasher_waits && hasher_due(d)) {
            d->hasher_cv.notify_one();
        }
    }
    return true;
}

}  // namespace

const EVP_MD* cf::digest_md(CFDigestAlgorithm a) {
    switch (a) {
    case kCFDigestMD5:
        return EVP_md5();
    case kCFDigestSHA1:
        return EVP_sha1();
    case kCFDigestSHA256:
        return EVP_sha256();
    case kCFDigestSHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

namespace {

void digest_finalize(CFObjectHeader* h) {
    auto* d = reinterpret_cast<__CFDigest*>(h);
    if (d->hasher.joinable()) {
        {
            std::lock_guard<std::mutex> lock(d->mu);
            d->stopping = true;
            d->hasher_cv.notify_one();
        }
        d->hasher.join();
    }
    EVP_MD_CTX_free(d->ctx);
    delete d;
}

// Under mu.
void restart(CFDigestRef d, std::unique_lock<std::mutex>& lock) {
    drain(d, lock);
    EVP_DigestInit_ex(d->ctx, d->md, nullptr);
    d->length = 0;
    d->gap = false;
}

}  // namespace

namespace cf {

uint64_t digest_claim(CFDigestRef d) {
    std::lock_guard<std::mutex> lock(d->mu);
    return ++d->ticket;
}

void digest_start(CFDigestRef d, uint64_t ticket, int64_t start) {
    std::unique_lock<std::mutex> lock(d->mu);
    if (ticket != d->ticket) {
        return;
    }
    if (start == 0) {
        restart(d, lock);
    } else if (start > d->length) {
        d->gap = true;
    }
}

void digest_add(CFDigestRef d, uint64_t ticket, int64_t at, const void* data, size_t length) {
    std::unique_lock<std::mutex> lock(d->mu);
    if (ticket != d->ticket || d->gap) {
        return;
    }
    int64_t end = at + static_cast<int64_t>(length);
    if (at > d->length) {
        d->gap = true;
        return;
    }
    if (end <= d->length) {
        return;
    }
    size_t skip = static_cast<size_t>(d->length - at);
    if (enqueue(d, lock, static_cast<const unsigned char*>(data) + skip, length - skip)) {
        d->length = end;
    }
}

std::string digest_hex(const unsigned char* value, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; i++) {
        out += kHex[value[i] >> 4];
        out += kHex[value[i] & 15];
    }
    return out;
}

}  // namespace cf

extern "C" {

CFTypeID CFDigestGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDDigest;
} EXPORT_END(CFDigestGetTypeID, 0)

CFIndex CFDigestGetSize(CFDigestAlgorithm algorithm) EXPORT_ANY_THREAD {
    const EVP_MD* md = cf::digest_md(algorithm);
    return md != nullptr ? EVP_MD_get_size(md) : 0;
} EXPORT_END(CFDigestGetSize, 0)

CFDigestRef CFDigestCreate(CFAllocatorRef, CFDigestAlgorithm algorithm) EXPORT_ANY_THREAD {
    const EVP_MD* md = cf::digest_md(algorithm);
    if (md == nullptr) {
        return nullptr;
    }
    auto* d = new (std::nothrow) __CFDigest;
    if (d == nullptr) {
        return nullptr;
    }
    d->ctx = EVP_MD_CTX_new();
    if (d->ctx == nullptr || EVP_DigestInit_ex(d->ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(d->ctx);
        delete d;
        return nullptr;
    }
    CFObjectInit(&d->header, kCFTypeIDDigest, digest_finalize);
    d->algorithm = algorithm;
    d->md = md;
    return d;
} EXPORT_END(CFDigestCreate, nullptr)

CFDigestAlgorithm CFDigestGetAlgorithm(CFDigestRef d) EXPORT_ANY_THREAD {
    return d != nullptr ? d->algorithm : 0;
} EXPORT_END(CFDigestGetAlgorithm, 0)

void CFDigestUpdate(CFDigestRef d, const UInt8* bytes, CFIndex length) EXPORT_ANY_THREAD {
    if (d == nullptr || length <= 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(d->mu);
    if (enqueue(d, lock, bytes, static_cast<size_t>(length))) {
        d->length += length;
    }
} EXPORT_END(CFDigestUpdate)

void CFDigestReset(CFDigestRef d) EXPORT_ANY_THREAD {
    if (d == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(d->mu);
    restart(d, lock);
} EXPORT_END(CFDigestReset)

SInt64 CFDigestGetLength(CFDigestRef d) EXPORT_ANY_THREAD {
    if (d == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(d->mu);
    return d->length;
} EXPORT_END(CFDigestGetLength, 0)

Boolean CFDigestGetValue(CFDigestRef d, UInt8* value) EXPORT_ANY_THREAD {
    if (d == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> lock(d->mu);
    drain(d, lock);
    if (d->gap) {
        return false;
    }
    // A copy is finished, so that the digest can go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int size = 0;
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, d->ctx) == 1 && EVP_DigestFinal_ex(copy, value, &size) == 1;
    EVP_MD_CTX_free(copy);
    return ok;
} EXPORT_END(CFDigestGetValue, false)

}  // extern "C"
