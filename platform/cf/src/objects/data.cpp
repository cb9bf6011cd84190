// Data objects: an immutable copy of some bytes, kept in one block after
// the header. Immutable, so any thread may read one it holds.
#include <stdlib.h>
#include <string.h>

#include "objects/core.h"
#include "export_boundary.h"

// Copies the caller's bytes into a single allocation that also holds the header, so one free
// releases everything. The accessors check the object's type first and answer 0 or null for a null
// pointer or another kind of object.
struct __CFData {
    CFObjectHeader header;
    CFIndex length;
    UInt8 bytes[1];
};

static void data_finalize(CFObjectHeader* h) { free(h); }

static bool is_data(CFDataRef d) { return d != nullptr && d->header.type == kCFTypeIDData; }

extern "C" {

CFTypeID CFDataGetTypeID(void) EXPORT_ANY_THREAD { return kCFTypeIDData; } EXPORT_END(CFDataGetTypeID, 0)

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) EXPORT_ANY_THREAD {
    if (length < 0 || (length > 0 && bytes == nullptr)) {
        return nullptr;
    }
    // The size counts from where the bytes begin, plus one for the closing zero: 5 bytes need that
    // offset plus 6.
    auto* d = static_cast<__CFData*>(malloc(offsetof(__CFData, bytes) + static_cast<size_t>(length) + 1));
    if (d == nullptr) {
        return nullptr;
    }
    CFObjectInit(&d->header, kCFTypeIDData, data_finalize);
    d->length = length;
    if (length > 0) {
        memcpy(d->bytes, bytes, static_cast<size_t>(length));
    }
    // This zero is not part of the length; empty data still has a non-null byte pointer.
    d->bytes[length] = 0;
    return d;
} EXPORT_END(CFDataCreate, nullptr)

CFIndex CFDataGetLength(CFDataRef d) EXPORT_ANY_THREAD {
    return is_data(d) ? d->length : 0;
} EXPORT_END(CFDataGetLength, 0)

const UInt8* CFDataGetBytePtr(CFDataRef d) EXPORT_ANY_THREAD {
    return is_data(d) ? d->bytes : nullptr;
} EXPORT_END(CFDataGetBytePtr, nullptr)

}  // extern "C"
