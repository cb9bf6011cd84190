// The engine-thread half of an HTTP(S) read stream (http_reader.h): the
// request body it sends, the header blocks it reads, the redirects it keeps
// and the final response it publishes.
#include "streams/http_reader.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "http/cookie_storage.h"
#include "digests/data_check.h"

namespace cf {
namespace {

// A header block larger than this is a bad response, not something to hold.
constexpr size_t kMaxHeaderBlock = 256 * 1024;

// The body's progress reaches the main thread at every this many bytes sent
// (and when all of it has gone): often enough for a progress bar, rarely
// enough to cost nothing beside the data.
constexpr int64_t kBodyNoteStep = 1 << 20;

}  // namespace

HttpReader::~HttpReader() {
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

void HttpReader::install_body_callbacks() {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_body_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_body_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
}

bool HttpReader::take_cookies(std::vector<std::string>* lines) {
    std::lock_guard<std::mutex> lock(mu);
    if (!cookies_ready_) {
        return false;
    }
    *lines = std::move(cookies_out_);
    cookies_ready_ = false;
    return true;
}

CFArrayRef HttpReader::copy_redirects() {
    std::lock_guard<std::mutex> lock(mu);
    if (response_ == nullptr) {
        return nullptr;
    }
    std::vector<const void*> values(hops_.begin(), hops_.end());
    return CFArrayCreate(nullptr, values.data(), static_cast<CFIndex>(values.size()), &kCFTypeArrayCallBacks);
}

bool HttpReader::header_line(const char* line, size_t len) {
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

bool HttpReader::failure_is_answer(CURLcode) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code);
    std::lock_guard<std::mutex> lock(mu);
    if (code != 407 || response_ == nullptr || response_->status != 407) {
        return false;
    }
    // A Digest answer to it is computed for the CONNECT, not the request.
    response_->from_tunnel = true;
    return true;
}

void HttpReader::before_data() {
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

CFStreamError HttpReader::map_error(CURLcode rc) {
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

size_t HttpReader::on_body_read(char* out, size_t size, size_t nitems, void* p) {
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

int HttpReader::on_body_seek(void* p, curl_off_t offset, int origin) {
    auto* self = static_cast<HttpReader*>(p);
    if (origin != SEEK_SET || offset < 0 || offset > self->body_size) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    self->body_pos_ = offset;
    self->note_body_sent();
    return CURL_SEEKFUNC_OK;
}

void HttpReader::note_body_sent() {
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

int64_t HttpReader::body_start(CFHTTPMessageRef response) {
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

void HttpReader::finish_block() {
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

}  // namespace cf
