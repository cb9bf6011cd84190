// Inside the stream framework: the header every reference-counted object
// starts with, and the fixed table of type ids. Each object kind lives in its
// own file and registers nothing at run time: its id is in this table and its
// finalizer is set by its creation function.
#pragma once


#include "cf.h"

enum CFTypeIDs : CFTypeID {
    kCFTypeIDString = 1,
    kCFTypeIDBoolean,
    kCFTypeIDNumber,
    kCFTypeIDDictionary,
    kCFTypeIDDate,
    kCFTypeIDLocale,
    kCFTypeIDDateFormatter,
    kCFTypeIDURL,
    kCFTypeIDReadStream,
    kCFTypeIDWriteStream,
    kCFTypeIDHTTPMessage,
    kCFTypeIDHTTPAuthentication,
    kCFTypeIDRunLoop,
    kCFTypeIDError,
    kCFTypeIDRunLoopTimer,
    kCFTypeIDDigest,
    kCFTypeIDArray,
    kCFTypeIDData,
    kCFTypeIDHTTPCookieStorage,
};

struct CFObjectHeader {
    CFTypeID type;
    long refcount;  // < 0: a constant object that is never freed
    // Runs once when the last reference goes; frees the object itself.
    void (*finalize)(CFObjectHeader* self);
};

// Set up the header of a new object (refcount 1).
inline void CFObjectInit(CFObjectHeader* h, CFTypeID type, void (*finalize)(CFObjectHeader*)) {
    h->type = type;
    h->refcount = 1;
    h->finalize = finalize;
}

// A constant object (CFSTR strings, booleans, property keys): never freed.
inline void CFObjectInitConstant(CFObjectHeader* h, CFTypeID type) {
    h->type = type;
    h->refcount = -1;
    h->finalize = nullptr;
}
