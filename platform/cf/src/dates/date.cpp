// Dates: a point in time as seconds since 2001-01-01 00:00:00 UTC.
#include <stdlib.h>
#include <time.h>

#include "objects/core.h"
#include "export_boundary.h"

// Keeps a time as a plain double behind an object header; malloc makes it and date_finalize frees
// it, so the struct must stay free of members that need a constructor or destructor.
struct __CFDate {
    CFObjectHeader header;
    CFAbsoluteTime at;
};

static void date_finalize(CFObjectHeader* h) { free(h); }

CFTypeID CFDateGetTypeID(void) EXPORT_ANY_THREAD { return kCFTypeIDDate; } EXPORT_END(CFDateGetTypeID, 0)

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) EXPORT_ANY_THREAD {
    auto* d = static_cast<__CFDate*>(malloc(sizeof(__CFDate)));
    if (!d) return nullptr;
    CFObjectInit(&d->header, kCFTypeIDDate, date_finalize);
    d->at = at;
    return d;
} EXPORT_END(CFDateCreate, nullptr)

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef d) EXPORT_ANY_THREAD {
    return d ? d->at : 0;
} EXPORT_END(CFDateGetAbsoluteTime, 0)

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) EXPORT_ANY_THREAD {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The clock counts from 1970: 978307201 s and 500000000 ns give 1.5, and a clock set before
    // 2001 gives a negative time.
    return static_cast<double>(now.tv_sec - kCFAbsoluteTimeIntervalSince1970) + now.tv_nsec / 1e9;
} EXPORT_END(CFAbsoluteTimeGetCurrent, 0)

bool CFDateEqualValue(CFTypeRef a, CFTypeRef b) {
    // Exact comparison without tolerance; both must be non-null dates.
    return static_cast<CFDateRef>(a)->at == static_cast<CFDateRef>(b)->at;
}
