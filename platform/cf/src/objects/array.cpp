// Arrays: an immutable vector of retained values, made whole at creation.
// The framework hands out short lists (the responses of a redirect chain).
#include <new>
#include <vector>

#include "objects/core.h"
#include "export_boundary.h"

// Holds a list of objects by retaining each value at creation and releasing it when the array is
// finalized. Creation checks the whole input before it fills the vector; count and lookup then
// only read it, and answer 0 or null for a null array.
struct __CFArray {
    CFObjectHeader header;
    std::vector<CFTypeRef> values;
};

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

static void array_finalize(CFObjectHeader* h) {
    auto* a = reinterpret_cast<__CFArray*>(h);
    for (CFTypeRef value : a->values) CFRelease(value);
    delete a;
}

CFTypeID CFArrayGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDArray;
} EXPORT_END(CFArrayGetTypeID, 0)

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks*) EXPORT_ANY_THREAD {
    if (count < 0 || (count > 0 && values == nullptr)) return nullptr;
    // A null entry is refused before any value is retained, so this return has nothing to undo.
    for (CFIndex i = 0; i < count; i++)
        if (values[i] == nullptr) return nullptr;
    auto* a = new (std::nothrow) __CFArray;
    if (!a) return nullptr;
    a->values.reserve(static_cast<size_t>(count));
    for (CFIndex i = 0; i < count; i++) a->values.push_back(CFRetain(values[i]));
    CFObjectInit(&a->header, kCFTypeIDArray, array_finalize);
    return a;
} EXPORT_END(CFArrayCreate, nullptr)

CFIndex CFArrayGetCount(CFArrayRef a) EXPORT_ANY_THREAD {
    return a ? static_cast<CFIndex>(a->values.size()) : 0;
} EXPORT_END(CFArrayGetCount, 0)

const void* CFArrayGetValueAtIndex(CFArrayRef a, CFIndex index) EXPORT_ANY_THREAD {
    if (!a || index < 0 || static_cast<size_t>(index) >= a->values.size()) return nullptr;
    // The caller gets no reference of its own and must retain the value to keep it beyond the
    // array.
    return a->values[static_cast<size_t>(index)];
} EXPORT_END(CFArrayGetValueAtIndex, nullptr)
