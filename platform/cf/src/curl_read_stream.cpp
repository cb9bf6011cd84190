// The curl download shared by the HTTP and FTP read streams.
#include "curl_read_stream.h"

#include <errno.h>

namespace cf {

// Moves one curl download into a bounded ring and out again through read. start builds the handle
// and hands it to the engine; after that on_write fills the ring from inside curl and read drains
// it, each posting an event while bytes remain. The end is reported only when the transfer has
// succeeded and the ring is empty, whichever comes last, so both read and transfer_done test for
// it.
CurlReadStream::~CurlReadStream() {
    if (easy != nullptr) {
        curl_engine_stop(this);
    }
}

bool CurlReadStream::start() {
    easy = curl_engine_new_easy(this);
    if (easy == nullptr) {
        fail_open(kCFStreamErrorDomainNetwork, -1);
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    // The stall timeout: no byte for that long. Receive pauses do not count.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout_.stall_whole());
    timeout_.apply_connect(easy);
    if (!configure()) {
        curl_engine_stop(this);
        // configure may have failed the stream with an error of its own, which is kept; -1000
        // covers one that only returned false.
        if (status != kCFStreamStatusError) {
            fail_open(kCFStreamErrorDomainNetwork, -1000);
        }
        return false;
    }
    if (!curl_engine_start(this)) {
        curl_engine_stop(this);
        fail_open(kCFStreamErrorDomainNetwork, -1);
        return false;
    }
    return true;
}

void CurlReadStream::stop() {
    curl_engine_stop(this);
}

CFIndex CurlReadStream::read(UInt8* buffer, CFIndex len) {
    if (ring_.empty()) {
        if (done_ok_) {
            end();
            return 0;
        }
        // Nothing yet: the status stays as it is.
        error = CFStreamError{kCFStreamErrorDomainPOSIX, EAGAIN};
        return -1;
    }
    size_t n = ring_.pop(buffer, static_cast<size_t>(len));
    // No new chunk may arrive to announce what is left: with 100 bytes buffered and 60 read, this
    // event is what brings the consumer back for the other 40.
    if (!ring_.empty()) {
        post(kCFStreamEventHasBytesAvailable);
    } else if (done_ok_) {
        end();
    }
    if (paused && ring_.free() >= kResumeRoom) {
        curl_engine_request_unpause(this);
    }
    return static_cast<CFIndex>(n);
}

// Runs inside curl: copies the chunk whole or pauses (a short count would be
// an error). Never calls back into curl.
size_t CurlReadStream::on_write(char* data, size_t size, size_t nmemb, void* p) {
    auto* self = static_cast<CurlReadStream*>(p);
    size_t n = size * nmemb;
    if (n == 0) {
        return 0;
    }
    // A chunk that pauses is delivered again, so the flag keeps before_data from running twice for
    // it.
    if (!self->data_seen_) {
        self->data_seen_ = true;
        self->before_data();
    }
    if (!self->ring_.push(data, n)) {
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    self->post(kCFStreamEventHasBytesAvailable);
    return n;
}

size_t CurlReadStream::on_header(char* data, size_t size, size_t nmemb, void* p) {
    auto* self = static_cast<CurlReadStream*>(p);
    size_t n = size * nmemb;
    // Any count other than n makes curl abort, and transfer_done then reports local_error.
    return self->header_line(data, n) ? n : 0;
}

void CurlReadStream::transfer_done(CURLcode rc) {
    if (rc != CURLE_OK && local_error == 0 && failure_is_answer(rc)) {
        rc = CURLE_OK;
    }
    before_data();
    if (rc == CURLE_OK && local_error == 0) {
        local_error = incomplete_error();
    }
    if (rc == CURLE_OK && local_error == 0) {
        done_ok_ = true;
        if (ring_.empty()) {
            end();
        }
    } else if (local_error != 0) {
        error_context_from_curl(&cause, easy, "");
        fail(kCFStreamErrorDomainNetwork, local_error);
    } else {
        error_context_from_curl(&cause, easy, error_buffer);
        CFStreamError e = map_error(rc);
        fail(e.domain, e.error);
    }
    // Last, because the error context and map_error above still read the handle.
    curl_engine_stop(this);
}

}  // namespace cf
