// FTP write streams: STOR of the bytes written into the URL's file.
//
// Write copies into a bounded buffer that curl's read callback drains. With
// the buffer empty the read callback pauses the upload, until more is
// written or the writer declares the end (kCFStreamPropertyEndOfData); then
// it returns 0, curl finishes the data connection and waits for the
// server's verdict. End is posted only for a 226 (curl result 0); any refusal
// (550/553 to STOR, 552 at the end, 530 at login) is an Error with the
// server's reply code. No INFILESIZE: with it, a short upload is an error of
// curl's making; without it, the length is what was written.
//
// curl 7.88.1 cancels paused uploads that have a low-speed limit, so the
// stall timeout is a timer of the stream: no progress (bytes taken or server
// replies) for that long while the stream is not waiting for its writer.
#include <string>

#include "byte_ring.h"
#include "curl_engine.h"
#include "ftp_login.h"
#include "runloop.h"
#include "stream_core.h"

namespace cf {
namespace {

class FtpWriteStream final : public Stream, public CurlTransfer {
public:
    static constexpr size_t kBufferSize = 512 * 1024;
    static constexpr size_t kAcceptRoom = 16 * 1024;

    explicit FtpWriteStream(CFURLRef url) : Stream(true), url_(url), ring_(kBufferSize) {
        CFRetain(url_);
        ftp = true;
        stall_timer_.fire = on_stall_timer;
        stall_timer_.ctx = this;
    }

    ~FtpWriteStream() override {
        stop();
        CFRelease(url_);
    }

    bool start() override {
        std::string url = ftp_url_text(url_);
        std::string path;
        bool sendable = !url.empty() && ftp_command_path(url_, &path);
        easy = curl_engine_new_easy(this);
        if (!sendable || easy == nullptr) {
            curl_engine_stop(this);
            fail_open(kCFStreamErrorDomainNetwork, !sendable ? -1000 : -1);
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        login_.apply(easy, timeout_);
        cause.secret = login_.password;
        if (!curl_engine_start(this)) {
            curl_engine_stop(this);
            fail_open(kCFStreamErrorDomainNetwork, -1);
            return false;
        }
        stall_seconds_ = timeout_.stall();
        progress();
        post(kCFStreamEventCanAcceptBytes);
        return true;
    }

    void stop() override {
        loop_timer_cancel(&stall_timer_);
        curl_engine_stop(this);
    }

    CFIndex write(const UInt8* buffer, CFIndex len) override {
        if (end_declared_ || !running) {
            return end_declared_ ? -1 : 0;
        }
        size_t n = std::min(static_cast<size_t>(len), ring_.free());
        ring_.push(buffer, n);
        if (n > 0 && paused) {
            // Waiting for the writer does not count towards the stall.
            progress();
            curl_engine_request_unpause(this);
        }
        if (n == static_cast<size_t>(len) && ring_.free() > 0) {
            post(kCFStreamEventCanAcceptBytes);
        } else {
            // Full: the next CanAcceptBytes comes once curl has made room.
            wants_room_ = true;
        }
        return static_cast<CFIndex>(n);
    }

    bool can_accept() const override { return running && !end_declared_ && ring_.free() > 0; }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        if (key_is(key, kCFStreamPropertyEndOfData)) {
            if (value != kCFBooleanTrue) {
                return false;
            }
            if (!end_declared_) {
                end_declared_ = true;
                progress();
                curl_engine_request_unpause(this);
            }
            return true;
        }
        return login_.set_property(key, value) || timeout_.set_property(key, value);
    }

    CFTypeRef copy_property(CFStringRef key) override {
        if (key_is(key, kCFStreamPropertyEndOfData)) {
            return end_declared_ ? kCFBooleanTrue : kCFBooleanFalse;
        }
        return nullptr;
    }

    void transfer_done(CURLcode rc) override {
        loop_timer_cancel(&stall_timer_);
        if (rc == CURLE_OK && end_declared_ && ring_.empty()) {
            end();
        } else {
            error_context_from_curl(&cause, easy, error_buffer);
            CFStreamError e = curl_engine_map_error(easy, rc == CURLE_OK ? CURLE_PARTIAL_FILE : rc, true);
            fail(e.domain, e.error);
        }
        curl_engine_stop(this);
    }

private:
    // Runs inside curl when it can send: the buffered bytes, 0 at the
    // declared end, or a pause while the writer has nothing for it.
    static size_t on_read(char* out, size_t size, size_t nitems, void* p) {
        auto* self = static_cast<FtpWriteStream*>(p);
        size_t n = self->ring_.pop(out, size * nitems);
        if (n > 0) {
            self->progress();
            if (self->wants_room_ && self->ring_.free() >= kAcceptRoom) {
                self->wants_room_ = false;
                self->post(kCFStreamEventCanAcceptBytes);
            }
            return n;
        }
        if (self->end_declared_) {
            return 0;
        }
        self->paused = true;
        if (self->wants_room_) {
            self->wants_room_ = false;
            self->post(kCFStreamEventCanAcceptBytes);
        }
        return CURL_READFUNC_PAUSE;
    }

    static size_t on_header(char* line, size_t size, size_t nitems, void* p) {
        error_context_note_reply(&static_cast<FtpWriteStream*>(p)->cause, line, size * nitems);
        static_cast<FtpWriteStream*>(p)->progress();
        return size * nitems;
    }

    void progress() {
        last_progress_ = monotonic_now();
        if (running && !stall_timer_.armed) {
            loop_timer_arm(&stall_timer_, last_progress_ + stall_seconds_);
        }
    }

    static void on_stall_timer(void* p) {
        auto* self = static_cast<FtpWriteStream*>(p);
        if (!self->running) {
            return;
        }
        double now = monotonic_now();
        bool waiting_for_writer = self->paused && !self->end_declared_;
        if (waiting_for_writer) {
            self->last_progress_ = now;
        } else if (now - self->last_progress_ >= self->stall_seconds_) {
            error_context_from_curl(&self->cause, self->easy, "");
            self->cause.detail = "no progress for " + std::to_string(static_cast<long>(self->stall_seconds_)) + " s";
            curl_engine_stop(self);
            self->fail(kCFStreamErrorDomainNetwork, -1001);
            return;
        }
        loop_timer_arm(&self->stall_timer_, self->last_progress_ + self->stall_seconds_);
    }

    CFURLRef url_;
    FtpLogin login_;
    TransferTimeout timeout_;
    ByteRing ring_;
    bool end_declared_ = false;
    bool wants_room_ = false;
    double stall_seconds_ = 60;
    double last_progress_ = 0;
    LoopTimer stall_timer_;
};

}  // namespace
}  // namespace cf

// Null when ftpURL is not an ftp URL.
extern "C" CFWriteStreamRef CFWriteStreamCreateWithFTPURL(CFAllocatorRef, CFURLRef ftpURL) {
    if (cf::ftp_url_text(ftpURL).empty()) {
        return nullptr;
    }
    return cf::make_write_stream(new cf::FtpWriteStream(ftpURL));
}
