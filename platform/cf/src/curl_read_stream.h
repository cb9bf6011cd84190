// Inside the stream framework: what the HTTP and FTP read streams share, a
// curl download into a bounded ring that the consumer drains with Read.
//
// The write callback copies each chunk whole into the ring and posts
// HasBytesAvailable; when the chunk does not fit it pauses the transfer
// (curl keeps the chunk and delivers it again on resume). A Read that leaves
// at least kResumeRoom free asks the engine to resume, which happens in the
// run loop before it next waits. So a consumer that stops reading holds the
// memory at one ring plus curl's one receive buffer.
#pragma once

#include "byte_ring.h"
#include "curl_engine.h"
#include "stream_core.h"

namespace cf {

class CurlReadStream : public Stream, public CurlTransfer {
public:
    static constexpr size_t kRingSize = 1024 * 1024;
    static constexpr size_t kResumeRoom = 16 * 1024;

    CurlReadStream() : Stream(false), ring_(kRingSize) {}
    ~CurlReadStream() override;

    bool start() final;
    void stop() final;
    CFIndex read(UInt8* buffer, CFIndex len) final;
    bool has_bytes() const final { return !ring_.empty(); }
    void transfer_done(CURLcode rc) final;

    size_t buffered() const { return ring_.size(); }

protected:
    // Sets the kind's options on easy (URL, protocol options); false when
    // the transfer cannot be set up. Runs once, from start.
    virtual bool configure() = 0;
    // Each header line (HTTP) or server reply (FTP), with its line break;
    // false aborts the transfer (set local_error first).
    virtual bool header_line(const char* line, size_t len) = 0;
    // Before the first byte of data is buffered, and when the transfer is
    // done (FTP learns the resource size there, HTTP counts the final
    // response).
    virtual void before_data() {}
    // The error of a failed transfer.
    virtual CFStreamError map_error(CURLcode rc) { return curl_engine_map_error(easy, rc, ftp); }
    // When curl reports success: an error number if the kind finds the
    // response incomplete nonetheless, else 0.
    virtual SInt32 incomplete_error() { return 0; }
    // When curl reports a failure: true if the kind takes it for a complete
    // answer without body instead (a proxy's 407 to CONNECT).
    virtual bool failure_is_answer(CURLcode) { return false; }

    // The stream's own timeout, when the caller set one.
    TransferTimeout timeout_;

    // A cause the stream found itself (e.g. an oversized header), reported
    // instead of curl's result; 0 when none.
    SInt32 local_error = 0;

private:
    static size_t on_write(char* data, size_t size, size_t nmemb, void* self);
    static size_t on_header(char* data, size_t size, size_t nmemb, void* self);

    ByteRing ring_;
    bool done_ok_ = false;
    bool data_seen_ = false;
};

}  // namespace cf
