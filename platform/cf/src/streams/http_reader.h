// Inside the stream framework: the transfer of an HTTP(S) read stream, the
// engine-thread half (see curl_read_stream.h). It sends the request body
// (from memory or from a file, with pread), reads the header blocks line by
// line, keeps the redirect hops it follows and publishes the final response
// (under mu) before curl hands over its first body byte. The stream on the
// main thread (http_stream.cpp) sets it up and reads what it publishes.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "streams/curl_read_stream.h"
#include "http/http_message.h"

namespace cf {

class HttpReader final : public CurlReader {
public:
    ~HttpReader() override;

    // Set up on the main thread before start; the curl handle reads them.
    bool follow = false;
    bool decode = false;  // bodies in a content coding we know are decoded
    curl_slist* headers = nullptr;
    curl_slist* proxy_headers = nullptr;
    // The request body: from memory (retained) or from a file (its
    // descriptor, read here with pread), body_size bytes; neither: none.
    // custom_method: the method goes as CURLOPT_CUSTOMREQUEST, which a 303
    // turns back into GET (curl would repeat it).
    CFDataRef body_data = nullptr;
    int body_fd = -1;
    std::string body_path;
    int64_t body_size = 0;
    bool body_in_postfields = false;  // curl sends body_data with the header
    bool custom_method = false;

    // Sets curl's read and seek callbacks for the body (main thread,
    // before start).
    void install_body_callbacks();

    // The bytes of the body the connection has taken. Main thread.
    int64_t body_sent() {
        std::lock_guard<std::mutex> lock(mu);
        return body_sent_;
    }

    // The final response so far, retained for the caller; null before any.
    // Main thread.
    CFHTTPMessageRef copy_response() {
        std::lock_guard<std::mutex> lock(mu);
        return response_ != nullptr ? (CFHTTPMessageRef)CFRetain(response_) : nullptr;
    }

    // The transfer keeps a cookie engine of its own, started from a jar's
    // cookies (set before start).
    bool cookies = false;

    // What the cookie engine held when the body started or the transfer
    // ended, once: false when there is nothing new. Main thread.
    bool take_cookies(std::vector<std::string>* lines);

    // The responses of the redirects followed before the final one, once
    // that is in; else null. Main thread.
    CFArrayRef copy_redirects();

    // The response to count on the request, once: the caller owns it.
    // Main thread.
    CFHTTPMessageRef take_response_to_note() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(to_note_, nullptr);
    }

protected:
    // Runs inside curl for each header line, status lines included.
    bool header_line(const char* line, size_t len) override;

    // curl takes a connection closed inside the header block for a
    // response without body; it is a lost connection.
    SInt32 incomplete_error() override { return have_response() ? 0 : kCFStreamErrorConnectionLost; }

    // A proxy that wants credentials for an https tunnel answers CONNECT
    // with 407; curl calls that a failure, but to the caller it is the
    // challenge to answer (with Proxy-Authorization, sent on the next
    // CONNECT). Other refusals of the tunnel are failures to connect.
    bool failure_is_answer(CURLcode) override;

    // The final response is counted once its body starts or the transfer
    // ends, not at its header block: a tunnel's "200 Connection
    // established" looks final too until the real response follows. The
    // count is the request's, so the main thread makes it (absorb).
    void before_data() override;

    CFStreamError map_error(CURLcode rc) override;

private:
    // Runs inside curl when it can send more of the body: the next piece
    // from memory or from the file. A file that cannot be read, or that
    // ends before the size it had at the open, ends the transfer.
    static size_t on_body_read(char* out, size_t size, size_t nitems, void* p);

    // curl rewinds the body for a redirect or an authentication round that
    // sends it again.
    static int on_body_seek(void* p, curl_off_t offset, int origin);

    // Publishes how far the body has gone; the main thread hears of it at
    // each step and at the end.
    void note_body_sent();

    // Where the body of a response lies in the resource: a 206's
    // Content-Range start ("bytes START-END/SIZE"), else 0; -1 when a 206
    // does not say.
    static int64_t body_start(CFHTTPMessageRef response);

    bool have_response() {
        std::lock_guard<std::mutex> lock(mu);
        return response_ != nullptr;
    }

    // The empty line: the block is complete. It is the final response
    // unless curl goes on to another (an interim 1xx, or a redirect that
    // is followed).
    void finish_block();

    // Engine thread
    int64_t body_pos_ = 0;
    int body_errno_ = 0;  // the body file could not be read: that errno
    bool redirected_ = false;
    CFHTTPMessageRef building_ = nullptr;
    size_t header_bytes_ = 0;
    // Under mu
    bool noted_ = false;
    int64_t body_sent_ = 0;
    CFHTTPMessageRef response_ = nullptr;
    CFHTTPMessageRef to_note_ = nullptr;
    std::vector<CFHTTPMessageRef> hops_;  // retained
    std::vector<std::string> cookies_out_;
    bool cookies_ready_ = false;
};

}  // namespace cf
