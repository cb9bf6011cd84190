// HTTP(S) read streams made from a request message.
//
// The request's header fields go to curl as they are (Proxy-Authorization
// only to the proxy). The response header property is the final response:
// its header block is collected line by line, started afresh at each
// "HTTP/" status line (redirect hops, 100 Continue, a proxy's answer to
// CONNECT), and published at the empty line that ends it, before curl hands
// over the first body byte. Any status is data: a 404 body is delivered like
// a 200 body. The header lines are read on the engine thread (HttpReader);
// the stream on the main thread reads the published response.
#include <stdio.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "streams/curl_read_stream.h"
#include "http/http_message.h"
#include "digests/data_check.h"
#include "export_boundary.h"

namespace cf {
namespace {

// What a stream that decodes asks for, best first.
#define kDecodedCodings "gzip, deflate, br, zstd"

// A header block larger than this is a bad response, not something to hold.
constexpr size_t kMaxHeaderBlock = 256 * 1024;

// The transfer: reads the header blocks on the engine thread and publishes
// the final response (under mu) before curl hands over its first body byte.
class HttpReader final : public CurlReader {
public:
    ~HttpReader() override {
        curl_slist_free_all(headers);
        curl_slist_free_all(proxy_headers);
        for (CFHTTPMessageRef m : {building_, response_, to_note_}) {
            if (m != nullptr) {
                CFRelease(m);
            }
        }
        for (CFHTTPMessageRef m : hops_) {
            CFRelease(m);
        }
    }

    // Set up on the main thread before start; the curl handle reads them.
    bool follow = false;
    bool decode = false;  // bodies in a content coding we know are decoded
    curl_slist* headers = nullptr;
    curl_slist* proxy_headers = nullptr;

    // The final response so far, retained for the caller; null before any.
    // Main thread.
    CFHTTPMessageRef copy_response() {
        std::lock_guard<std::mutex> lock(mu);
        return response_ != nullptr ? (CFHTTPMessageRef)CFRetain(response_) : nullptr;
    }

    // The responses of the redirects followed before the final one, once
    // that is in; else null. Main thread.
    CFArrayRef copy_redirects() {
        std::lock_guard<std::mutex> lock(mu);
        if (response_ == nullptr) {
            return nullptr;
        }
        std::vector<const void*> values(hops_.begin(), hops_.end());
        return CFArrayCreate(nullptr, values.data(), static_cast<CFIndex>(values.size()), &kCFTypeArrayCallBacks);
    }

    // The response to count on the request, once: the caller owns it.
    // Main thread.
    CFHTTPMessageRef take_response_to_note() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(to_note_, nullptr);
    }

protected:
    // Runs inside curl for each header line, status lines included.
    bool header_line(const char* line, size_t len) override {
        header_bytes_ += len;
        if (header_bytes_ > kMaxHeaderBlock) {
            cause.detail = "a header block over 256 KiB";
            local_error = kCFStreamErrorBadServerResponse;
            return false;
        }
        if (http_response_read_line(&building_, line, len) == HttpHeaderLine::End) {
            // curl takes an overlong Content-Length for none, and the last of
            // several: either would take a wrong end of the body for right.
            if (!http_content_length_is_valid(building_)) {
                cause.detail = "a Content-Length that does not frame the body";
                local_error = kCFStreamErrorBadServerResponse;
                return false;
            }
            finish_block();
        }
        return true;
    }

    // curl takes a connection closed inside the header block for a
    // response without body; it is a lost connection.
    SInt32 incomplete_error() override { return have_response() ? 0 : kCFStreamErrorConnectionLost; }

    // A proxy that wants credentials for an https tunnel answers CONNECT
    // with 407; curl calls that a failure, but to the caller it is the
    // challenge to answer (with Proxy-Authorization, sent on the next
    // CONNECT). Other refusals of the tunnel are failures to connect.
    bool failure_is_answer(CURLcode) override {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code);
        std::lock_guard<std::mutex> lock(mu);
        return code == 407 && response_ != nullptr && response_->status == 407;
    }

    // The final response is counted once its body starts or the transfer
    // ends, not at its header block: a tunnel's "200 Connection
    // established" looks final too until the real response follows. The
    // count is the request's, so the main thread makes it (absorb).
    void before_data() override {
        std::lock_guard<std::mutex> lock(mu);
        if (!noted_ && response_ != nullptr) {
            noted_ = true;
            to_note_ = (CFHTTPMessageRef)CFRetain(response_);
        }
    }

    CFStreamError map_error(CURLcode rc) override {
        bool in_headers = !have_response();
        // An unsupported scheme can only come from a redirect; before any
        // status line it is an answer that is not HTTP/1.x at all.
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && !redirected_) {
            return CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorBadServerResponse};
        }
        // curl gives up on a header line beyond its own limit this way.
        if (rc == CURLE_OUT_OF_MEMORY && in_headers) {
            cause.detail = "a header line over 100 KiB";
            return CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorBadServerResponse};
        }
        long connect_code = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        if (connect_code >= 300) {
            return CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorCannotConnect};
        }
        return curl_engine_map_error(easy, rc, false);
    }

private:
    // Where the body of a response lies in the resource: a 206's
    // Content-Range start ("bytes START-END/SIZE"), else 0; -1 when a 206
    // does not say.
    static int64_t body_start(CFHTTPMessageRef response) {
        if (response->status != 206) {
            return 0;
        }
        const std::string* range = http_field(response, "Content-Range");
        long long start = -1;
        if (range == nullptr || sscanf(range->c_str(), " bytes %lld-", &start) != 1 || start < 0) {
            return -1;
        }
        return start;
    }

    bool have_response() {
        std::lock_guard<std::mutex> lock(mu);
        return response_ != nullptr;
    }

    // The empty line: the block is complete. It is the final response
    // unless curl goes on to another (an interim 1xx, or a redirect that
    // is followed).
    void finish_block() {
        CFHTTPMessageRef block = building_;
        building_ = nullptr;
        header_bytes_ = 0;
        CFIndex code = block->status;
        bool redirect = (code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                        http_field(block, "Location") != nullptr;
        if (code < 200 || (follow && redirect)) {
            redirected_ = redirected_ || redirect;
            if (code >= 300) {
                // Kept for the caller, which may report every response of
                // the chain; curl's redirect limit bounds their number.
                std::lock_guard<std::mutex> lock(mu);
                hops_.push_back(block);
                return;
            }
            CFRelease(block);
            return;
        }
        std::unique_ptr<ContentDecoder> coding;
        if (decode) {
            const std::string* encoding = http_field(block, "Content-Encoding");
            coding = encoding != nullptr ? ContentDecoder::make(*encoding) : nullptr;
        }
        ServerDigest promised;
        bool promises = check.check_server && server_digest_of(block, &promised);
        check.begin(body_start(block), promises ? &promised : nullptr);
        CFHTTPMessageRef old;
        {
            std::lock_guard<std::mutex> lock(mu);
            old = std::exchange(response_, block);
            decoder = std::move(coding);
        }
        if (old != nullptr) {
            CFRelease(old);
        }
    }

    // Engine thread
    bool redirected_ = false;
    CFHTTPMessageRef building_ = nullptr;
    size_t header_bytes_ = 0;
    // Under mu
    bool noted_ = false;
    CFHTTPMessageRef response_ = nullptr;
    CFHTTPMessageRef to_note_ = nullptr;
    std::vector<CFHTTPMessageRef> hops_;  // retained
};

class HttpReadStream final : public CurlReadStream {
public:
    explicit HttpReadStream(CFHTTPMessageRef request)
        : CurlReadStream(std::make_shared<HttpReader>()), request_(request) {
        CFRetain(request_);
    }

    ~HttpReadStream() override { CFRelease(request_); }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        if (timeout_.set_property(key, value) || set_data_option(key, value)) {
            return true;
        }
        if (key_is(key, kCFStreamPropertyHTTPShouldAutoredirect) ||
            key_is(key, kCFStreamPropertyHTTPDecodesContent)) {
            if (value == nullptr || CFGetTypeID(value) != CFBooleanGetTypeID()) {
                return false;
            }
            bool on = CFBooleanGetValue((CFBooleanRef)value);
            (key_is(key, kCFStreamPropertyHTTPShouldAutoredirect) ? follow_ : decode_) = on;
            return true;
        }
        return false;
    }

    CFTypeRef copy_property(CFStringRef key) override {
        if (key_is(key, kCFStreamPropertyHTTPResponseHeader)) {
            return http().copy_response();
        }
        if (key_is(key, kCFStreamPropertyHTTPRedirectResponses)) {
            return http().copy_redirects();
        }
        if (key_is(key, kCFStreamPropertyHTTPShouldAutoredirect)) {
            return follow_ ? kCFBooleanTrue : kCFBooleanFalse;
        }
        if (key_is(key, kCFStreamPropertyHTTPDecodesContent)) {
            return decode_ ? kCFBooleanTrue : kCFBooleanFalse;
        }
        if (key_is(key, kCFStreamPropertyResourceModDate)) {
            return copy_mod_date();
        }
        return nullptr;
    }

protected:
    bool configure() override {
        std::string url = string_text(CFURLGetString(request_->url));
        if (url.empty()) {
            return false;
        }
        HttpReader& r = http();
        CURL* easy = r.easy;
        r.follow = follow_;
        r.decode = decode_;
        // Last-Modified, as curl reads it.
        r.want_mod_date = true;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // Bodies reach the caller as sent, or decoded by the reader, never
        // by curl (see content_decoder.h).
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L);
        if (request_->version == "HTTP/2.0") {
            // HTTP/2 by ALPN on https, HTTP/1.1 otherwise. A transfer
            // started while another to the same host is still connecting
            // waits to learn whether that connection multiplexes, rather
            // than open one of its own: 50 downloads started at once share
            // one connection.
            curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
            // Only TLS can bring HTTP/2 here: on a plain connection, which
            // can never multiplex, the wait would hold this transfer until
            // the other one is done with its connection.
            if (strncasecmp(url.c_str(), "https:", 6) == 0) {
                curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
            }
        }
        if (strcasecmp(request_->method.c_str(), "GET") == 0) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (strcasecmp(request_->method.c_str(), "HEAD") == 0) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_->method.c_str());
        }
        for (const auto& [name, value] : request_->fields) {
            // "Name;" is curl's way of sending a field with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist*& list = strcasecmp(name.c_str(), "Proxy-Authorization") == 0 ? r.proxy_headers : r.headers;
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (grown == nullptr) {
                return false;
            }
            list = grown;
        }
        if (decode_ && http_field(request_, "Accept-Encoding") == nullptr) {
            curl_slist* grown = curl_slist_append(r.headers, "Accept-Encoding: " kDecodedCodings);
            if (grown == nullptr) {
                return false;
            }
            r.headers = grown;
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r.headers);
        curl_easy_setopt(easy, CURLOPT_PROXYHEADER, r.proxy_headers);
        curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
        return true;
    }

    // Counts the final response on the request before the events that
    // follow its first body byte or the end.
    void absorb() override {
        if (CFHTTPMessageRef response = http().take_response_to_note()) {
            http_request_note_response(request_, response);
            CFRelease(response);
        }
    }

private:
    HttpReader& http() { return static_cast<HttpReader&>(*reader_); }

    CFHTTPMessageRef request_;
    bool follow_ = false;
    bool decode_ = false;
};

}  // namespace
}  // namespace cf

// Null when request is not a request with an http or https URL.
extern "C" CFReadStreamRef CFReadStreamCreateForHTTPRequest(CFAllocatorRef,
                                                            CFHTTPMessageRef request) EXPORT_MAIN_THREAD {
    if (request == nullptr || request->header.type != kCFTypeIDHTTPMessage || !request->is_request ||
        request->url == nullptr) {
        return nullptr;
    }
    CFStringRef scheme = CFURLCopyScheme(request->url);
    if (scheme == nullptr) {
        return nullptr;
    }
    bool http = CFStringCompare(scheme, CFSTR("http"), kCFCompareCaseInsensitive) == 0 ||
                CFStringCompare(scheme, CFSTR("https"), kCFCompareCaseInsensitive) == 0;
    CFRelease(scheme);
    if (!http) {
        return nullptr;
    }
    return cf::make_read_stream(new cf::HttpReadStream(request));
} EXPORT_END(CFReadStreamCreateForHTTPRequest, nullptr)
