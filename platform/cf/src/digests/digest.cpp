// CFDigest: a running message digest of a resource's bytes, which the
// streams of one download add to in the order of the resource, whichever
// thread their data arrives on. The hashing itself runs on a thread of the
// digest's own, which hashes in place from a ring of bytes allocated once:
// on the engine thread it would come on top of receiving (a 1 GiB download
// with sha256 took 1.46 times as long), here it runs beside it. Network
// streams add their data as the consumer reads it, so the engine thread
// does not copy it a second time. Bytes already in a file (the part of a
// download kept from an earlier run) the hasher reads itself, by
// descriptor, before any queued data: the thread that asks, the host's main
// thread, never waits for a large file to be read.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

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
    // Bytes of a file that come before everything in the ring: the hasher
    // reads them from file_fd (its own copy of the descriptor) at file_at,
    // file_left of them, into file_buf. file_cancel: a restart drops them.
    // file_error: what ended the read early (-1: the file was shorter).
    int file_fd = -1;
    int64_t file_at = 0;
    int64_t file_left = 0;
    bool file_cancel = false;
    int file_error = 0;
    std::unique_ptr<unsigned char[]> file_buf;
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
    return d->stopping || d->file_fd >= 0 || d->queued >= kWakeAt || (d->queued > 0 && d->others_wait > 0);
}

// Under mu: the file's bytes are done with (read, failed or dropped).
void close_file(CFDigestRef d) {
    close(d->file_fd);
    d->file_fd = -1;
    d->file_left = 0;
    d->file_cancel = false;
}

// Under mu (held by lock): reads and hashes the next piece of the file, with
// the lock released meanwhile; a failed or short read leaves a gap.
void hash_file_piece(CFDigestRef d, std::unique_lock<std::mutex>& lock) {
    if (d->stopping || d->file_cancel) {
        close_file(d);
        return;
    }
    int fd = d->file_fd;
    int64_t at = d->file_at;
    size_t n = static_cast<size_t>(std::min<int64_t>(d->file_left, static_cast<int64_t>(kTakeMax)));
    d->busy = true;
    lock.unlock();
    ssize_t got;
    do {
        got = pread(fd, d->file_buf.get(), n, at);
    } while (got < 0 && errno == EINTR);
    int err = got < 0 ? errno : -1;
    if (got > 0) {
        EVP_DigestUpdate(d->ctx, d->file_buf.get(), static_cast<size_t>(got));
    }
    lock.lock();
    d->busy = false;
    if (got <= 0) {
        d->gap = true;
        d->file_error = err;
        close_file(d);
    } else {
        d->file_at += got;
        d->file_left -= got;
        if (d->file_left == 0) {
            close_file(d);
        }
    }
}

void hash_loop(CFDigestRef d) {
    std::unique_lock<std::mutex> lock(d->mu);
    for (;;) {
        // Once awake it hashes all there is; caught up, it sleeps until
        // there is enough again.
        if (d->queued == 0 && d->file_fd < 0 && !d->stopping) {
            d->hasher_waits = true;
            d->hasher_cv.wait(lock, [d] { return hasher_due(d); });
            d->hasher_waits = false;
        }
        if (d->file_fd >= 0) {
            hash_file_piece(d, lock);
            if (d->others_wait > 0) {
                d->others_cv.notify_all();
            }
            continue;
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
    wait_for_hasher(d, lock, [d] { return d->queued == 0 && d->file_fd < 0 && !d->busy; });
}

// Under mu: the ring and the hasher, made on first use. False without
// memory or a thread (the digest then has a gap: it can no longer tell
// the truth).
bool start_hasher(CFDigestRef d) {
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
    return true;
}

// Under mu: copies bytes into the hasher's ring, started on the first,
// waiting while it is full.
bool enqueue(CFDigestRef d, std::unique_lock<std::mutex>& lock, const void* data, size_t length) {
    if (length == 0) {
        return true;
    }
    if (!start_hasher(d)) {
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
    // A file's read stops at its next piece.
    if (d->hasher.joinable()) {
        {
            std::lock_guard<std::mutex> lock(d->mu);
            d->stopping = true;
            d->hasher_cv.notify_one();
        }
        d->hasher.join();
    }
    if (d->file_fd >= 0) {
        close(d->file_fd);
    }
    EVP_MD_CTX_free(d->ctx);
    delete d;
}

// Under mu. A file still being read is dropped, not read to its end.
void restart(CFDigestRef d, std::unique_lock<std::mutex>& lock) {
    if (d->file_fd >= 0) {
        d->file_cancel = true;
    }
    drain(d, lock);
    EVP_DigestInit_ex(d->ctx, d->md, nullptr);
    d->length = 0;
    d->gap = false;
    d->file_error = 0;
}

}  // namespace

namespace cf {

// A field of the digest, read under its lock; 0 for no digest.
template <class T>
T read_locked(CFDigestRef d, T __CFDigest::*field) {
    if (d == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(d->mu);
    return d->*field;
}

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

bool digest_reading_file(CFDigestRef d) {
    return d != nullptr && read_locked(d, &__CFDigest::file_fd) >= 0;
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

Boolean CFDigestUpdateFromFile(CFDigestRef d, int fd, SInt64 offset, SInt64 length) EXPORT_ANY_THREAD {
    if (d == nullptr || fd < 0 || offset < 0 || length < 0) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    std::unique_lock<std::mutex> lock(d->mu);
    // The file's bytes go before the ring's: earlier ones are hashed first.
    drain(d, lock);
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return false;
    }
    try {
        if (!d->file_buf) {
            d->file_buf.reset(new unsigned char[kTakeMax]);
        }
    } catch (const std::exception&) {
        close(own);
        return false;
    }
    if (!start_hasher(d)) {
        close(own);
        return false;
    }
    d->file_fd = own;
    d->file_at = offset;
    d->file_left = length;
    d->file_cancel = false;
    d->length += length;
    if (d->hasher_waits) {
        d->hasher_cv.notify_one();
    }
    return true;
} EXPORT_END(CFDigestUpdateFromFile, false)

Boolean CFDigestIsReadingFile(CFDigestRef d) EXPORT_ANY_THREAD {
    return d != nullptr && cf::digest_reading_file(d);
} EXPORT_END(CFDigestIsReadingFile, false)

int CFDigestGetFileError(CFDigestRef d) EXPORT_ANY_THREAD {
    return cf::read_locked(d, &__CFDigest::file_error);
} EXPORT_END(CFDigestGetFileError, 0)

void CFDigestReset(CFDigestRef d) EXPORT_ANY_THREAD {
    if (d == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(d->mu);
    restart(d, lock);
} EXPORT_END(CFDigestReset)

SInt64 CFDigestGetLength(CFDigestRef d) EXPORT_ANY_THREAD {
    return cf::read_locked(d, &__CFDigest::length);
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
