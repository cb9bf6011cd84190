// Error objects: a stream's error number with the readable description of
// its cause (error_text.cpp), made when a caller asks a failed stream.
#include <new>

#include "objects/core.h"
#include "errors/error_text.h"
#include "streams/stream_core.h"
#include "export_boundary.h"

// Turns the failure of a stream into a standalone object holding a number and a text. Both
// exported stream functions go through copy_error, which gives null unless the stream's status is
// the error one, and which builds the text before the object so that no error is handed out
// without a description. The object keeps nothing of the stream, so it may outlive it.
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
    // The reference from CFStringCreateWithUTF8Bytes moves into the object without a further
    // retain; error_finalize gives it back.
    e->description = description;
    return e;
}

}  // namespace

extern "C" {

CFTypeID CFErrorGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDError;
} EXPORT_END(CFErrorGetTypeID, 0)

CFErrorRef CFReadStreamCopyError(CFReadStreamRef s) EXPORT_ANY_THREAD {
    return copy_error(s);
} EXPORT_END(CFReadStreamCopyError, nullptr)

CFErrorRef CFWriteStreamCopyError(CFWriteStreamRef s) EXPORT_ANY_THREAD {
    return copy_error(s);
} EXPORT_END(CFWriteStreamCopyError, nullptr)

CFIndex CFErrorGetCode(CFErrorRef e) EXPORT_ANY_THREAD {
    return e == nullptr ? 0 : e->code;
} EXPORT_END(CFErrorGetCode, 0)

CFStringRef CFErrorCopyDescription(CFErrorRef e) EXPORT_ANY_THREAD {
    // Adds a reference that the caller must release. The description is not null here, since
    // copy_error makes no object without one.
    return e == nullptr ? nullptr : (CFStringRef)CFRetain(e->description);
} EXPORT_END(CFErrorCopyDescription, nullptr)

}  // extern "C"
