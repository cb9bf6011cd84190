// The stream framework: reference-counted objects (strings, URLs, numbers,
// booleans, dictionaries, dates, locales, date formatters), a run loop that
// waits on file descriptors and timers, and file, HTTP(S) and FTP streams
// built on libcurl, with HTTP authentication and an FTP listing parser.
//
// Conventions
// - Functions named Create or Copy return an object the caller owns: release
//   it with CFRelease. Get functions return borrowed objects.
// - Calls happen on the main thread, but those on objects (retain and
//   release, strings and CFSTR, numbers, booleans, dictionaries, dates,
//   URLs, errors, digests, HTTP messages, type ids), CFRunLoopWakeUp and
//   CFRunLoopStop, which any thread may make (one object used by one
//   thread at a time). Debug builds check it. Stream events are delivered
//   only from the run loop (CFRunLoopRunInMode), never from inside Open,
//   Read, Write, Close, SetClient or SetProperty.
// - No call lets an exception through: each returns its failure (null,
//   false, -1, an error code) when something throws inside it.
// - Allocator arguments are accepted and ignored (null = the default).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FSRef.h"
#include "cf_stream_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

// The libraries build with hidden visibility: what is declared here, the C
// API, is all they export (tests/boundaries checks it with nm -D).
#pragma GCC visibility push(default)

// ---------------------------------------------------------------------------
// Base

typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef int64_t SInt64;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef double CFTimeInterval;
typedef double CFAbsoluteTime;  // seconds since 2001-01-01 00:00:00 UTC
typedef int16_t OSErr;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

CFTypeRef CFRetain(CFTypeRef cf);  // returns cf
void CFRelease(CFTypeRef cf);      // null is not allowed
CFTypeID CFGetTypeID(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);

// ---------------------------------------------------------------------------
// Strings: immutable byte-exact UTF-8 texts.

typedef const struct __CFString* CFStringRef;
typedef UInt32 CFStringEncoding;
enum {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};
typedef CFIndex CFComparisonResult;
enum { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };
enum { kCFCompareCaseInsensitive = 1 };

CFTypeID CFStringGetTypeID(void);
// Null when the bytes are not valid in the encoding (ASCII: bytes < 0x80;
// UTF-8: well-formed UTF-8). The system encoding is UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef a, const char* cstr, CFStringEncoding enc);
// False (and buffer "" when size > 0) when the text does not fit in size
// bytes with its NUL, or cannot be given in the encoding.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding enc);
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding enc);  // UTF-8 bytes, never null
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);
CFIndex CFStringGetLength(CFStringRef s);  // in characters (UTF-16 units)
SInt32 CFStringGetIntValue(CFStringRef s);  // leading blanks, sign, digits; 0 when none; saturates
SInt64 CFStringGetInt64Value(CFStringRef s);  // extension: the same, 64-bit
CFStringEncoding CFStringGetSystemEncoding(void);
// A constant string for a literal: interned, never freed; safe on any
// thread. The string keeps the literal's bytes, so cstr must live as long as
// the process. Null only when memory runs out beyond a small reserve.
CFStringRef __CFStringMakeConstantString(const char* cstr);
#define CFSTR(cstr) __CFStringMakeConstantString("" cstr "")

// ---------------------------------------------------------------------------
// Booleans and numbers

typedef const struct __CFBoolean* CFBooleanRef;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef b);

typedef const struct __CFNumber* CFNumberRef;
typedef CFIndex CFNumberType;
enum {
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberDoubleType = 6,
    kCFNumberLongLongType = 11,
};
CFTypeID CFNumberGetTypeID(void);
CFNumberRef CFNumberCreate(CFAllocatorRef a, CFNumberType type, const void* valuePtr);
// Converts to the type asked for; false when the value did not fit (the
// stored value is then truncated).
Boolean CFNumberGetValue(CFNumberRef n, CFNumberType type, void* valuePtr);

// ---------------------------------------------------------------------------
// Data: an immutable run of bytes (a request body sent from memory)

typedef const struct __CFData* CFDataRef;
CFTypeID CFDataGetTypeID(void);
// A copy of length bytes; null when memory runs out or length < 0.
CFDataRef CFDataCreate(CFAllocatorRef a, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef d);
const UInt8* CFDataGetBytePtr(CFDataRef d);  // never null for a data object

// ---------------------------------------------------------------------------
// Dictionaries (keys compared by CFEqual semantics for strings, identity otherwise)

typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
typedef struct CFDictionaryKeyCallBacks {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
    const void* hash;
} CFDictionaryKeyCallBacks;
typedef struct CFDictionaryValueCallBacks {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
} CFDictionaryValueCallBacks;
// The dictionary retains its keys and values (the callbacks are taken as
// these two, whatever is passed).
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
CFTypeID CFDictionaryGetTypeID(void);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef a, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* kcb,
                                                 const CFDictionaryValueCallBacks* vcb);
void CFDictionarySetValue(CFMutableDictionaryRef d, const void* key, const void* value);
const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key);  // borrowed, or null
CFIndex CFDictionaryGetCount(CFDictionaryRef d);
// The keys and values (borrowed), each array with room for
// CFDictionaryGetCount entries (either may be null), in the order the keys
// were first set.
void CFDictionaryGetKeysAndValues(CFDictionaryRef d, const void** keys, const void** values);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// ---------------------------------------------------------------------------
// Arrays: immutable, made whole by CFArrayCreate, which retains the values
// (the callbacks are taken as kCFTypeArrayCallBacks, whatever is passed).

typedef const struct __CFArray* CFArrayRef;
typedef struct CFArrayCallBacks {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
} CFArrayCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
CFTypeID CFArrayGetTypeID(void);
// Null when a value is null or memory runs out.
CFArrayRef CFArrayCreate(CFAllocatorRef a, const void** values, CFIndex count, const CFArrayCallBacks* cb);
CFIndex CFArrayGetCount(CFArrayRef a);
const void* CFArrayGetValueAtIndex(CFArrayRef a, CFIndex index);  // borrowed; null out of range

// ---------------------------------------------------------------------------
// Dates, locales and date formatters (ICU)

typedef const struct __CFDate* CFDateRef;
CFTypeID CFDateGetTypeID(void);
CFDateRef CFDateCreate(CFAllocatorRef a, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef d);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);
enum { kCFAbsoluteTimeIntervalSince1970 = 978307200 };

typedef const struct __CFLocale* CFLocaleRef;
// The locale of the process's environment (LC_ALL, LC_TIME, LANG; "C" and
// "POSIX" are taken as en_US_POSIX).
CFLocaleRef CFLocaleCopyCurrent(void);

typedef struct __CFDateFormatter* CFDateFormatterRef;
typedef CFIndex CFDateFormatterStyle;
enum {
    kCFDateFormatterNoStyle = 0,
    kCFDateFormatterShortStyle = 1,
    kCFDateFormatterMediumStyle = 2,
    kCFDateFormatterLongStyle = 3,
    kCFDateFormatterFullStyle = 4,
};
// Dates are shown in the process's time zone (TZ). Creation is cheap: the
// underlying ICU formatters are cached per locale and style.
CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef a, CFLocaleRef locale, CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle);
CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef a, CFDateFormatterRef f, CFDateRef d);

// ---------------------------------------------------------------------------
// URLs

typedef const struct __CFURL* CFURLRef;
CFTypeID CFURLGetTypeID(void);
// Decodes every %XX escape except those whose decoded character is in
// charactersToLeaveEscaped (null: decode none; "": decode all). Null when
// an escape is malformed or the result is not valid UTF-8.
CFStringRef CFURLCreateStringByReplacingPercentEscapes(CFAllocatorRef a, CFStringRef s,
                                                       CFStringRef charactersToLeaveEscaped);
// Escapes (as UTF-8 %XX) every character that may not stand in a URL:
// controls, blank, non-ASCII, " % < > \ ^ ` { | } and those in
// legalURLCharactersToBeEscaped; leaves those in charactersToLeaveUnescaped.
CFStringRef CFURLCreateStringByAddingPercentEscapes(CFAllocatorRef a, CFStringRef s,
                                                    CFStringRef charactersToLeaveUnescaped,
                                                    CFStringRef legalURLCharactersToBeEscaped,
                                                    CFStringEncoding enc);
// Null when the text is not a valid URL (e.g. holds a blank or a bad escape).
CFURLRef CFURLCreateWithString(CFAllocatorRef a, CFStringRef s, CFURLRef baseURL);
CFStringRef CFURLGetString(CFURLRef u);
// Extension: removes the password of every "//user:password@" in a text
// that may hold URLs (a console line, a setting), leaving "//user@", in
// place; the text never grows. Returns its new length. Every text that
// shows a URL goes through here.
size_t CFURLTextHidePasswords(char* text);
Boolean CFURLCanBeDecomposed(CFURLRef u);        // has a scheme and "//" authority or a "/" path
CFStringRef CFURLCopyScheme(CFURLRef u);         // null when none
CFStringRef CFURLCopyHostName(CFURLRef u);       // decoded; null when none
SInt32 CFURLGetPortNumber(CFURLRef u);           // -1 when none
CFStringRef CFURLCopyPath(CFURLRef u);           // still escaped
Boolean CFURLHasDirectoryPath(CFURLRef u);       // the path ends in "/"
// The last path component, decoded; "/" for the root path; "" for no path.
CFStringRef CFURLCopyLastPathComponent(CFURLRef u);
Boolean CFURLGetFSRef(CFURLRef u, FSRef* ref);   // file URL of an existing file or folder
CFURLRef CFURLCreateFromFSRef(CFAllocatorRef a, const FSRef* ref);
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef a, CFURLRef u, CFStringRef component,
                                               Boolean isDirectory);  // component is escaped on the way

// ---------------------------------------------------------------------------
// File catalogue

typedef UInt32 FSCatalogInfoBitmap;
enum { kFSCatInfoDataSizes = 0x4000 };
typedef struct FSCatalogInfo {
    uint64_t dataLogicalSize;
    uint64_t dataPhysicalSize;
} FSCatalogInfo;
typedef struct HFSUniStr255 HFSUniStr255;
typedef struct FSSpec FSSpec;
OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap which, FSCatalogInfo* info, HFSUniStr255* outName,
                       FSSpec* fsSpec, FSRef* parentRef);

// ---------------------------------------------------------------------------
// Run loop

typedef struct __CFRunLoop* CFRunLoopRef;
typedef CFStringRef CFRunLoopMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;
extern const CFRunLoopMode kCFRunLoopDefaultMode;
enum {
    kCFRunLoopRunFinished = 1,       // nothing is scheduled
    kCFRunLoopRunStopped = 2,        // CFRunLoopStop
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,  // returnAfterSourceHandled and an event, a perform, a read
                                     // descriptor's callback or a timer's callout ran
};
CFRunLoopRef CFRunLoopGetCurrent(void);
// Waits on descriptors and timers (no CPU while nothing happens) and delivers
// events, for at most seconds. Returns one of the codes above. Any callout
// may invalidate or release any timer, descriptor or stream, those due in
// the same turn included: a released one's callout does not run.
SInt32 CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
// These two may be called from any thread.
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);
// Timers (one-shot: interval 0). The callout runs from the run loop once
// the fire date (CFAbsoluteTime) has passed, until the timer is
// invalidated; the run loop holds a reference while the timer is added.
typedef struct __CFRunLoopTimer* CFRunLoopTimerRef;
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);
typedef struct CFRunLoopTimerContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;
CFTypeID CFRunLoopTimerGetTypeID(void);
// Only one-shot timers: a non-zero interval is refused (null).
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef a, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
// Extensions for the host program:
// - fn(ctx) runs once from the run loop, soon, in the order of the calls; safe to call from inside a callback.
void CFRunLoopPerformFunction(CFRunLoopRef rl, void (*fn)(void* ctx), void* ctx);
// - cb(fd, ctx) runs from the run loop whenever fd is readable, until removed.
void CFRunLoopAddReadDescriptor(CFRunLoopRef rl, int fd, void (*cb)(int fd, void* ctx), void* ctx);
void CFRunLoopRemoveReadDescriptor(CFRunLoopRef rl, int fd);
// - fn(ctx, mayWait) runs from the run loop before each look at its descriptors; mayWait is true when the loop
//   may then sleep (a poll with a timeout other than 0), false for a look without waiting. A host that holds
//   its output back writes it there. One per process; a null fn removes it.
void CFRunLoopSetBeforeWaitingFunction(CFRunLoopRef rl, void (*fn)(void* ctx, Boolean mayWait), void* ctx);

// ---------------------------------------------------------------------------
// Streams

typedef struct __CFReadStream* CFReadStreamRef;
typedef struct __CFWriteStream* CFWriteStreamRef;
typedef CFStringRef CFStreamPropertyKey;

typedef CFIndex CFStreamStatus;
enum {
    kCFStreamStatusNotOpen = 0,
    kCFStreamStatusOpening = 1,
    kCFStreamStatusOpen = 2,
    kCFStreamStatusReading = 3,
    kCFStreamStatusWriting = 4,
    kCFStreamStatusAtEnd = 5,
    kCFStreamStatusClosed = 6,
    kCFStreamStatusError = 7,
};
typedef CFOptionFlags CFStreamEventType;
enum {
    kCFStreamEventNone = 0,
    kCFStreamEventOpenCompleted = 1,
    kCFStreamEventHasBytesAvailable = 2,
    kCFStreamEventCanAcceptBytes = 4,
    kCFStreamEventErrorOccurred = 8,
    kCFStreamEventEndEncountered = 16,
};
// Error domains and numbers: see platform/cf/ERRORS.md.
typedef CFIndex CFStreamErrorDomain;
enum {
    kCFStreamErrorDomainCustom = -1,
    kCFStreamErrorDomainPOSIX = 1,
    kCFStreamErrorDomainNetwork = 10,  // the negative numbers of ERRORS.md
    kCFStreamErrorDomainFTP = 11,      // an FTP reply code (e.g. 530, 550, 552)
    kCFStreamErrorDomainHTTP = 12,     // an HTTP status
};
// The error numbers by name, kCFStreamErrorTimedOut (-1001) and the rest:
// one per row of cf_stream_errors.h.
#define CF_STREAM_ERROR_CONSTANT(name, domain, number, ...) name = number,
enum { CF_STREAM_ERRORS(CF_STREAM_ERROR_CONSTANT) };
#undef CF_STREAM_ERROR_CONSTANT
typedef struct CFStreamError {
    CFStreamErrorDomain domain;
    SInt32 error;
} CFStreamError;

typedef struct CFStreamClientContext {
    CFIndex version;
    void* info;
    void* (*retain)(void* info);
    void (*release)(void* info);
    CFStringRef (*copyDescription)(void* info);
} CFStreamClientContext;
typedef void (*CFReadStreamClientCallBack)(CFReadStreamRef stream, CFStreamEventType type, void* info);
typedef void (*CFWriteStreamClientCallBack)(CFWriteStreamRef stream, CFStreamEventType type, void* info);

CFTypeID CFReadStreamGetTypeID(void);
CFTypeID CFWriteStreamGetTypeID(void);

// A file URL's file (a folder or a missing file: Open fails).
CFReadStreamRef CFReadStreamCreateWithFile(CFAllocatorRef a, CFURLRef fileURL);
// An ftp or ftps URL: a file (RETR), or a folder when the path ends in "/" (raw LIST bytes).
// An sftp URL the same over SSH (port 22 by default; the path is the
// server's, "/~/" its home folder): a folder's bytes are the server's
// "ls -l" lines, which the listing parser reads as LIST's.
CFReadStreamRef CFReadStreamCreateWithFTPURL(CFAllocatorRef a, CFURLRef ftpURL);
// An ftp, ftps or sftp URL of a file to store (STOR).
CFWriteStreamRef CFWriteStreamCreateWithFTPURL(CFAllocatorRef a, CFURLRef ftpURL);

// Client: events in the mask reach cb with ctx->info (copied at the call;
// retain/release are not used). flags 0 or cb null clears the client.
Boolean CFReadStreamSetClient(CFReadStreamRef s, CFOptionFlags flags, CFReadStreamClientCallBack cb,
                              CFStreamClientContext* ctx);
Boolean CFWriteStreamSetClient(CFWriteStreamRef s, CFOptionFlags flags, CFWriteStreamClientCallBack cb,
                               CFStreamClientContext* ctx);
void CFReadStreamScheduleWithRunLoop(CFReadStreamRef s, CFRunLoopRef rl, CFRunLoopMode mode);
void CFReadStreamUnscheduleFromRunLoop(CFReadStreamRef s, CFRunLoopRef rl, CFRunLoopMode mode);
void CFWriteStreamScheduleWithRunLoop(CFWriteStreamRef s, CFRunLoopRef rl, CFRunLoopMode mode);
void CFWriteStreamUnscheduleFromRunLoop(CFWriteStreamRef s, CFRunLoopRef rl, CFRunLoopMode mode);

// Open starts the transfer and returns at once (false: it cannot start,
// e.g. a file that cannot be opened). Read never blocks and returns at most
// len bytes: > 0 data, 0 at the end, -1 on error (GetError tells). A stream
// posts HasBytesAvailable only when at least one byte is buffered; a Read
// with nothing buffered before the end returns -1 with the error
// {kCFStreamErrorDomainPOSIX, EAGAIN} and leaves the status as it was.
Boolean CFReadStreamOpen(CFReadStreamRef s);
CFIndex CFReadStreamRead(CFReadStreamRef s, UInt8* buffer, CFIndex len);
Boolean CFReadStreamHasBytesAvailable(CFReadStreamRef s);
CFStreamStatus CFReadStreamGetStatus(CFReadStreamRef s);
CFStreamError CFReadStreamGetError(CFReadStreamRef s);
void CFReadStreamClose(CFReadStreamRef s);  // stops the transfer; no further events
// Ends a running transfer now, without waiting for its server: the transfer
// stops and ErrorOccurred (network error -128, cancelled) is the stream's
// next event, delivered from the run loop like any other. Nothing happens
// once the stream has ended, failed or been closed, or before it is opened.
void CFReadStreamCancel(CFReadStreamRef s);
Boolean CFReadStreamSetProperty(CFReadStreamRef s, CFStreamPropertyKey key, CFTypeRef value);
CFTypeRef CFReadStreamCopyProperty(CFReadStreamRef s, CFStreamPropertyKey key);

Boolean CFWriteStreamOpen(CFWriteStreamRef s);
// Takes at most len bytes (possibly 0 while the connection is busy); -1 on error.
CFIndex CFWriteStreamWrite(CFWriteStreamRef s, const UInt8* buffer, CFIndex len);
Boolean CFWriteStreamCanAcceptBytes(CFWriteStreamRef s);
CFStreamStatus CFWriteStreamGetStatus(CFWriteStreamRef s);
CFStreamError CFWriteStreamGetError(CFWriteStreamRef s);
void CFWriteStreamClose(CFWriteStreamRef s);  // an unfinished upload is cancelled
void CFWriteStreamCancel(CFWriteStreamRef s);  // as CFReadStreamCancel
Boolean CFWriteStreamSetProperty(CFWriteStreamRef s, CFStreamPropertyKey key, CFTypeRef value);
CFTypeRef CFWriteStreamCopyProperty(CFWriteStreamRef s, CFStreamPropertyKey key);

// The error of a stream whose status is Error, with a readable description
// of its cause naming its subject (host and port, file, server reply), e.g.
// "connection refused by 127.0.0.1 port 1"; null when the stream has not
// failed. The texts: platform/cf/ERRORS.md. A password is never part of one.
typedef const struct __CFError* CFErrorRef;
CFTypeID CFErrorGetTypeID(void);
CFErrorRef CFReadStreamCopyError(CFReadStreamRef s);
CFErrorRef CFWriteStreamCopyError(CFWriteStreamRef s);
CFIndex CFErrorGetCode(CFErrorRef e);               // the number CFxStreamGetError gives
CFStringRef CFErrorCopyDescription(CFErrorRef e);  // the cause, without "error N"

// Properties.
extern const CFStreamPropertyKey kCFStreamPropertyHTTPShouldAutoredirect;  // CFBoolean; default false
extern const CFStreamPropertyKey kCFStreamPropertyHTTPResponseHeader;      // CFHTTPMessageRef, once the headers are in
// Extension, HTTP streams: a CFArray of the responses (CFHTTPMessageRef)
// of the redirects the stream followed, in order, before the one in
// kCFStreamPropertyHTTPResponseHeader; once that is in (empty when none).
extern const CFStreamPropertyKey kCFStreamPropertyHTTPRedirectResponses;
// HTTP read streams with a body: a CFNumber (64-bit), the bytes of the body
// the connection has taken so far (from its start again when a redirect
// repeats it). While the body goes out the stream posts CanAcceptBytes (to
// a client that asks for it) at every MiB sent and when all of it has
// gone, so that a client can show the upload's progress.
extern const CFStreamPropertyKey kCFStreamPropertyHTTPRequestBytesWrittenCount;
// Extension, HTTP read streams, set before Open: a CFNumber, the most
// redirects followed (default 10); more is the error -1007.
extern const CFStreamPropertyKey kCFStreamPropertyHTTPMaximumRedirects;
// Extension, HTTP streams, set before Open: CFBoolean, default false. True
// asks for a compressed body ("Accept-Encoding: gzip, deflate, br, zstd",
// unless the request has its own field) and reads a body in one of those
// codings decoded; the response header still names the coding and the
// coded length. A corrupt or cut-off coding is the error -1011, its
// description naming the coding.
extern const CFStreamPropertyKey kCFStreamPropertyHTTPDecodesContent;
// Extension, HTTP streams, set before Open: a CFHTTPCookieStorageRef
// (retained) whose cookies the requests carry, and which receives the
// cookies the responses set (redirects included), as soon as a response's
// body starts or the transfer ends.
extern const CFStreamPropertyKey kCFStreamPropertyHTTPCookieStorage;
// Extension, HTTP and FTP streams (read and write), set before Open: a
// CFString, the path of a netrc file (checked with CFNetworkCopyNetrcPath)
// whose entry for the URL's host gives the login when neither the URL nor
// the stream's own properties give a user name. HTTP sends it as Basic or
// Digest, whichever the server's challenge asks for; never before one.
extern const CFStreamPropertyKey kCFStreamPropertyNetrcFile;
extern const CFStreamPropertyKey kCFStreamPropertyFTPFetchResourceInfo;    // CFBoolean
extern const CFStreamPropertyKey kCFStreamPropertyFTPUsePassiveMode;       // CFBoolean; default true
// Extension, FTP streams, set before Open: CFNumber, TLS for an ftp:// URL:
// 0 none (default), 1 AUTH TLS when the server offers it, 2 required (a
// server that refuses AUTH TLS fails with -1200). With TLS every data
// connection is protected (PROT P) and the certificate is checked as for
// https. An ftps:// URL is TLS from the first byte (port 990 by default).
extern const CFStreamPropertyKey kCFStreamPropertyFTPUseTLS;
// Extension, FTP streams of an sftp URL, set before Open, CFStrings (a
// leading "~/" is the home folder). The private key to log in with
// (default ~/.ssh/id_ed25519, else ~/.ssh/id_rsa, when readable; a named key
// that cannot be read fails the open with -1212); its passphrase is the
// password, and a named key is the only way in offered. The known_hosts
// file the server's host key must be in (default ~/.ssh/known_hosts): an
// unknown key fails with -1210, another key than the file's with -1211,
// both before anything of the login is sent. "SHA256:" and 43 base64 digits
// pins the host key: that key is accepted whatever the file says, any other
// refused (-1211). Copied from a stream whose server showed its key: the
// key's fingerprint, "SHA256:...".
extern const CFStreamPropertyKey kCFStreamPropertySSHPrivateKeyFile;
extern const CFStreamPropertyKey kCFStreamPropertySSHKnownHostsFile;
extern const CFStreamPropertyKey kCFStreamPropertySSHHostKeySHA256;
extern const CFStreamPropertyKey kCFStreamPropertyFTPUserName;             // CFString
extern const CFStreamPropertyKey kCFStreamPropertyFTPPassword;             // CFString
extern const CFStreamPropertyKey kCFStreamPropertyFTPResourceSize;         // CFNumber (64-bit), once known
// Extension, write streams: set to kCFBooleanTrue once the last byte has been
// written. The stream then finishes the upload and sends End only after the
// server has confirmed the stored file, or Error with its reply code.
extern const CFStreamPropertyKey kCFStreamPropertyEndOfData;
// Extension, HTTP and FTP streams, set before Open: a CFNumber of seconds
// for connecting and for a stall (no byte for that long), in place of the
// process-wide CF_CONNECT_TIMEOUT and CF_STALL_TIMEOUT; 0 keeps those.
extern const CFStreamPropertyKey kCFStreamPropertyTimeout;
// Extension, FTP read streams of a file, set before Open: a CFNumber, the
// byte offset at which the transfer starts (REST before RETR); the resource
// size stays the size of the whole file.
extern const CFStreamPropertyKey kCFStreamPropertyFTPFileTransferOffset;
// Extension, FTP read streams of a folder, set before Open: a CFString, how
// the folder is listed: "list" (LIST, the default), "mlsd" (MLSD; a server
// that does not know it, answering 500, 501, 502 or 504, gets LIST in the
// same stream), "auto" (FEAT first: MLSD when its reply offers MLST, else
// LIST). Other values are refused.
extern const CFStreamPropertyKey kCFStreamPropertyFTPListCommand;
// Extension, HTTP, FTP and file streams (read and write), set before Open:
// a CFNumber, the most bytes per second the stream moves (0: no limit).
// Network streams are held back by their engine, file streams by a timer;
// nothing waits busily and no other stream is slowed.
extern const CFStreamPropertyKey kCFStreamPropertyMaxRate;
// Extension, read streams, set before Open: a CFDigestRef that the stream's
// data is added to as it arrives (on the engine thread for HTTP and FTP).
// See CFDigest below for where a resumed stream's data goes.
extern const CFStreamPropertyKey kCFStreamPropertyDataDigest;
// Extension, HTTP read streams, set before Open: a CFBoolean, default true.
// A response of status 2xx other than 206, without Content-Encoding, whose
// header carries a digest of its body (Repr-Digest or Content-Digest with
// sha-256 or sha-512; Digest with sha-512, sha-256, sha or md5; Content-MD5)
// has its body checked against it; a body that differs ends the stream in
// Error -1300. False: nothing is checked.
extern const CFStreamPropertyKey kCFStreamPropertyHTTPCheckServerDigest;
// Extension, FTP read streams of a file, set before Open: a CFBoolean, true
// asks the server for the file's time (MDTM) before the transfer.
extern const CFStreamPropertyKey kCFStreamPropertyFTPFetchModDate;
// Extension, read streams: a CFDate, the resource's modification time as
// its source gives it (HTTP Last-Modified of the final response, once the
// transfer is done; FTP MDTM when asked for, from before the first data; a
// file's own time), once known; null when it has none.
extern const CFStreamPropertyKey kCFStreamPropertyResourceModDate;
// Extension, FTP read streams of a file, set before Open, both: a CFDate and
// a CFNumber (64-bit), the time and size of a copy the caller has. When the
// server's MDTM is no later than that time and its SIZE is that size, RETR
// is not sent: the stream ends (End, no data) and
// kCFStreamPropertyResourceUnchanged gives kCFBooleanTrue.
extern const CFStreamPropertyKey kCFStreamPropertyFTPUnchangedSince;
extern const CFStreamPropertyKey kCFStreamPropertyFTPUnchangedSize;
extern const CFStreamPropertyKey kCFStreamPropertyResourceUnchanged;

// ---------------------------------------------------------------------------
// Digests (extension; OpenSSL underneath)
//
// A running digest of a resource's bytes, given to read streams with
// kCFStreamPropertyDataDigest. The data of a stream starts at a position of
// the resource: 0, the start of a 206's Content-Range, or an FTP transfer
// offset. Data at position 0 starts the digest afresh; data the digest has
// already covered (a resumed stream that repeats some bytes) is not added
// again; data past its end leaves a gap, and the digest has no value any
// more. Only the stream opened last adds to it. Thread-safe.

typedef struct __CFDigest* CFDigestRef;
typedef CFIndex CFDigestAlgorithm;
enum {
    kCFDigestMD5 = 1,
    kCFDigestSHA1 = 2,
    kCFDigestSHA256 = 3,
    kCFDigestSHA512 = 4,
};
CFTypeID CFDigestGetTypeID(void);
// A digest of no bytes; null for an unknown algorithm or without memory.
CFDigestRef CFDigestCreate(CFAllocatorRef a, CFDigestAlgorithm algorithm);
// The length of the algorithm's digests in bytes (16, 20, 32, 64; 0 unknown).
CFIndex CFDigestGetSize(CFDigestAlgorithm algorithm);
CFDigestAlgorithm CFDigestGetAlgorithm(CFDigestRef d);
// Adds bytes at the end (e.g. a partial file that a stream will continue).
void CFDigestUpdate(CFDigestRef d, const UInt8* bytes, CFIndex length);
// Adds length bytes of the open file fd from offset at the end: the
// digest's own thread reads them (with pread, on a copy of the descriptor,
// so fd may be closed at once), before any bytes added after them, and the
// caller does not wait for the read. A read that fails or finds the file
// shorter leaves a gap; CFDigestGetFileError then tells why. False when it
// cannot start (the digest is unchanged). Waits only while bytes added
// earlier are still being hashed.
Boolean CFDigestUpdateFromFile(CFDigestRef d, int fd, SInt64 offset, SInt64 length);
// Whether a file's bytes are still being read. Read streams hold their data
// back meanwhile (on their engine, not by waiting), so that the consumer
// never waits for the digest to take it.
Boolean CFDigestIsReadingFile(CFDigestRef d);
// Why a file's bytes could not all be read: the error number of the failed
// read, -1 when the file was shorter, 0 when nothing went wrong.
int CFDigestGetFileError(CFDigestRef d);
// Starts afresh: no bytes (a file being read is dropped).
void CFDigestReset(CFDigestRef d);
// The number of bytes covered.
SInt64 CFDigestGetLength(CFDigestRef d);
// Writes the digest of the bytes so far (CFDigestGetSize bytes) to value; the
// digest may go on. False when it has a gap.
Boolean CFDigestGetValue(CFDigestRef d, UInt8* value);

// ---------------------------------------------------------------------------
// HTTP messages and authentication

typedef struct __CFHTTPMessage* CFHTTPMessageRef;
extern const CFStringRef kCFHTTPVersion1_1;
// A request of this version is sent over HTTP/2 where an https server offers
// it (ALPN), else over HTTP/1.1; transfers of the process to the same host
// then share one connection. Plain http stays HTTP/1.1.
extern const CFStringRef kCFHTTPVersion2_0;
CFTypeID CFHTTPMessageGetTypeID(void);
CFHTTPMessageRef CFHTTPMessageCreateRequest(CFAllocatorRef a, CFStringRef method, CFURLRef url,
                                            CFStringRef version);
void CFHTTPMessageSetHeaderFieldValue(CFHTTPMessageRef m, CFStringRef name, CFStringRef value);
CFStringRef CFHTTPMessageCopyHeaderFieldValue(CFHTTPMessageRef m, CFStringRef name);  // case-insensitive name
// Every header field: names as received (or set) to their values, in the
// order they came; a name that came more than once holds its values joined
// by ", ". Bytes that are not UTF-8 are taken as Latin-1.
CFDictionaryRef CFHTTPMessageCopyAllHeaderFields(CFHTTPMessageRef m);
CFIndex CFHTTPMessageGetResponseStatusCode(CFHTTPMessageRef response);
// "HTTP/1.1 404 Not Found" as the server sent it; null for a request, or a
// line that is not UTF-8.
CFStringRef CFHTTPMessageCopyResponseStatusLine(CFHTTPMessageRef response);
CFURLRef CFHTTPMessageCopyRequestURL(CFHTTPMessageRef request);
// The request's method, as given ("GET").
CFStringRef CFHTTPMessageCopyRequestMethod(CFHTTPMessageRef request);
// The body a request sends from memory (retained; null removes it), and a
// copy of it (null when none).
void CFHTTPMessageSetBody(CFHTTPMessageRef m, CFDataRef body);
CFDataRef CFHTTPMessageCopyBody(CFHTTPMessageRef m);
// Creates a read stream for the request (the request is retained). The
// response header property is available before the first body bytes.
//
// How the method is sent: GET and HEAD without a body; POST, PUT and any
// other token with the request's body when it has one (Content-Length; a
// POST or PUT without one sends Content-Length: 0). The request's header
// fields go as set; a body without a Content-Type field goes without one.
// Redirects (kCFStreamPropertyHTTPShouldAutoredirect) follow what browsers
// do: 301, 302 and 303 after a POST, and 303 after any method but HEAD,
// continue as GET without the body; 307 and 308, and 301 and 302 after
// another method than POST, repeat the method and the body.
CFReadStreamRef CFReadStreamCreateForHTTPRequest(CFAllocatorRef a, CFHTTPMessageRef request);
// The same with the body read from requestBody, a file read stream
// (CFReadStreamCreateWithFile) that has not been opened, in place of the
// message's own body. The stream takes the file's path: it opens the file
// itself at Open (a missing file, a folder, a pipe or device, one it may
// not read fail the Open with the errors of file streams, naming that
// file), sends its size as Content-Length and reads it in pieces as the
// connection takes them, from its start again for a redirect that repeats
// the body; the caller's stream is never opened or read. Null when
// requestBody is not such a stream.
CFReadStreamRef CFReadStreamCreateForStreamedHTTPRequest(CFAllocatorRef a, CFHTTPMessageRef requestHeaders,
                                                         CFReadStreamRef requestBody);

typedef struct _CFHTTPAuthentication* CFHTTPAuthenticationRef;
extern const CFStringRef kCFHTTPAuthenticationUsername;
extern const CFStringRef kCFHTTPAuthenticationPassword;
CFTypeID CFHTTPAuthenticationGetTypeID(void);
// From a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate) response; Basic
// and Digest (MD5, SHA-256; qop auth). Null when no usable challenge.
CFHTTPAuthenticationRef CFHTTPAuthenticationCreateFromResponse(CFAllocatorRef a, CFHTTPMessageRef response);
// False once credentials applied with it were answered by a new challenge
// (rejected), except a Digest stale=true renewal.
Boolean CFHTTPAuthenticationIsValid(CFHTTPAuthenticationRef auth, CFStreamError* error);
Boolean CFHTTPAuthenticationRequiresUserNameAndPassword(CFHTTPAuthenticationRef auth);
// Adds the Authorization (or Proxy-Authorization) header to the request.
Boolean CFHTTPMessageApplyCredentialDictionary(CFHTTPMessageRef request, CFHTTPAuthenticationRef auth,
                                               CFDictionaryRef dict, CFStreamError* error);

// ---------------------------------------------------------------------------
// Cookie storage (extension; libcurl's cookie engine)
//
// A jar of HTTP cookies that the HTTP read streams given it
// (kCFStreamPropertyHTTPCookieStorage) send and fill, with libcurl's rules:
// a cookie goes back only to the host that set it (or, with a Domain the
// host lies in, to that domain; never a public suffix or an IP address
// other than the host's own), below its path, over https only when Secure,
// until it expires. Thread-safe; the streams use it from their engines'
// threads through copies, never at the same time as a caller.

typedef struct __CFHTTPCookieStorage* CFHTTPCookieStorageRef;
CFTypeID CFHTTPCookieStorageGetTypeID(void);
// An empty jar; null without memory.
CFHTTPCookieStorageRef CFHTTPCookieStorageCreate(CFAllocatorRef a);
// The cookies in the jar.
CFIndex CFHTTPCookieStorageGetCount(CFHTTPCookieStorageRef s);
// Adds the cookies of a cookie file in the Netscape format (path: UTF-8).
// 0, or an errno: ENOENT for a missing file (the jar as it was), EISDIR,
// EINVAL for what is not a regular file, EFBIG over 64 MiB.
SInt32 CFHTTPCookieStorageLoadFile(CFHTTPCookieStorageRef s, const char* path);
// Writes the jar's cookies that have not expired (session cookies too) to
// path in the Netscape format, as a new file of mode 0600 that takes the
// place of the old one. 0, or an errno: ELOOP when path is a symbolic link
// (nothing is written through a link), EISDIR or EINVAL when it is no
// regular file.
SInt32 CFHTTPCookieStorageSaveFile(CFHTTPCookieStorageRef s, const char* path);

// ---------------------------------------------------------------------------
// FTP listings

extern const CFStringRef kCFFTPResourceMode;     // CFNumber: permission bits (0777 and setuid/setgid/sticky)
extern const CFStringRef kCFFTPResourceName;     // CFString
extern const CFStringRef kCFFTPResourceOwner;    // CFString
extern const CFStringRef kCFFTPResourceGroup;    // CFString
extern const CFStringRef kCFFTPResourceLink;     // CFString, "" when none
extern const CFStringRef kCFFTPResourceSize;     // CFNumber, 64-bit
extern const CFStringRef kCFFTPResourceType;     // CFNumber: directory-entry type (4 dir, 8 file, 10 link, ...)
extern const CFStringRef kCFFTPResourceModDate;  // CFDate
// Parses one raw entry (one line) from the start of buffer: returns the bytes
// consumed (> 0) with *parsed = a new dictionary or null (a line that names
// no entry, e.g. "total 12" or a blank line); 0 when no complete line is
// there yet; -1 when the bytes cannot be a listing.
CFIndex CFFTPCreateParsedResourceListing(CFAllocatorRef a, const UInt8* buffer, CFIndex len,
                                         CFDictionaryRef* parsed);
// Extension: of the listing that this thread's parser calls are reading
// (inside a stream's callbacks, the listing of that stream), the number of
// lines that no layout could read and that were consumed without an entry
// (not counting blank lines, totals, headers and summaries, "." and "..");
// and up to capacity bytes of the first of them, raw, into first.
CFIndex CFFTPListingGetSkippedLines(UInt8* first, CFIndex capacity, CFIndex* firstLength);

// ---------------------------------------------------------------------------
// Logins from a netrc file (extension)

// The netrc file: $NETRC when set, else .netrc in $HOME (or the user's home
// folder). *path is the path looked at (the caller releases it; null only
// when there is no home folder). Returns 0 when the file may be used: a
// regular file of this process's user that no other user may read or
// write. Else an errno: ENOENT (no such file), EACCES (group or others
// may read or write it), EPERM (another user owns it), EINVAL (not a
// regular file), or what opening it gave.
SInt32 CFNetworkCopyNetrcPath(CFStringRef* path);

// ---------------------------------------------------------------------------
// Shutdown (an extension for the host)

// Network transfers run on engine threads inside libcurl. The host calls this
// once before it exits, from its main thread, after its streams are closed or
// released: every engine leaves curl for good at its next turn, and the call
// returns once all have or after 100 ms at most (an engine inside a blocking
// FTP step then parks when that step ends; nothing it uses is freed at exit).
// A network stream opened afterwards fails to open (POSIX ECANCELED). Without
// the call the same runs as an exit handler, after the host's own.
void CFNetworkShutdown(void);

// ---------------------------------------------------------------------------
// Wire trace (an extension for the host: norv -v)

// What network transfers say and hear, one line at a time (without its line
// end): kind '>' a request header line or FTP command sent, '<' a response
// header line or FTP reply received, '*' what the transfer does (connecting,
// the TLS version, the server certificate's subject). A password never
// reaches it: FTP's "PASS x" comes as "PASS ****", an Authorization or
// Proxy-Authorization value as its scheme and "****", and the value of each
// cookie in Cookie and Set-Cookie lines as "****" (names and a Set-Cookie's
// attributes stay). fn is called from the
// engine threads, at any time, possibly from two at once; null ends the
// trace. Transfers opened after the call are traced.
typedef void (*CFNetworkTraceCallBack)(void* info, char kind, const char* line);
void CFNetworkSetTrace(CFNetworkTraceCallBack fn, void* info);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif
