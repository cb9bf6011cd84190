// Shared stream state and event delivery, and the public CFReadStream and
// CFWriteStream calls, which check the shared state and hand the rest to the
// stream kind.
//
// Events are only ever queued here; the run loop delivers them one at a
// time through dispatch_one, in the order OpenCompleted, HasBytesAvailable /
// CanAcceptBytes, End or Error, and never to a stream whose callback is
// still running (a nested run loop skips it until the callback returns).
#include "streams/stream_core.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <new>

#include "objects/core.h"
#include "runloop/runloop.h"
#include "export_boundary.h"

namespace cf {

// Folds the event into the pending bit mask, so two posts of one kind before delivery make a
// single callback. End and Error also set finished, which shuts out whatever is posted later: the
// first of them wins. On an unscheduled stream the bit just waits until schedule() queues the
// stream.
void Stream::post(CFStreamEventType event) {
    if (finished || stopped) {
        return;
    }
    pending |= event;
    if (event == kCFStreamEventEndEncountered || event == kCFStreamEventErrorOccurred) {
        finished = true;
    }
    if (scheduled) {
        loop_enqueue_stream(this);
    }
}

void Stream::fail(CFStreamErrorDomain domain, SInt32 code) {
    if (finished || stopped) {
        return;
    }
    status = kCFStreamStatusError;
    error = CFStreamError{domain, code};
    // The client still hears of the open before the error, but announcements of data are dropped.
    // With OpenCompleted and HasBytesAvailable pending, the mask ends up as OpenCompleted and
    // ErrorOccurred.
    pending &= kCFStreamEventOpenCompleted;
    // Left to post() to set finished: were it set here first, post() would return early and the
    // error would never be queued.
    post(kCFStreamEventErrorOccurred);
}

// Reports a failure through status and error alone, without an event. It sets finished itself, as
// post() is not called, and clears the OpenCompleted that open() posted before start(), so the
// client is not told of an open that failed.
void Stream::fail_open(CFStreamErrorDomain domain, SInt32 code) {
    status = kCFStreamStatusError;
    error = CFStreamError{domain, code};
    finished = true;
    drop_events();
}

// Unlike fail(), keeps pending data events. Once the status is AtEnd, CFReadStreamRead returns 0
// without asking read(), so a stream kind must have handed out its last byte before it calls this.
void Stream::end() {
    if (finished || stopped) {
        return;
    }
    status = kCFStreamStatusAtEnd;
    post(kCFStreamEventEndEncountered);
}

void Stream::cancel() {
    if (finished || stopped || status == kCFStreamStatusNotOpen) {
        return;
    }
    // Must come before stopped is set, since fail() does nothing on a stopped stream. The error
    // event stays pending, and dispatch_one() does not look at stopped, so a scheduled client is
    // still told of the cancel.
    fail(kCFStreamErrorDomainNetwork, kCFStreamErrorCancelled);
    stopped = true;
    stop();
}

// Clears both halves of the queueing, the mask and the run loop's entry. finalize_stream relies on
// this before it deletes the stream.
void Stream::drop_events() {
    pending = 0;
    loop_remove_stream(this);
}

// Handles at most one event a call. True means a callback ran; false can also mean that an event
// was discarded, because it was stale or the client had not asked for it.
bool Stream::dispatch_one() {
    if (!scheduled || pending == 0 || in_callback) {
        // A stream whose callback runs (nested run loop) is queued again
        // when the callback returns.
        return false;
    }
    // The order of this array, not the bit values, decides which event goes first. With
    // OpenCompleted and EndEncountered both pending, this call takes the open and leaves the end
    // for a later turn.
    static const CFStreamEventType order[] = {
        kCFStreamEventOpenCompleted, kCFStreamEventHasBytesAvailable, kCFStreamEventCanAcceptBytes,
        kCFStreamEventEndEncountered, kCFStreamEventErrorOccurred,
    };
    CFStreamEventType event = kCFStreamEventNone;
    for (CFStreamEventType e : order) {
        if (pending & e) {
            event = e;
            break;
        }
    }
    // Cleared before the callback runs, so the same event posted from inside the callback sets the
    // bit afresh instead of being wiped afterwards.
    pending &= ~event;
    // Data events are checked again: a Read or Write since the post may
    // have taken what they announced. Bytes are announced once until the
    // client reads, so one that stops reading is not woken for each arrival.
    if ((event == kCFStreamEventHasBytesAvailable && (!has_bytes() || bytes_announced)) ||
        (event == kCFStreamEventCanAcceptBytes && !can_accept())) {
        event = kCFStreamEventNone;
    }
    // An event the client did not ask for is used up here, not saved: a client set later will not
    // receive it.
    if (event != kCFStreamEventNone && (client_flags & event) && client_cb != nullptr) {
        // The callback may close and release this stream: keep it alive,
        // and let it go however the callback leaves.
        struct Hold {
            Stream* s;
            CFTypeRef h;
            // The order matters: in_callback is cleared before the stream is queued again, and the
            // release comes last because it may free s. If the callback closed the stream, pending
            // is 0 and nothing is queued.
            ~Hold() {
                s->in_callback = false;
                if (s->pending != 0 && s->scheduled) {
                    loop_enqueue_stream(s);
                }
                CFRelease(h);
            }
        } hold{this, CFRetain(handle)};
        in_callback = true;
        if (event == kCFStreamEventHasBytesAvailable) {
            // Set before the call, so that a Read inside the callback can clear it. Set
            // afterwards, it would undo that and suppress the next announcement.
            bytes_announced = true;
        }
        ListingScope listing(&listing_state);
        // set_client stores the callback untyped, so writer must agree with the kind of reference
        // the stream was made as, or the cast would call through the wrong function type.
        if (writer) {
            reinterpret_cast<CFWriteStreamClientCallBack>(client_cb)((CFWriteStreamRef)handle, event, client_info);
        } else {
            reinterpret_cast<CFReadStreamClientCallBack>(client_cb)((CFReadStreamRef)handle, event, client_info);
        }
        return true;
    }
    // The event was discarded, but others may remain. If HasBytesAvailable was stale and
    // EndEncountered is pending, this call returns false and the end gets its own turn.
    if (pending != 0) {
        loop_enqueue_stream(this);
    }
    return false;
}

namespace {

// Null passes through for the callers to test. Any other reference must be an object built by
// make_stream, as the cast does not check the type.
Stream* impl_of(CFTypeRef s) {
    return s == nullptr ? nullptr : reinterpret_cast<const StreamObject*>(s)->impl;
}

// Runs when the object is destroyed. stop() is called here only if neither cancel() nor close()
// has done so, and stopped is set first so that anything stop() posts is ignored.
void finalize_stream(CFObjectHeader* h) {
    auto* obj = reinterpret_cast<StreamObject*>(h);
    Stream* s = obj->impl;
    if (!s->stopped) {
        s->stopped = true;
        s->stop();
    }
    // Keeps the loop's count of scheduled streams balanced when a stream is released without being
    // unscheduled.
    if (s->scheduled) {
        s->scheduled = false;
        loop_count_scheduled(-1);
    }
    s->drop_events();
    delete s;
    delete obj;
}

// Takes ownership of impl, also on failure, when it is deleted. The object owns impl, while
// impl->handle is a plain back pointer: retaining it would form a cycle and the stream would never
// be freed.
CFTypeRef make_stream(Stream* impl, CFTypeID type) {
    auto* obj = new (std::nothrow) StreamObject;
    if (obj == nullptr) {
        delete impl;
        return nullptr;
    }
    CFObjectInit(&obj->header, type, finalize_stream);
    obj->impl = impl;
    impl->handle = obj;
    return obj;
}

bool set_client(Stream* s, CFOptionFlags flags, void* cb, CFStreamClientContext* ctx) {
    if (s == nullptr) {
        return false;
    }
    // Zero flags or a null callback removes the client. Pending events are left alone, and
    // dispatch_one() discards them while no client is set.
    if (flags == 0 || cb == nullptr) {
        s->client_flags = 0;
        s->client_cb = nullptr;
        s->client_info = nullptr;
        return true;
    }
    s->client_flags = flags;
    s->client_cb = cb;
    // Only info is taken from the context and nothing is retained, so the caller keeps it alive
    // while the client is set.
    s->client_info = ctx != nullptr ? ctx->info : nullptr;
    return true;
}

void schedule(Stream* s) {
    // Scheduling twice counts once, which matches the single decrement in unschedule().
    if (s == nullptr || s->scheduled) {
        return;
    }
    s->scheduled = true;
    loop_count_scheduled(1);
    // Events posted before scheduling were only kept in the mask, so the stream is queued for them
    // now.
    if (s->pending != 0 && !s->stopped) {
        loop_enqueue_stream(s);
    }
}

void unschedule(Stream* s) {
    if (s == nullptr || !s->scheduled) {
        return;
    }
    s->scheduled = false;
    loop_count_scheduled(-1);
    // Events not yet delivered are lost, not held for a later schedule().
    s->drop_events();
}

bool open(Stream* s) {
    // A stream opens once: after a close or a failure its status is no longer NotOpen.
    if (s == nullptr || s->status != kCFStreamStatusNotOpen) {
        return false;
    }
    // Status and event are set before start(), so that a failure inside start() can replace the
    // status and withdraw the event. Done afterwards, they would overwrite that failure.
    s->status = kCFStreamStatusOpen;
    s->post(kCFStreamEventOpenCompleted);
    if (!s->start()) {
        return false;
    }
    return true;
}

void close(Stream* s) {
    if (s == nullptr) {
        return;
    }
    // Taken before stop() and the change to Closed. Only a stream that was still running gets the
    // Cancelled error; one that had ended or failed keeps the error it had.
    bool running = s->status == kCFStreamStatusOpening || s->status == kCFStreamStatusOpen ||
                   s->status == kCFStreamStatusReading || s->status == kCFStreamStatusWriting;
    if (!s->stopped) {
        s->stopped = true;
        s->stop();
    }
    if (running) {
        s->error = CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorCancelled};
    }
    s->status = kCFStreamStatusClosed;
    s->finished = true;
    unschedule(s);
    // Needed besides unschedule(), which returns early for an unscheduled stream and would leave
    // its pending bits set.
    s->drop_events();
}

}  // namespace

CFReadStreamRef make_read_stream(Stream* impl) {
    return (CFReadStreamRef)make_stream(impl, kCFTypeIDReadStream);
}

CFWriteStreamRef make_write_stream(Stream* impl) {
    return (CFWriteStreamRef)make_stream(impl, kCFTypeIDWriteStream);
}

double env_seconds(const char* name, double fallback) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') {
        return fallback;
    }
    char* end = nullptr;
    double d = strtod(v, &end);
    // The whole text must be a number: "2.5" gives 2.5, while "10s" stops at the s and gives the
    // fallback. Writing !(d > 0) also refuses NaN, which d <= 0 would let through.
    if (end == v || *end != '\0' || !(d > 0) || d > 1e6) {
        // Said once per process and variable: the library has no console of
        // its own, and a setting taken without a word leaves the user
        // guessing why the timeout is not theirs.
        static std::mutex said_lock;
        static std::set<std::string> said;
        std::lock_guard<std::mutex> hold(said_lock);
        if (said.insert(name).second) {
            fprintf(stderr, "%s=%s is not a number of seconds (more than 0, at most 1000000): %g s is used\n", name,
                    v, fallback);
        }
        return fallback;
    }
    return d;
}

// Compares the pointers first, then the text, so a client's own string with the same characters
// counts as the constant.
bool key_is(CFStringRef key, CFStringRef constant) {
    if (key == constant) {
        return true;
    }
    if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) {
        return false;
    }
    return CFStringCompare(key, constant, 0) == kCFCompareEqualTo;
}

std::string string_text(CFTypeRef s) {
    // Null, a wrong type and an empty string all give "", so a caller that must tell them apart
    // checks the type first.
    if (s == nullptr || CFGetTypeID(s) != CFStringGetTypeID()) {
        return std::string();
    }
    // All its bytes, a NUL among them: the callers refuse a path or a login
    // that holds one, which a C string would have cut short instead.
    return CFStringCopyStd((CFStringRef)s);
}

}  // namespace cf

using namespace cf;

extern "C" {

CFTypeID CFReadStreamGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDReadStream;
} EXPORT_END(CFReadStreamGetTypeID, 0)

CFTypeID CFWriteStreamGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDWriteStream;
} EXPORT_END(CFWriteStreamGetTypeID, 0)

Boolean CFReadStreamSetClient(CFReadStreamRef s, CFOptionFlags flags, CFReadStreamClientCallBack cb,
                              CFStreamClientContext* ctx) EXPORT_MAIN_THREAD {
    return set_client(impl_of(s), flags, reinterpret_cast<void*>(cb), ctx);
} EXPORT_END(CFReadStreamSetClient, false)

Boolean CFWriteStreamSetClient(CFWriteStreamRef s, CFOptionFlags flags, CFWriteStreamClientCallBack cb,
                               CFStreamClientContext* ctx) EXPORT_MAIN_THREAD {
    return set_client(impl_of(s), flags, reinterpret_cast<void*>(cb), ctx);
} EXPORT_END(CFWriteStreamSetClient, false)

void CFReadStreamScheduleWithRunLoop(CFReadStreamRef s, CFRunLoopRef, CFRunLoopMode) EXPORT_MAIN_THREAD {
    // The run loop and mode are ignored: a stream is either scheduled or not, and one unschedule
    // ends it whatever mode is given.
    schedule(impl_of(s));
} EXPORT_END(CFReadStreamScheduleWithRunLoop)

void CFReadStreamUnscheduleFromRunLoop(CFReadStreamRef s, CFRunLoopRef, CFRunLoopMode) EXPORT_MAIN_THREAD {
    unschedule(impl_of(s));
} EXPORT_END(CFReadStreamUnscheduleFromRunLoop)

void CFWriteStreamScheduleWithRunLoop(CFWriteStreamRef s, CFRunLoopRef, CFRunLoopMode) EXPORT_MAIN_THREAD {
    schedule(impl_of(s));
} EXPORT_END(CFWriteStreamScheduleWithRunLoop)

void CFWriteStreamUnscheduleFromRunLoop(CFWriteStreamRef s, CFRunLoopRef, CFRunLoopMode) EXPORT_MAIN_THREAD {
    unschedule(impl_of(s));
} EXPORT_END(CFWriteStreamUnscheduleFromRunLoop)

Boolean CFReadStreamOpen(CFReadStreamRef s) EXPORT_MAIN_THREAD {
    return open(impl_of(s));
} EXPORT_END(CFReadStreamOpen, false)

Boolean CFWriteStreamOpen(CFWriteStreamRef s) EXPORT_MAIN_THREAD {
    return open(impl_of(s));
} EXPORT_END(CFWriteStreamOpen, false)

CFIndex CFReadStreamRead(CFReadStreamRef stream, UInt8* buffer, CFIndex len) EXPORT_MAIN_THREAD {
    Stream* s = impl_of(stream);
    if (s == nullptr || buffer == nullptr || len < 0) {
        return -1;
    }
    // At the end a read gives 0, while an unopened, failed or closed stream gives -1, so callers
    // can tell the end from an error.
    switch (s->status) {
    case kCFStreamStatusAtEnd:
        return 0;
    case kCFStreamStatusOpen:
    case kCFStreamStatusReading:
        if (len == 0) {
            return 0;
        }
        // Lets dispatch_one() announce bytes again. A read of length 0 returns above and does not,
        // since it takes nothing.
        s->bytes_announced = false;
        return s->read(buffer, len);
    default:
        return -1;
    }
} EXPORT_END(CFReadStreamRead, -1)

CFIndex CFWriteStreamWrite(CFWriteStreamRef stream, const UInt8* buffer, CFIndex len) EXPORT_MAIN_THREAD {
    Stream* s = impl_of(stream);
    if (s == nullptr || buffer == nullptr || len < 0) {
        return -1;
    }
    // There is no end case as for reads: a write to a stream at its end gives -1.
    if (s->status != kCFStreamStatusOpen && s->status != kCFStreamStatusWriting) {
        return -1;
    }
    return len == 0 ? 0 : s->write(buffer, len);
} EXPORT_END(CFWriteStreamWrite, -1)

Boolean CFReadStreamHasBytesAvailable(CFReadStreamRef stream) EXPORT_MAIN_THREAD {
    Stream* s = impl_of(stream);
    // The status is tested first, so has_bytes() is not asked before the open or after the end.
    return s != nullptr && s->status == kCFStreamStatusOpen && s->has_bytes();
} EXPORT_END(CFReadStreamHasBytesAvailable, false)

Boolean CFWriteStreamCanAcceptBytes(CFWriteStreamRef stream) EXPORT_MAIN_THREAD {
    Stream* s = impl_of(stream);
    return s != nullptr && s->status == kCFStreamStatusOpen && s->can_accept();
} EXPORT_END(CFWriteStreamCanAcceptBytes, false)

CFStreamStatus CFReadStreamGetStatus(CFReadStreamRef s) EXPORT_MAIN_THREAD {
    // A null stream reports the Error status, though CFReadStreamGetError gives a zero error for
    // it.
    return s == nullptr ? CFStreamStatus{kCFStreamStatusError} : impl_of(s)->status;
} EXPORT_END(CFReadStreamGetStatus, kCFStreamStatusError)

CFStreamStatus CFWriteStreamGetStatus(CFWriteStreamRef s) EXPORT_MAIN_THREAD {
    return s == nullptr ? CFStreamStatus{kCFStreamStatusError} : impl_of(s)->status;
} EXPORT_END(CFWriteStreamGetStatus, kCFStreamStatusError)

CFStreamError CFReadStreamGetError(CFReadStreamRef s) EXPORT_MAIN_THREAD {
    return s == nullptr ? CFStreamError{0, 0} : impl_of(s)->error;
} EXPORT_END(CFReadStreamGetError, CFStreamError{0, 0})

CFStreamError CFWriteStreamGetError(CFWriteStreamRef s) EXPORT_MAIN_THREAD {
    return s == nullptr ? CFStreamError{0, 0} : impl_of(s)->error;
} EXPORT_END(CFWriteStreamGetError, CFStreamError{0, 0})

void CFReadStreamClose(CFReadStreamRef s) EXPORT_MAIN_THREAD {
    close(impl_of(s));
} EXPORT_END(CFReadStreamClose)

void CFReadStreamCancel(CFReadStreamRef s) EXPORT_MAIN_THREAD {
    if (Stream* impl = impl_of(s)) {
        // Unlike close, a cancel leaves the stream scheduled and posts an error event for the
        // client.
        impl->cancel();
    }
} EXPORT_END(CFReadStreamCancel)

void CFWriteStreamCancel(CFWriteStreamRef s) EXPORT_MAIN_THREAD {
    if (Stream* impl = impl_of(s)) {
        impl->cancel();
    }
} EXPORT_END(CFWriteStreamCancel)

void CFWriteStreamClose(CFWriteStreamRef s) EXPORT_MAIN_THREAD {
    close(impl_of(s));
} EXPORT_END(CFWriteStreamClose)

Boolean CFReadStreamSetProperty(CFReadStreamRef s, CFStreamPropertyKey key, CFTypeRef value) EXPORT_MAIN_THREAD {
    Stream* impl = impl_of(s);
    // The status is not checked here, so each stream kind decides whether a property may still
    // change after the open.
    return impl != nullptr && key != nullptr && impl->set_property(key, value);
} EXPORT_END(CFReadStreamSetProperty, false)

Boolean CFWriteStreamSetProperty(CFWriteStreamRef s, CFStreamPropertyKey key, CFTypeRef value) EXPORT_MAIN_THREAD {
    Stream* impl = impl_of(s);
    return impl != nullptr && key != nullptr && impl->set_property(key, value);
} EXPORT_END(CFWriteStreamSetProperty, false)

CFTypeRef CFReadStreamCopyProperty(CFReadStreamRef s, CFStreamPropertyKey key) EXPORT_MAIN_THREAD {
    Stream* impl = impl_of(s);
    // Under the Core Foundation Copy rule the caller releases the result.
    return impl == nullptr || key == nullptr ? nullptr : impl->copy_property(key);
} EXPORT_END(CFReadStreamCopyProperty, nullptr)

CFTypeRef CFWriteStreamCopyProperty(CFWriteStreamRef s, CFStreamPropertyKey key) EXPORT_MAIN_THREAD {
    Stream* impl = impl_of(s);
    return impl == nullptr || key == nullptr ? nullptr : impl->copy_property(key);
} EXPORT_END(CFWriteStreamCopyProperty, nullptr)

}  // extern "C"
