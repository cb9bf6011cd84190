// HTTP(S) read streams made from a request message.
//
// The request's header fields go to curl as they are (Proxy-Authorization
// only to the proxy). The response header property is the final response:
// its header block is collected line by line, started afresh at each
// "HTTP/" status line (redirect hops, 100 Continue, a proxy's answer to
// CONNECT), and published at the empty line that ends it, before curl hands
// over the first body byte. Any status is data: a 404 body is delivered like
// a 200 body.
#include <strings.h>

#include <cstring>
#include <string>

#include "curl_read_stream.h"
#include "http_message.h"

namespace cf {
namespace {

// A header block larger than this is a bad response, not something to hold.
constexpr size_t kMaxHeaderBlock = 256 * 1024;

class HttpReadStream final : public CurlReadStream {
public:
    explicit HttpReadStream(CFHTTPMessageRef request) : request_(request) { CFRetain(request_); }

    ~HttpReadStream() override {
        if (easy != nullptr) {
            curl_engine_stop(this);
        }
        curl_slist_free_all(headers_);
        curl_slist_free_all(proxy_headers_);
        if (building_ != nullptr) {
            CFRelease(building_);
        }
        if (response_ != nullptr) {
            CFRelease(response_);
        }
        CFRelease(request_);
    }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        if (timeout_.set_property(key, value)) {
            return true;
        }
        if (key_is(key, kCFStreamPropertyHTTPShouldAutoredirect)) {
            if (value == nullptr || CFGetTypeID(value) != CFBooleanGetTypeID()) {
                return false;
            }
            follow_ = CFBooleanGetValue((CFBooleanRef)value);
            return true;
        }
        return false;
    }

    CFTypeRef copy_property(CFStringRef key) override {
        if (key_is(key, kCFStreamPropertyHTTPResponseHeader) && response_ != nullptr) {
            return CFRetain(response_);
        }
        if (key_is(key, kCFStreamPropertyHTTPShouldAutoredirect)) {
            return follow_ ? kCFBooleanTrue : kCFBooleanFalse;
        }
        return nullptr;
    }

protected:
    bool configure() override {
        std::string url = string_text(CFURLGetString(request_->url));
        if (url.empty()) {
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L);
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
            curl_slist*& list = strcasecmp(name.c_str(), "Proxy-Authorization") == 0 ? proxy_headers_ : headers_;
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (grown == nullptr) {
                return false;
            }
            list = grown;
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxy_headers_);
        curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
        return true;
    }

    // Runs inside curl for each header line, status lines included.
    bool header_line(const char* line, size_t len) override {
        header_bytes_ += len;
        if (header_bytes_ > kMaxHeaderBlock) {
            cause.detail = "a header block over 256 KiB";
            local_error = -1011;
            return false;
        }
        if (http_response_read_line(&building_, line, len) == HttpHeaderLine::End) {
            // curl takes an overlong Content-Length for none, and the last of
            // several: either would take a wrong end of the body for right.
            if (!http_content_length_is_valid(building_)) {
                cause.detail = "a Content-Length that does not frame the body";
                local_error = -1011;
                return false;
            }
            finish_block();
        }
        return true;
    }

    // curl takes a connection closed inside the header block for a
    // response without body; it is a lost connection.
    SInt32 incomplete_error() override { return response_ == nullptr ? -1005 : 0; }

    // A proxy that wants credentials for an https tunnel answers CONNECT
    // with 407; curl calls that a failure, but to the caller it is the
    // challenge to answer (with Proxy-Authorization, sent on the next
    // CONNECT). Other refusals of the tunnel are failures to connect.
    bool failure_is_answer(CURLcode) override {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code);
        return code == 407 && response_ != nullptr && response_->status == 407;
    }

    // The final response is counted once its body starts or the transfer
    // ends, not at its header block: a tunnel's "200 Connection
    // established" looks final too until the real response follows.
    void before_data() override {
        if (!noted_ && response_ != nullptr) {
            noted_ = true;
            http_request_note_response(request_, response_);
        }
    }

    CFStreamError map_error(CURLcode rc) override {
        bool in_headers = response_ == nullptr;
        // An unsupported scheme can only come from a redirect; before any
        // status line it is an answer that is not HTTP/1.x at all.
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && !redirected_) {
            return CFStreamError{kCFStreamErrorDomainNetwork, -1011};
        }
        // curl gives up on a header line beyond its own limit this way.
        if (rc == CURLE_OUT_OF_MEMORY && in_headers) {
            cause.detail = "a header line over 100 KiB";
            return CFStreamError{kCFStreamErrorDomainNetwork, -1011};
        }
        long connect_code = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        if (connect_code >= 300) {
            return CFStreamError{kCFStreamErrorDomainNetwork, -1004};
        }
        return curl_engine_map_error(easy, rc, false);
    }

private:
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
        if (code < 200 || (follow_ && redirect)) {
            redirected_ = redirected_ || redirect;
            CFRelease(block);
            return;
        }
        if (response_ != nullptr) {
            CFRelease(response_);
        }
        response_ = block;
    }

    CFHTTPMessageRef request_;
    bool follow_ = false;
    bool redirected_ = false;
    bool noted_ = false;
    curl_slist* headers_ = nullptr;
    curl_slist* proxy_headers_ = nullptr;
    CFHTTPMessageRef building_ = nullptr;
    CFHTTPMessageRef response_ = nullptr;
    size_t header_bytes_ = 0;
};

}  // namespace
}  // namespace cf

// Null when request is not a request with an http or https URL.
extern "C" CFReadStreamRef CFReadStreamCreateForHTTPRequest(CFAllocatorRef, CFHTTPMessageRef request) {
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
}
