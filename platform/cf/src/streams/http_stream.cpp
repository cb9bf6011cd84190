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

#include "streams/curl_read_stream.h"
#include "streams/netrc.h"
#include "http/cookie_storage.h"
#include "http/http_message.h"
#include "digests/data_check.h"
#include "export_boundary.h"

namespace cf {
namespace {

// What a stream that decodes asks for, best first.
#define kDecodedCodings "gzip, deflate, br, zstd"

// A header block larger than this is a bad response, not something to hold.
constexpr size_t kMaxHeaderBlock = 256 * 1024;

// The body's progress reaches the main thread at every this many bytes sent
// (and when all of it has gone): often enough for a progress bar, rarely
// enough to cost nothing beside the data.
constexpr int64_t kBodyNoteStep = 1 << 20;

// The transfer: reads the header blocks on the engine thread and publishes
// the final response (under mu) before curl hands over its first body byte.
class HttpReader final : public CurlReader {
public:
    ~HttpReader() override {
        curl_slist_free_all(headers);
        curl_slist_free_all(proxy_headers);
        if (body_data != nullptr) {
            CFRelease(body_data);
        }
        if (body_fd >= 0) {
            ::close(body_fd);
        }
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
    void install_body_callbacks() {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_body_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_body_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    }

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
    bool take_cookies(std::vector<std::string>* lines) {
        std::lock_guard<std::mutex> lock(mu);
        if (!cookies_ready_) {
            return false;
        }
        *lines = std::move(cookies_out_);
        cookies_ready_ = false;
        return true;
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
        // Every Set-Cookie of the chain has been read by now.
        std::vector<std::string> jar;
        if (cookies) {
            jar = curl_cookie_lines(easy);
        }
        std::lock_guard<std::mutex> lock(mu);
        if (cookies) {
            cookies_out_ = std::move(jar);
            cookies_ready_ = true;
        }
        if (!noted_ && response_ != nullptr) {
            noted_ = true;
            to_note_ = (CFHTTPMessageRef)CFRetain(response_);
        }
    }

    CFStreamError map_error(CURLcode rc) override {
        if (body_errno_ != 0) {
            cause.path = body_path;
            cause.os_errno = body_errno_;
            return CFStreamError{kCFStreamErrorDomainPOSIX, body_errno_};
        }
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
    // Runs inside curl when it can send more of the body: the next piece
    // from memory or from the file. A file that cannot be read, or that
    // ends before the size it had at the open, ends the transfer.
    static size_t on_body_read(char* out, size_t size, size_t nitems, void* p) {
        auto* self = static_cast<HttpReader*>(p);
        int64_t left = self->body_size - self->body_pos_;
        size_t want = std::min<int64_t>(static_cast<int64_t>(size * nitems), std::max<int64_t>(left, 0));
        if (want == 0) {
            return 0;
        }
        ssize_t got;
        if (self->body_data != nullptr) {
            memcpy(out, CFDataGetBytePtr(self->body_data) + self->body_pos_, want);
            got = static_cast<ssize_t>(want);
        } else {
            do {
                got = pread(self->body_fd, out, want, self->body_pos_);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                self->body_errno_ = got < 0 ? errno : EIO;
                if (got == 0) {
                    self->cause.detail = "the file ended before its size at the start";
                }
                return CURL_READFUNC_ABORT;
            }
        }
        self->body_pos_ += got;
        self->progressed();
        self->note_body_sent();
        return static_cast<size_t>(got);
    }

    // curl rewinds the body for a redirect or an authentication round that
    // sends it again.
    static int on_body_seek(void* p, curl_off_t offset, int origin) {
        auto* self = static_cast<HttpReader*>(p);
        if (origin != SEEK_SET || offset < 0 || offset > self->body_size) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        self->body_pos_ = offset;
        self->note_body_sent();
        return CURL_SEEKFUNC_OK;
    }

    // Publishes how far the body has gone; the main thread hears of it at
    // each step and at the end.
    void note_body_sent() {
        bool tell;
        {
            std::lock_guard<std::mutex> lock(mu);
            tell = body_pos_ / kBodyNoteStep != body_sent_ / kBodyNoteStep || body_pos_ == body_size ||
                   body_pos_ < body_sent_;
            body_sent_ = body_pos_;
        }
        if (tell) {
            curl_engine_notify_main(this);
        }
    }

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
        if (code >= 200 && body_in_postfields) {
            // A body sent with the header has gone once an answer comes.
            body_pos_ = body_size;
            note_body_sent();
        }
        if (code < 200 || (follow && redirect)) {
            redirected_ = redirected_ || redirect;
            // curl sends GET after a 303, but a custom method's name as
            // it was: the method goes back to GET here, before curl
            // makes the next request.
            if (code == 303 && follow && custom_method) {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
                custom_method = false;
            }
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
