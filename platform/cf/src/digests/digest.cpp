// CFDigest: a running message digest of a resource's bytes, which the
// streams of one download add to in the order of the resource, whichever
// thread their data arrives on.
#include <openssl/evp.h>

#include <mutex>
#include <new>

#include "digests/data_check.h"
#include "objects/object.h"

struct __CFDigest {
    CFObjectHeader header;
    std::mutex mu;
    CFDigestAlgorithm algorithm = 0;
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    int64_t length = 0;    // bytes covered
    bool gap = false;      // data went missing: no value any more
    uint64_t ticket = 0;   // the latest claim
};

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
    EVP_MD_CTX_free(d->ctx);
    delete d;
}

// Under mu.
void restart(CFDigestRef d) {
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
    std::lock_guard<std::mutex> lock(d->mu);
    if (ticket != d->ticket) {
        return;
    }
    if (start == 0) {
        restart(d);
    } else if (start > d->length) {
        d->gap = true;
    }
}

void digest_add(CFDigestRef d, uint64_t ticket, int64_t at, const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(d->mu);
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
    EVP_DigestUpdate(d->ctx, static_cast<const unsigned char*>(data) + skip, length - skip);
    d->length = end;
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

CFTypeID CFDigestGetTypeID(void) {
    return kCFTypeIDDigest;
}

CFIndex CFDigestGetSize(CFDigestAlgorithm algorithm) {
    const EVP_MD* md = cf::digest_md(algorithm);
    return md != nullptr ? EVP_MD_get_size(md) : 0;
}

CFDigestRef CFDigestCreate(CFAllocatorRef, CFDigestAlgorithm algorithm) {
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
}

CFDigestAlgorithm CFDigestGetAlgorithm(CFDigestRef d) {
    return d != nullptr ? d->algorithm : 0;
}

void CFDigestUpdate(CFDigestRef d, const UInt8* bytes, CFIndex length) {
    if (d == nullptr || length <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(d->mu);
    EVP_DigestUpdate(d->ctx, bytes, static_cast<size_t>(length));
    d->length += length;
}

void CFDigestReset(CFDigestRef d) {
    if (d == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(d->mu);
    restart(d);
}

SInt64 CFDigestGetLength(CFDigestRef d) {
    if (d == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(d->mu);
    return d->length;
}

Boolean CFDigestGetValue(CFDigestRef d, UInt8* value) {
    if (d == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(d->mu);
    if (d->gap) {
        return false;
    }
    // A copy is finished, so that the digest can go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int size = 0;
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, d->ctx) == 1 && EVP_DigestFinal_ex(copy, value, &size) == 1;
    EVP_MD_CTX_free(copy);
    return ok;
}

}  // extern "C"
