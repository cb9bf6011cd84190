// Strings: immutable UTF-8 texts that keep their bytes exactly, plus the
// interned constants of CFSTR and the FTP listing keys.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "objects/core.h"
#include "export_boundary.h"

bool CFIsValidUTF8(const char* bytes, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* end = p + length;
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;  // continuation byte, C0/C1 overlong lead, or > U+10FFFF lead
        }
        if (static_cast<size_t>(end - p) <= extra) return false;
        for (size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        p += extra + 1;
    }
    return true;
}

// UTF-16 units of valid UTF-8: one per code point, two above U+FFFF.
static CFIndex utf16_length(std::string_view text) {
    CFIndex n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;  // a lead or ASCII byte starts a code point
        if (c >= 0xF0) ++n;           // four-byte forms need a surrogate pair
    }
    return n;
}

static bool all_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

static void string_finalize(CFObjectHeader* h) { free(h); }

CFStringRef CFStringCreateWithValidUTF8(std::string_view text) {
    auto* s = static_cast<__CFString*>(malloc(sizeof(__CFString) + text.size() + 1));
    if (!s) return nullptr;
    CFObjectInit(&s->header, kCFTypeIDString, string_finalize);
    char* storage = reinterpret_cast<char*>(s + 1);
    if (!text.empty()) memcpy(storage, text.data(), text.size());
    storage[text.size()] = '\0';
    s->bytes = storage;
    s->size = static_cast<CFIndex>(text.size());
    s->utf16Length = utf16_length(text);
    s->ascii = all_ascii(text);
    return s;
}

CFStringRef CFStringCreateWithUTF8Bytes(const char* bytes, size_t length) {
    if (!bytes && length) return nullptr;
    if (!CFIsValidUTF8(bytes, length)) return nullptr;
    return CFStringCreateWithValidUTF8(std::string_view(bytes ? bytes : "", length));
}

std::string_view CFStringGetBytes(CFStringRef s) {
    if (!s) return {};
    return std::string_view(s->bytes, static_cast<size_t>(s->size));
}

// Dictionary keys are compared with this on every lookup, and keys of one
// family share a long prefix ("kCFFTPResourceName", "kCFFTPResourceMode"):
// their last eight bytes mostly tell them apart before a full compare.
bool CFStringEqualValue(CFTypeRef a, CFTypeRef b) {
    auto* x = static_cast<CFStringRef>(a);
    auto* y = static_cast<CFStringRef>(b);
    if (x == y) return true;
    if (!x || !y) return CFStringGetBytes(x) == CFStringGetBytes(y);
    if (x->size != y->size) return false;
    size_t n = static_cast<size_t>(x->size);
    if (n >= 8) {
        uint64_t tailX, tailY;
        memcpy(&tailX, x->bytes + n - 8, 8);
        memcpy(&tailY, y->bytes + n - 8, 8);
        if (tailX != tailY) return false;
    }
    return memcmp(x->bytes, y->bytes, n) == 0;
}

CFTypeID CFStringGetTypeID(void) EXPORT_ANY_THREAD { return kCFTypeIDString; } EXPORT_END(CFStringGetTypeID, 0)

CFStringEncoding CFStringGetSystemEncoding(void) EXPORT_ANY_THREAD {
    return kCFStringEncodingUTF8;
} EXPORT_END(CFStringGetSystemEncoding, kCFStringEncodingUTF8)

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cstr, CFStringEncoding enc) EXPORT_ANY_THREAD {
    if (!cstr) return nullptr;
    std::string_view text(cstr);
    switch (enc) {
    case kCFStringEncodingASCII:
        if (!all_ascii(text)) return nullptr;
        return CFStringCreateWithValidUTF8(text);
    case kCFStringEncodingUTF8: return CFStringCreateWithUTF8Bytes(text.data(), text.size());
    default: return nullptr;
    }
} EXPORT_END(CFStringCreateWithCString, nullptr)

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding enc) EXPORT_ANY_THREAD {
    if (!buffer || size <= 0) return false;
    buffer[0] = '\0';
    if (!s) return false;
    if (enc == kCFStringEncodingASCII) {
        if (!s->ascii) return false;
    } else if (enc != kCFStringEncodingUTF8) {
        return false;
    }
    if (s->size + 1 > size) return false;
    memcpy(buffer, s->bytes, static_cast<size_t>(s->size) + 1);
    return true;
} EXPORT_END(CFStringGetCString, false)

const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding) EXPORT_ANY_THREAD {
    return s ? s->bytes : "";
} EXPORT_END(CFStringGetCStringPtr, "")

CFIndex CFStringGetLength(CFStringRef s) EXPORT_ANY_THREAD {
    return s ? s->utf16Length : 0;
} EXPORT_END(CFStringGetLength, 0)

static unsigned char fold_ascii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options) EXPORT_ANY_THREAD {
    std::string_view x = CFStringGetBytes(a), y = CFStringGetBytes(b);
    size_t n = x.size() < y.size() ? x.size() : y.size();
    bool fold = (options & kCFCompareCaseInsensitive) != 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(x[i]), d = static_cast<unsigned char>(y[i]);
        if (fold) {
            c = fold_ascii(c);
            d = fold_ascii(d);
        }
        if (c != d) return c < d ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    if (x.size() == y.size()) return kCFCompareEqualTo;
    return x.size() < y.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
} EXPORT_END(CFStringCompare, kCFCompareLessThan)

// Leading blanks, an optional sign and decimal digits, saturating at the
// limits of the range [lo, hi]; 0 when there are no digits.
static int64_t parse_integer(std::string_view text, int64_t lo, int64_t hi) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The magnitude, limited to what the signed range can hold.
    uint64_t limit = negative ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
    uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) return negative ? lo : hi;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<int64_t>(magnitude);
    return magnitude == limit ? lo : -static_cast<int64_t>(magnitude);
}

SInt32 CFStringGetIntValue(CFStringRef s) EXPORT_ANY_THREAD {
    return static_cast<SInt32>(parse_integer(CFStringGetBytes(s), INT32_MIN, INT32_MAX));
} EXPORT_END(CFStringGetIntValue, 0)

SInt64 CFStringGetInt64Value(CFStringRef s) EXPORT_ANY_THREAD {
    return parse_integer(CFStringGetBytes(s), INT64_MIN, INT64_MAX);
} EXPORT_END(CFStringGetInt64Value, 0)

namespace {

// The intern table of CFSTR: built on first use (also from static
// initialisers of other files) and never destroyed, so constant strings stay
// valid until the process ends. Engine threads may ask for one too: the
// table is locked.
std::mutex intern_lock;

// What serves when not even a string's record can be allocated: callers use
// CFSTR as a key and do not expect null from it, so it is null only once
// these are taken too.
constexpr int kReservedConstants = 16;
__CFString reserved_constants[kReservedConstants];
int reserved_used = 0;

}  // namespace

CFStringRef __CFStringMakeConstantString(const char* cstr) EXPORT_ANY_THREAD {
    if (!cstr) cstr = "";
    std::string_view key(cstr);
    static auto* table = new (std::nothrow) std::unordered_map<std::string_view, __CFString*>();
    std::lock_guard<std::mutex> lock(intern_lock);
    if (table) {
        auto it = table->find(key);
        if (it != table->end()) return it->second;
    }
    // The bytes are the literal's own, which lives as long as the process.
    // Literals are taken as UTF-8; one that is not becomes the empty string
    // rather than a null.
    std::string_view text = CFIsValidUTF8(key.data(), key.size()) ? key : std::string_view("");
    auto* s = new (std::nothrow) __CFString;
    if (!s) {
        if (reserved_used == kReservedConstants) return nullptr;
        s = &reserved_constants[reserved_used++];
    }
    CFObjectInitConstant(&s->header, kCFTypeIDString);
    s->bytes = text.data();
    s->size = static_cast<CFIndex>(text.size());
    s->utf16Length = utf16_length(text);
    s->ascii = all_ascii(text);
    if (table) {
        try {
            table->emplace(key, s);
        } catch (const std::bad_alloc&) {
            // Not kept: the next CFSTR of this text makes another.
        }
    }
    return s;
} EXPORT_END(__CFStringMakeConstantString, nullptr)

// FTP listing keys.
CF_CONSTANT_STRING(kCFFTPResourceMode, "kCFFTPResourceMode");
CF_CONSTANT_STRING(kCFFTPResourceName, "kCFFTPResourceName");
CF_CONSTANT_STRING(kCFFTPResourceOwner, "kCFFTPResourceOwner");
CF_CONSTANT_STRING(kCFFTPResourceGroup, "kCFFTPResourceGroup");
CF_CONSTANT_STRING(kCFFTPResourceLink, "kCFFTPResourceLink");
CF_CONSTANT_STRING(kCFFTPResourceSize, "kCFFTPResourceSize");
CF_CONSTANT_STRING(kCFFTPResourceType, "kCFFTPResourceType");
CF_CONSTANT_STRING(kCFFTPResourceModDate, "kCFFTPResourceModDate");
