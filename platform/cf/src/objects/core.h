// Inside the stream framework: what the object kinds offer each other beyond
// the public interface (byte access to strings, value equality, UTF-8 checks).
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "objects/object.h"

struct __CFString {
    CFObjectHeader header;
    const char* bytes;  // NUL-terminated; may hold NUL bytes before the end
    CFIndex size;       // bytes, without the final NUL
    CFIndex utf16Length;
    bool ascii;
};

// Defines a constant string object with static storage for an ASCII literal,
// valid before any dynamic initialiser runs (unlike a CFSTR at start-up):
//   CF_CONSTANT_STRING(kSomeKey, "kSomeKey");
#define CF_CONSTANT_STRING(name, text)                                                                 \
    static const __CFString name##_storage = {{kCFTypeIDString, -1, nullptr}, text, sizeof(text) - 1, \
                                              sizeof(text) - 1, true};                                 \
    const CFStringRef name = &name##_storage

// A new string from UTF-8 bytes (embedded NUL bytes allowed); null when the
// bytes are not well-formed UTF-8.
CFStringRef CFStringCreateWithUTF8Bytes(const char* bytes, size_t length);
// The same from bytes known to be valid UTF-8 (not checked again).
CFStringRef CFStringCreateWithValidUTF8(std::string_view text);
// Overwrites a text that held a secret (a password, a credential) before it
// is freed or reused, in a way the compiler keeps, and empties it.
inline void wipe_secret(std::string* s) {
    if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
    s->clear();
}

// The string's UTF-8 bytes (NUL-terminated) and their number.
std::string_view CFStringGetBytes(CFStringRef s);
inline std::string CFStringCopyStd(CFStringRef s) { return std::string(CFStringGetBytes(s)); }

// Seconds from 1970-01-01 to 2001-01-01 (UTC), as a double for date arithmetic.
constexpr double kCFSecondsFrom1970To2001 = static_cast<double>(kCFAbsoluteTimeIntervalSince1970);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF).
bool CFIsValidUTF8(const char* bytes, size_t length);

// Value equality of two objects of the same kind; called by CFEqual.
bool CFStringEqualValue(CFTypeRef a, CFTypeRef b);
bool CFNumberEqualValue(CFTypeRef a, CFTypeRef b);
bool CFDateEqualValue(CFTypeRef a, CFTypeRef b);
bool CFURLEqualValue(CFTypeRef a, CFTypeRef b);
bool CFDictionaryEqualValue(CFTypeRef a, CFTypeRef b);
