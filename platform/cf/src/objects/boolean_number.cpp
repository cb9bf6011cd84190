// Booleans (two constants) and numbers (a 64-bit integer or a double).
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "objects/core.h"
#include "export_boundary.h"

// Provides two static boolean objects and heap-allocated numbers that store either an integer or a
// double, with a flag telling which. Creation widens every accepted integer type to 64 bits;
// reading converts back to the type asked for and reports whether the value fitted its range.
// Equality works on the stored values, so a number's original type plays no part.
struct __CFBoolean {
    CFObjectHeader header;
    bool value;
};

// A negative count makes CFRetain and CFRelease leave the object alone, so this constant storage
// is not written to and needs no finalizer.
static const __CFBoolean true_storage = {{kCFTypeIDBoolean, -1, nullptr}, true};
static const __CFBoolean false_storage = {{kCFTypeIDBoolean, -1, nullptr}, false};
const CFBooleanRef kCFBooleanTrue = &true_storage;
const CFBooleanRef kCFBooleanFalse = &false_storage;

CFTypeID CFBooleanGetTypeID(void) EXPORT_ANY_THREAD { return kCFTypeIDBoolean; } EXPORT_END(CFBooleanGetTypeID, 0)

Boolean CFBooleanGetValue(CFBooleanRef b) EXPORT_ANY_THREAD {
    return b && b->value;
} EXPORT_END(CFBooleanGetValue, false)

struct __CFNumber {
    CFObjectHeader header;
    bool isDouble;
    int64_t integer;
    double real;
};

static void number_finalize(CFObjectHeader* h) { free(h); }

CFTypeID CFNumberGetTypeID(void) EXPORT_ANY_THREAD { return kCFTypeIDNumber; } EXPORT_END(CFNumberGetTypeID, 0)

// Null for a type this framework does not know.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) EXPORT_ANY_THREAD {
    if (!valuePtr) return nullptr;
    bool isDouble = false;
    int64_t integer = 0;
    double real = 0;
    switch (type) {
    case kCFNumberSInt32Type: integer = *static_cast<const int32_t*>(valuePtr); break;
    case kCFNumberSInt64Type: integer = *static_cast<const int64_t*>(valuePtr); break;
    case kCFNumberLongLongType: integer = *static_cast<const long long*>(valuePtr); break;
    case kCFNumberDoubleType:
        isDouble = true;
        real = *static_cast<const double*>(valuePtr);
        break;
    default: return nullptr;
    }
    auto* n = static_cast<__CFNumber*>(malloc(sizeof(__CFNumber)));
    if (!n) return nullptr;
    CFObjectInit(&n->header, kCFTypeIDNumber, number_finalize);
    n->isDouble = isDouble;
    n->integer = integer;
    n->real = real;
    return n;
} EXPORT_END(CFNumberCreate, nullptr)

// A double as a 64-bit integer: truncated toward zero; false when it is not
// a number or lies outside the 64-bit range (then clamped, NaN gives 0).
static bool double_to_int64(double d, int64_t* out) {
    if (isnan(d)) {
        *out = 0;
        return false;
    }
    // The bound is 2^63, which a double holds exactly while INT64_MAX is not representable, hence
    // >= here. The lower bound -2^63 is itself a valid integer, so that test uses < instead.
    if (d >= 9223372036854775808.0) {
        *out = INT64_MAX;
        return false;
    }
    if (d < -9223372036854775808.0) {
        *out = INT64_MIN;
        return false;
    }
    *out = static_cast<int64_t>(d);
    return true;
}

Boolean CFNumberGetValue(CFNumberRef n, CFNumberType type, void* valuePtr) EXPORT_ANY_THREAD {
    if (!n || !valuePtr) return false;
    if (type == kCFNumberDoubleType) {
        *static_cast<double*>(valuePtr) = n->isDouble ? n->real : static_cast<double>(n->integer);
        return true;
    }
    int64_t value = n->integer;
    bool fits = true;
    // Dropping a fraction still counts as fitting: 3.7 read as an integer stores 3 and returns
    // true.
    if (n->isDouble) fits = double_to_int64(n->real, &value);
    switch (type) {
    case kCFNumberSInt32Type:
        *static_cast<int32_t*>(valuePtr) = static_cast<int32_t>(value);
        // The low 32 bits have been stored even when this is false: 4294967301 leaves 5 in the
        // caller's variable.
        return fits && value >= INT32_MIN && value <= INT32_MAX;
    case kCFNumberSInt64Type: *static_cast<int64_t*>(valuePtr) = value; return fits;
    case kCFNumberLongLongType: *static_cast<long long*>(valuePtr) = value; return fits;
    default: return false;
    }
} EXPORT_END(CFNumberGetValue, false)

bool CFNumberEqualValue(CFTypeRef a, CFTypeRef b) {
    auto* x = static_cast<const __CFNumber*>(a);
    auto* y = static_cast<const __CFNumber*>(b);
    // Two integers are compared exactly. Once a double is involved both sides become doubles, so
    // the integer 9007199254740993 rounds and equals 9007199254740992.0.
    if (!x->isDouble && !y->isDouble) return x->integer == y->integer;
    double dx = x->isDouble ? x->real : static_cast<double>(x->integer);
    double dy = y->isDouble ? y->real : static_cast<double>(y->integer);
    return dx == dy;
}
