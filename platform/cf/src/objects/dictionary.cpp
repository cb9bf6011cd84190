// Dictionaries: a small vector of retained key/value pairs. The framework's
// dictionaries (listing entries, credentials) hold a handful of keys, for
// which a linear search beats hashing.
#include <new>
#include <utility>
#include <vector>

#include "objects/core.h"
#include "export_boundary.h"

// Keeps retained key and value pointers in insertion order and finds a key by scanning from the
// front. CFDictionarySetValue is the one place that adds an entry, and it searches with same_key
// first, so no two entries hold matching keys; lookup and equality rest on that. The dictionary
// owns one reference to each key and value, which dictionary_finalize gives back.
struct __CFDictionary {
    CFObjectHeader header;
    std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

// The create function ignores its callback arguments, so entries are retained and released as
// framework objects whichever table a caller passes.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

static void dictionary_finalize(CFObjectHeader* h) {
    auto* d = reinterpret_cast<__CFDictionary*>(h);
    for (auto& [key, value] : d->entries) {
        CFRelease(key);
        CFRelease(value);
    }
    delete d;
}

CFTypeID CFDictionaryGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDDictionary;
} EXPORT_END(CFDictionaryGetTypeID, 0)

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) EXPORT_ANY_THREAD {
    auto* d = new (std::nothrow) __CFDictionary;
    if (!d) return nullptr;
    CFObjectInit(&d->header, kCFTypeIDDictionary, dictionary_finalize);
    if (capacity > 0 && capacity < 1024) d->entries.reserve(static_cast<size_t>(capacity));
    return d;
} EXPORT_END(CFDictionaryCreateMutable, nullptr)

// Keys match when identical, or when both are strings with the same bytes.
static bool same_key(CFTypeRef a, CFTypeRef b) {
    if (a == b) return true;
    // The type checks must come first, because CFStringEqualValue casts both sides to strings
    // without looking. Objects of other kinds match only by identity.
    return CFGetTypeID(a) == kCFTypeIDString && CFGetTypeID(b) == kCFTypeIDString && CFStringEqualValue(a, b);
}

void CFDictionarySetValue(CFMutableDictionaryRef d, const void* key, const void* value) EXPORT_ANY_THREAD {
    if (!d || !key || !value) return;
    // Retaining before the old value is released keeps the object alive when the same value is set
    // again and the dictionary held its last reference. On a replacement the stored key stays and
    // the new one is not retained.
    CFRetain(value);
    for (auto& entry : d->entries) {
        if (same_key(entry.first, key)) {
            CFRelease(entry.second);
            entry.second = value;
            return;
        }
    }
    d->entries.emplace_back(CFRetain(key), value);
} EXPORT_END(CFDictionarySetValue)

const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key) EXPORT_ANY_THREAD {
    if (!d || !key) return nullptr;
    for (const auto& entry : d->entries)
        if (same_key(entry.first, key)) return entry.second;
    return nullptr;
} EXPORT_END(CFDictionaryGetValue, nullptr)

CFIndex CFDictionaryGetCount(CFDictionaryRef d) EXPORT_ANY_THREAD {
    return d ? static_cast<CFIndex>(d->entries.size()) : 0;
} EXPORT_END(CFDictionaryGetCount, 0)

void CFDictionaryGetKeysAndValues(CFDictionaryRef d, const void** keys, const void** values) EXPORT_ANY_THREAD {
    if (!d) return;
    size_t i = 0;
    for (const auto& [key, value] : d->entries) {
        if (keys) keys[i] = key;
        if (values) values[i] = value;
        i++;
    }
} EXPORT_END(CFDictionaryGetKeysAndValues)

bool CFDictionaryEqualValue(CFTypeRef a, CFTypeRef b) {
    auto* x = static_cast<CFDictionaryRef>(a);
    auto* y = static_cast<CFDictionaryRef>(b);
    if (x->entries.size() != y->entries.size()) return false;
    // Counts are equal and the keys within a dictionary are distinct, so checking the keys of x
    // against y is enough.
    for (const auto& [key, value] : x->entries)
        if (!CFEqual(value, CFDictionaryGetValue(y, key))) return false;
    return true;
}
