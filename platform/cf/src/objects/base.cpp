// Reference counting, type ids and value equality of every object kind.
#include <limits.h>

#include "objects/core.h"
#include "export_boundary.h"

static CFObjectHeader* header_of(CFTypeRef cf) {
    return const_cast<CFObjectHeader*>(static_cast<const CFObjectHeader*>(cf));
}

CFTypeRef CFRetain(CFTypeRef cf) EXPORT_ANY_THREAD {
    if (!cf) return cf;
    CFObjectHeader* h = header_of(cf);
    // Objects are shared between the main and the engine threads: every
    // access to the count is atomic.
    if (__atomic_load_n(&h->refcount, __ATOMIC_RELAXED) >= 0) __atomic_add_fetch(&h->refcount, 1, __ATOMIC_RELAXED);
    return cf;
} EXPORT_END(CFRetain, cf)

// The last release runs the kind's finalizer, which frees the object.
void CFRelease(CFTypeRef cf) EXPORT_ANY_THREAD {
    if (!cf) return;
    CFObjectHeader* h = header_of(cf);
    if (__atomic_load_n(&h->refcount, __ATOMIC_RELAXED) < 0) return;
    if (__atomic_sub_fetch(&h->refcount, 1, __ATOMIC_ACQ_REL) == 0 && h->finalize) h->finalize(h);
} EXPORT_END(CFRelease)

CFTypeID CFGetTypeID(CFTypeRef cf) EXPORT_ANY_THREAD { return cf ? header_of(cf)->type : 0; } EXPORT_END(CFGetTypeID, 0)

CFIndex CFGetRetainCount(CFTypeRef cf) EXPORT_ANY_THREAD {
    if (!cf) return 0;
    long n = __atomic_load_n(&header_of(cf)->refcount, __ATOMIC_RELAXED);
    return n < 0 ? LONG_MAX : n;
} EXPORT_END(CFGetRetainCount, 0)

Boolean CFEqual(CFTypeRef a, CFTypeRef b) EXPORT_ANY_THREAD {
    if (a == b) return true;
    if (!a || !b) return false;
    CFTypeID type = CFGetTypeID(a);
    if (type != CFGetTypeID(b)) return false;
    switch (type) {
    case kCFTypeIDString: return CFStringEqualValue(a, b);
    case kCFTypeIDNumber: return CFNumberEqualValue(a, b);
    case kCFTypeIDDate: return CFDateEqualValue(a, b);
    case kCFTypeIDURL: return CFURLEqualValue(a, b);
    case kCFTypeIDDictionary: return CFDictionaryEqualValue(a, b);
    default: return false;  // booleans are constants; other kinds compare by identity
    }
} EXPORT_END(CFEqual, false)
