// Inside the stream framework: what the HTTP and FTP read streams share, a
// curl download into a bounded ring that the consumer drains with Read.
//
// Two halves. The CurlReader is the transfer: its curl callbacks run on the
// engine thread, copy each chunk whole into the ring and tell the main
// thread; when the chunk does not fit within the ring's bound they pause the
// transfer (curl keeps the chunk and delivers it again on resume). The
// CurlReadStream is the stream the caller holds, on the main thread: it
// turns what the reader delivers into events and drains the ring with Read.
// A Read that leaves at least kResumeRoom free asks the engine to resume. So
// a consumer that stops reading holds the memory at one ring plus curl's one
// receive buffer; the ring starts at kRingFirst and grows only while the
// consumer falls behind.
#pragma once

#include <memory>

#include "streams/byte_ring.h"
#include "streams/content_decoder.h"
#include "streams/data_options.h"
#include "engine/curl_engine.h"
#include "streams/stream_core.h"

namespace cf {

class CurlReadStream;

class CurlReader : public CurlTransfer {
public:
    static constexpr size_t kRingFirst = 128 * 1024;
    static constexpr size_t kRingSize = 1024 * 1024;
    static constexpr size_t kResumeRoom = 16 * 1024;

    // What the rings of all read streams together may grow beyond their
    // first blocks.
    static constexpr size_t kRingBudget = 8 * 1024 * 1024;

    CurlReader();
    // What the rings of all read streams hold beyond their first blocks now.
    static size_t ring_growth();

    // --- Engine thread: hooks of the kind -------------------------------
    // Each header line (HTTP) or server reply (FTP), with its line break;
    // false aborts the transfer (set local_error first).
    virtual bool header_line(const char* line, size_t len) = 0;
    // Before the first byte of data is buffered, and when the transfer is
    // done (FTP learns the resource size there, HTTP marks the final
    // response to be counted).
    virtual void before_data() {}
    // The error of a failed transfer.
    virtual CFStreamError map_error(CURLcode rc) { return curl_engine_map_error(easy, rc, ftp); }
    // When curl reports success: an error number if the kind finds the
    // response incomplete nonetheless, else 0.
    virtual SInt32 incomplete_error() { return 0; }
    // When curl reports a failure: true if the kind takes it for a complete
    // answer without body instead (a proxy's 407 to CONNECT).
    virtual bool failure_is_answer(CURLcode) { return false; }

    // A cause the reader found itself (e.g. an oversized header), reported
    // instead of curl's result; 0 when none. Engine thread.
    SInt32 local_error = 0;

    // The digests the data goes into (set up on the main thread before
    // start): the server's check as curl hands the data over (engine
    // thread), the caller's digest as Read takes it from the ring (main
    // thread); and whether the resource's time is asked for.
    DataCheck check;
    bool want_mod_date = false;
    // Bytes per second the data may arrive at, 0: any (set before start).
    double max_rate = 0;
    // The resource's time curl learnt (seconds since 1970), -1 while none;
    // under mu.
    SInt64 mod_time = -1;

    // Sets the callbacks on easy (main thread, before start).
    void install_callbacks(const TransferTimeout& timeout);
    // Whether any byte of data arrived; the main thread reads it once the
    // outcome is known.
    bool data_seen() const { return data_seen_; }
    void transfer_done(CURLcode rc) final;
    // A timed pause is over: the transfer goes on (or meets its cause again).
    void on_wake() final;
    void deliver() final;
    void fail_out_of_memory() noexcept final;

    // The stream it delivers to; null once the stream has stopped. Main
    // thread only.
    CurlReadStream* stream = nullptr;

    // --- Shared, under mu -----------------------------------------------
    // A body in a content coding: curl's chunks go through the decoder
    // into the ring. What does not fit waits in pending_in (the rest of one
    // chunk at most) while the transfer pauses; Read decodes it as room
    // comes free, and the transfer resumes once it is used up. Set by the
    // kind on the engine thread before the first body byte.
    std::unique_ptr<ContentDecoder> decoder;
    std::string pending_in;
    bool decoder_fed = false;         // a coded byte has arrived
    std::string decode_failure;       // why decoding failed, "" while it has not
    // Decodes pending_in into the ring as far as it fits; false when the
    // coding is corrupt (decode_failure says why). Under mu.
    bool decode_pending();

    ByteRing ring;
    size_t refused = 0;  // the size of the chunk that made the transfer pause
    enum class Outcome { Running, Done, Failed } outcome = Outcome::Running;
    CFStreamError failure = {0, 0};

private:
    static size_t on_write(char* data, size_t size, size_t nmemb, void* self);
    // on_write for a coded body.
    size_t write_coded(const char* data, size_t n);
    static size_t on_header(char* data, size_t size, size_t nmemb, void* self);

    // Whether the rate limit lets a chunk of n bytes in now; when not, the
    // transfer is to pause until the engine wakes it. Engine thread.
    bool rate_allows(size_t n);
    // Whether the caller's digest is ready for the stream's data; when not,
    // the transfer is to pause until the engine wakes it. Engine thread.
    bool digest_ready();

    bool data_seen_ = false;  // engine thread
    // The rate limit (engine thread): the bytes that may arrive at once
    // (negative: a debt that the next chunk waits out), as of rate_time_.
    double rate_tokens_ = 0;
    double rate_time_ = 0;
    // Paused until the engine wakes it: by the rate limit, or while the
    // caller's digest still reads a file that comes first. Under mu.
    bool timed_pause_ = false;
    // The digest has read its file (or has none): no more asking. Engine thread.
    bool digest_ready_ = false;
};

class CurlReadStream : public Stream {
public:
    explicit CurlReadStream(std::shared_ptr<CurlReader> reader) : Stream(false), reader_(std::move(reader)) {}
    ~CurlReadStream() override;

    bool start() final;
    void stop() final;
    CFIndex read(UInt8* buffer, CFIndex len) final;
    bool has_bytes() const final;

    // Runs on the main thread when the reader has news: takes over what the
    // kind published (absorb), then posts the events it makes due.
    void on_news();

protected:
    // Sets the kind's options on the reader's easy handle (URL, protocol
    // options); false when the transfer cannot be set up, with the error
    // in configure_error_ (the bad URL unless the kind says otherwise).
    // Runs once, from start, on the main thread.
    virtual bool configure() = 0;
    CFStreamError configure_error_ = {0, 0};
    // Whether the transfer may share an HTTP/2 connection with others
    // (HTTP/2 asked for over TLS); asked once per attempt, before configure.
    virtual bool may_multiplex() const { return false; }
    // Takes over, on the main thread, what the kind's reader published
    // since the last time; runs before the events of that news.
    virtual void absorb() {}
    // The reader has finished without a byte of data (done: it succeeded):
    // true when the kind goes on with another transfer (restart) in the
    // same stream instead, so that this outcome is no event.
    virtual bool next_attempt(bool) { return false; }
    // Replaces the reader with next (set up by the kind's configure) and
    // starts it; false when it cannot start, and the stream has failed.
    bool restart(std::shared_ptr<CurlReader> next);

    std::shared_ptr<CurlReader> reader_;
    // The stream's own timeout, when the caller set one.
    TransferTimeout timeout_;
    // The rate limit and the digests (kept in the reader's check).
    DataOptions options_;
    // Takes the data options of every read stream.
    bool set_data_option(CFStringRef key, CFTypeRef value) {
        return options_.set_property(key, value, &reader_->check);
    }
    // The resource's time once the transfer is done, else null.
    CFDateRef copy_mod_date();

private:
    // Makes the reader's easy handle, configures and starts it; false when
    // it cannot start (the error is set, opening: as Open's).
    bool launch(bool opening);

    bool done_ok_ = false;
};

}  // namespace cf
