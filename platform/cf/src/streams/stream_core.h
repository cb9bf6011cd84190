// Inside the stream framework: the state every stream shares (status, error,
// client, scheduling) and the delivery of its events through the run loop.
// Each stream kind (file, HTTP, FTP read, FTP write) derives from Stream and
// fills in the hooks; the public CFReadStream/CFWriteStream calls of
// stream_core.cpp check the shared state and call them.
#pragma once

#include <string>

#include "cf.h"
#include "errors/error_text.h"
#include "listing/ftp_listing_state.h"
#include "objects/object.h"
#include "runloop/source_table.h"

namespace cf {

class Stream {
public:
    explicit Stream(bool writer) : writer(writer) {}
    virtual ~Stream() { listing_state_free(listing_state); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // --- Hooks of the stream kind -------------------------------------
    // Open: starts the transfer; false when it cannot start (the kind has
    // called fail_open with the reason). Runs once, from CFxStreamOpen.
    virtual bool start() = 0;
    // Stops the transfer and frees its resources; no callback of the kind
    // runs afterwards. Runs once, at Close or at the last release.
    virtual void stop() = 0;
    virtual CFIndex read(UInt8*, CFIndex) { return -1; }
    virtual CFIndex write(const UInt8*, CFIndex) { return -1; }
    // Whether a HasBytesAvailable / CanAcceptBytes event would be true now;
    // checked again when such an event is about to be delivered.
    virtual bool has_bytes() const { return false; }
    virtual bool can_accept() const { return false; }
    virtual bool set_property(CFStringRef, CFTypeRef) { return false; }
    virtual CFTypeRef copy_property(CFStringRef) { return nullptr; }

    // --- Shared state -------------------------------------------------
    const bool writer;
    CFTypeRef handle = nullptr;  // the CF object that owns this (never retained by it)
    CFStreamStatus status = kCFStreamStatusNotOpen;
    CFStreamError error = {0, 0};
    ErrorContext cause;  // what the error concerns, for CFxStreamCopyError

    // Client
    CFOptionFlags client_flags = 0;
    void* client_cb = nullptr;  // CFReadStreamClientCallBack or CFWriteStreamClientCallBack
    void* client_info = nullptr;

    // Scheduling and delivery (run loop only)
    bool scheduled = false;
    SourceId queued;  // its place in the run loop's event queue, if any
    // Waiting for a place in the queue that could not be allocated: linked
    // into the loop's list of such streams, which needs no memory.
    bool awaiting_queue = false;
    Stream* next_awaiting = nullptr;
    bool in_callback = false;
    // A bytes-available event reached the client and it has not read since:
    // the next one waits for a Read, however much more data arrives.
    bool bytes_announced = false;
    unsigned pending = 0;      // event bits waiting for delivery
    bool finished = false;     // End or Error was posted: nothing follows
    bool stopped = false;      // stop() has run

    // What the listing parser learnt of this stream's data: its callbacks
    // run with it as the parser's state, so a listing read from this
    // stream is one transfer to the parser, and its state goes with it.
    ListingState* listing_state = nullptr;

    // Posts an event for delivery from the run loop (queued at once when the
    // stream is scheduled, else kept until it is). Ignored once End or Error
    // has been posted. Never delivers anything itself.
    void post(CFStreamEventType event);
    // The transfer failed: status Error, the error kept, Error posted once;
    // pending data events are dropped. Ignored after End or Error.
    void fail(CFStreamErrorDomain domain, SInt32 code);
    // Open could not start the transfer: status Error and the error, no event.
    void fail_open(CFStreamErrorDomain domain, SInt32 code);
    // The transfer ended cleanly and its data is drained: status AtEnd, End.
    void end();
    // The caller ends the transfer: it stops, and Error (-128) is posted.
    // Ignored after End or Error, after a stop, and before Open.
    void cancel();
    // Drops every pending event and leaves the queue.
    void drop_events();

    // Runs from the run loop: delivers one pending event to the client.
    // Returns whether the client's callback ran.
    bool dispatch_one();
};

// The objects that the public handles point at.
struct StreamObject {
    CFObjectHeader header;
    Stream* impl;
};

// Wraps a new stream in a read or write stream object (refcount 1). The
// object deletes the stream at its last release, after stopping it.
CFReadStreamRef make_read_stream(Stream* impl);
CFWriteStreamRef make_write_stream(Stream* impl);

// The path of a file read stream that has not been opened yet; false for
// any other stream.
bool file_read_stream_path(CFReadStreamRef s, std::string* path);

// Seconds from the environment variable name (tests shorten timeouts this
// way), or fallback when it is unset or not a positive number.
double env_seconds(const char* name, double fallback);

// Compares a property key with one of the key constants.
bool key_is(CFStringRef key, CFStringRef constant);

// The UTF-8 text of a CF string ("" for null or a non-string).
std::string string_text(CFTypeRef s);

}  // namespace cf
