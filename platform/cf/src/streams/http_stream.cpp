// HTTP(S) read streams made from a request message.
//
// The request's header fields go to curl as they are (Proxy-Authorization
// only to the proxy). The response header property is the final response:
// its header block is collected line by line, started afresh at each
// "HTTP/" status line (redirect hops, 100 Continue, a proxy's answer to
// CONNECT), and published at the empty line that ends it, before curl hands
// over the first body byte. Any status is data: a 404 body is delivered like
// a 200 body. The header lines are read on the engine thread (HttpReader,
// http_reader.cpp); the stream here, on the main thread, builds the request
// and reads the published response.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "streams/http_reader.h"
#include "streams/netrc.h"
#include "http/cookie_storage.h"
#include "http/http_message.h"
#include "export_boundary.h"

namespace cf {
namespace {

// What a stream that decodes asks for, best first.
#define kDecodedCodings "gzip, deflate, br, zstd"

class HttpReadStream final : public CurlReadStream {
public:
    // body_path: the file the body is read from; "" sends the request's
    // own body, if any.
    HttpReadStream(CFHTTPMessageRef request, std::string body_path)
        : CurlReadStream(std::make_shared<HttpReader>()), request_(request), body_path_(std::move(body_path)) {
        CFRetain(request_);
    }

    ~HttpReadStream() override {
        CFRelease(request_);
        if (cookies_ != nullptr) {
            CFRelease(cookies_);
        }
    }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        if (timeout_.set_property(key, value) || set_data_option(key, value)) {
            return true;
        }
        if (netrc_.set_property(key, value)) {
            return true;
        }
        if (key_is(key, kCFStreamPropertyHTTPCookieStorage)) {
            if (value == nullptr || CFGetTypeID(value) != CFHTTPCookieStorageGetTypeID()) {
                return false;
            }
            CFRetain(value);
            if (cookies_ != nullptr) {
                CFRelease(cookies_);
            }
            cookies_ = (CFHTTPCookieStorageRef)value;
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
        if (key_is(key, kCFStreamPropertyHTTPMaximumRedirects)) {
            long long most = -1;
            if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
                !CFNumberGetValue((CFNumberRef)value, kCFNumberLongLongType, &most) || most < 0 || most > 1000000) {
                return false;
            }
            max_redirects_ = static_cast<long>(most);
            return true;
        }
        return false;
    }

    // A stream with a body tells of its progress with CanAcceptBytes.
    bool can_accept() const override { return has_body_; }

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
        if (key_is(key, kCFStreamPropertyHTTPRequestBytesWrittenCount) && has_body_) {
            SInt64 sent = http().body_sent();
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &sent);
        }
        if (key_is(key, kCFStreamPropertyHTTPMaximumRedirects)) {
            long long most = max_redirects_;
            return CFNumberCreate(nullptr, kCFNumberLongLongType, &most);
        }
        return nullptr;
    }

protected:
    // Only TLS can bring HTTP/2 here (by ALPN).
    bool may_multiplex() const override {
        return request_->version == "HTTP/2.0" &&
               strncasecmp(string_text(CFURLGetString(request_->url)).c_str(), "https:", 6) == 0;
    }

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
            // On a plain connection, which can never multiplex, the wait
            // would hold this transfer until the other one is done with
            // its connection.
            if (may_multiplex()) {
                curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
            }
        }
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects_);
        if (!configure_method(r)) {
            return false;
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
        // curl would name a POST body a form.
        if (posts_ && http_field(request_, "Content-Type") == nullptr) {
            curl_slist* grown = curl_slist_append(r.headers, "Content-Type:");
            if (grown == nullptr) {
                return false;
            }
            r.headers = grown;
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
        if (!netrc_.file.empty()) {
            netrc_.apply(easy);
            // curl answers the challenge itself, with the scheme it asks for,
            // so that a password never goes as Basic to a server that
            // wants Digest, and none goes to a server that asks for none.
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
        }
        if (cookies_ != nullptr) {
            // The engine starts from the jar ("" loads no file) and gives
            // its cookies back to it (absorb).
            r.cookies = true;
            curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
            for (const std::string& line : cookie_storage_lines(cookies_)) {
                curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
            }
        }
        return true;
    }

    // Counts the final response on the request before the events that
    // follow its first body byte or the end; tells of the body's progress.
    void absorb() override {
        if (CFHTTPMessageRef response = http().take_response_to_note()) {
            http_request_note_response(request_, response);
            CFRelease(response);
        }
        if (has_body_) {
            int64_t sent = http().body_sent();
            if (sent != sent_told_) {
                sent_told_ = sent;
                post(kCFStreamEventCanAcceptBytes);
            }
        }
        std::vector<std::string> jar;
        if (cookies_ != nullptr && http().take_cookies(&jar)) {
            cookie_storage_replace(cookies_, std::move(jar));
        }
    }

private:
    HttpReader& http() { return static_cast<HttpReader&>(*reader_); }

    // The body file, opened here on the main thread: a regular file the
    // stream may read, else the errors of a file stream, naming it.
    bool open_body_file(HttpReader& r) {
        auto refuse = [&](int e, SInt32 code) {
            cause.path = body_path_;
            cause.os_errno = e;
            configure_error_ = code != 0 ? CFStreamError{kCFStreamErrorDomainNetwork, code}
                                         : CFStreamError{kCFStreamErrorDomainPOSIX, e};
            return false;
        };
        int fd = ::open(body_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            int e = errno;
            return refuse(e, e == ENOENT || e == ENOTDIR || e == EISDIR ? kCFStreamErrorFileNotFound
                             : e == EACCES || e == EPERM                ? kCFStreamErrorNoPermission
                                                                        : 0);
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            int e = errno;
            bool folder = S_ISDIR(st.st_mode);
            ::close(fd);
            return folder ? refuse(EISDIR, kCFStreamErrorFileNotFound) : refuse(e, kCFStreamErrorNotRegularFile);
        }
        r.body_fd = fd;
        r.body_size = st.st_size;
        r.body_path = body_path_;
        return true;
    }

    // How the method and its body go: GET and HEAD without one; PUT as
    // curl's upload; POST and any other method as curl's POST, under its
    // own name for the others. After a POST curl turns 301, 302 and 303
    // into GET without the body; after another method only 303 does, and
    // 301 and 302 repeat it with its body.
    bool configure_method(HttpReader& r) {
        CURL* easy = r.easy;
        const std::string& method = request_->method;
        if (method == "GET" || method == "HEAD") {
            curl_easy_setopt(easy, method == "GET" ? CURLOPT_HTTPGET : CURLOPT_NOBODY, 1L);
            return true;
        }
        if (!body_path_.empty()) {
            if (!open_body_file(r)) {
                return false;
            }
        } else if (request_->body != nullptr) {
            r.body_data = (CFDataRef)CFRetain(request_->body);
            r.body_size = CFDataGetLength(r.body_data);
        }
        has_body_ = r.body_fd >= 0 || r.body_data != nullptr;
        // The rate limit holds the body back too.
        options_.apply_send_rate(easy);
        if (!has_body_ && method != "POST" && method != "PUT") {
            // DELETE, OPTIONS and the like: no body, no Content-Length.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            r.custom_method = true;
            return true;
        }
        r.install_body_callbacks();
        if (method == "PUT") {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body_size));
            return true;
        }
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        posts_ = true;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body_size));
        if (r.body_fd < 0) {
            // From memory: curl sends a small body with the header.
            static const char kEmpty[] = "";
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                             r.body_data != nullptr ? (const char*)CFDataGetBytePtr(r.body_data) : kEmpty);
            r.body_in_postfields = has_body_;
        }
        if (method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POSTREDIR, 0L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
            r.custom_method = true;
        }
        return true;
    }

    CFHTTPMessageRef request_;
    std::string body_path_;
    CFHTTPCookieStorageRef cookies_ = nullptr;  // retained; null: no cookies
    NetrcOption netrc_;
    bool follow_ = false;
    bool decode_ = false;
    long max_redirects_ = 10;
    bool has_body_ = false;
    bool posts_ = false;  // the method goes as curl's POST
    int64_t sent_told_ = 0;
};

}  // namespace
}  // namespace cf

namespace {

// Whether request is a request with an http or https URL.
bool is_http_request(CFHTTPMessageRef request) {
    if (request == nullptr || request->header.type != kCFTypeIDHTTPMessage || !request->is_request ||
        request->url == nullptr) {
        return false;
    }
    CFStringRef scheme = CFURLCopyScheme(request->url);
    if (scheme == nullptr) {
        return false;
    }
    bool http = CFStringCompare(scheme, CFSTR("http"), kCFCompareCaseInsensitive) == 0 ||
                CFStringCompare(scheme, CFSTR("https"), kCFCompareCaseInsensitive) == 0;
    CFRelease(scheme);
    return http;
}

}  // namespace

// Null when request is not a request with an http or https URL.
extern "C" CFReadStreamRef CFReadStreamCreateForHTTPRequest(CFAllocatorRef,
                                                            CFHTTPMessageRef request) EXPORT_MAIN_THREAD {
    if (!is_http_request(request)) {
        return nullptr;
    }
    return cf::make_read_stream(new cf::HttpReadStream(request, ""));
} EXPORT_END(CFReadStreamCreateForHTTPRequest, nullptr)

// Null also when requestBody is not an unopened file read stream.
extern "C" CFReadStreamRef CFReadStreamCreateForStreamedHTTPRequest(CFAllocatorRef, CFHTTPMessageRef requestHeaders,
                                                                    CFReadStreamRef requestBody) EXPORT_MAIN_THREAD {
    std::string path;
    if (!is_http_request(requestHeaders) || !cf::file_read_stream_path(requestBody, &path) || path.empty()) {
        return nullptr;
    }
    return cf::make_read_stream(new cf::HttpReadStream(requestHeaders, std::move(path)));
} EXPORT_END(CFReadStreamCreateForStreamedHTTPRequest, nullptr)
