// Error objects: a stream's error number with the readable description of
// its cause (error_text.cpp), made when a caller asks a failed stream.
#include <new>

#include "objects/core.h"
#include "errors/error_text.h"
#include "streams/stream_core.h"

struct __CFError {
    CFObjectHeader header;
    CFIndex code;
    CFStringRef description;
};

namespace {

void error_finalize(CFObjectHeader* h) {
    auto* e = reinterpret_cast<__CFError*>(h);
    CFRelease(e->description);
    delete e;
}

CFErrorRef copy_error(CFTypeRef stream) {
    if (stream == nullptr) {
        return nullptr;
    }
    const cf::Stream* s = reinterpret_cast<const cf::StreamObject*>(stream)->impl;
    if (s->status != kCFStreamStatusError) {
        return nullptr;
    }
    CFStringRef description = nullptr;
    try {
        std::string text = cf::error_text(s->error, s->cause);
        description = CFStringCreateWithUTF8Bytes(text.data(), text.size());
    } catch (const std::bad_alloc&) {
        // Out of memory: no description, as for any other failure here.
    }
    if (description == nullptr) {
        return nullptr;
    }
    auto* e = new (std::nothrow) __CFError;
    if (e == nullptr) {
        CFRelease(description);
        return nullptr;
    }
    CFObjectInit(&e->header, kCFTypeIDError, error_finalize);
    e->code = s->error.error;
    e->description = description;
    return e;
}

}  // namespace

extern "C" {

CFTypeID CFErrorGetTypeID(void) {
    return kCFTypeIDError;
}

CFErrorRef CFReadStreamCopyError(CFReadStreamRef s) {
    return copy_error(s);
}

CFErrorRef CFWriteStreamCopyError(CFWriteStreamRef s) {
    return copy_error(s);
}

CFIndex CFErrorGetCode(CFErrorRef e) {
    return e == nullptr ? 0 : e->code;
}

CFStringRef CFErrorCopyDescription(CFErrorRef e) {
    return e == nullptr ? nullptr : (CFStringRef)CFRetain(e->description);
}

}  // extern "C"
