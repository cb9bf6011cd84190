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
// The stall timeout is the engine's, as for downloads: no progress (bytes
// taken or server replies) for that long while the stream is not waiting
// for its writer (curl 7.88.1 would cancel a paused upload with a low-speed
// limit of its own).
#include <stdio.h>

#include <errno.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "streams/byte_ring.h"
#include "streams/data_options.h"
#include "engine/curl_engine.h"
#include "streams/ftp_login.h"
#include "runloop/runloop.h"
#include "streams/stream_core.h"
#include "export_boundary.h"

namespace cf {
namespace {

class FtpWriteStream;

// The transfer, on the engine thread: curl's read callback drains the
// buffer that the stream fills on the main thread.
class FtpWriter final : public CurlTransfer {
public:
    static constexpr size_t kBufferSize = 512 * 1024;
    static constexpr size_t kAcceptRoom = 16 * 1024;

    FtpWriter() : ring(kBufferSize) { ftp = true; }

    SshHostCheck ssh_check;  // SFTP: the login's check

    void install_callbacks(double stall_seconds_of_stream) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        stall_seconds = stall_seconds_of_stream;
    }

    void transfer_done(CURLcode rc) override {
        bool complete;
        bool moved_data;
        {
            std::lock_guard<std::mutex> lock(mu);
            complete = rc == CURLE_OK && end_declared && ring.empty();
            moved_data = taken > 0;
        }
        CFStreamError e = {0, 0};
        if (!complete) {
            error_context_from_curl(&cause, easy, error_buffer);
            ftp_note_tls_cause(&cause, rc);
            if (!ssh || !ssh_check.explain(rc, moved_data, &cause, &e)) {
                e = curl_engine_map_error(easy, rc == CURLE_OK ? CURLE_PARTIAL_FILE : rc, true);
            }
        }
        finish(complete, e);
    }

    std::string stall_detail(double seconds) const override {
        char text[64];
        snprintf(text, sizeof text, "no progress for %g s", seconds);
        return text;
    }

    void deliver() override;
    void on_text(const char* line, size_t len) override { ssh_check.note_text(line, len); }

    FtpWriteStream* stream = nullptr;  // main thread only

    // Shared, under mu
    ByteRing ring;
    bool end_declared = false;
    bool wants_room = false;   // the stream is full and waits for room
    size_t taken = 0;          // bytes curl has taken from the buffer in all
    bool room_event = false;   // CanAcceptBytes is due
    enum class Outcome { Running, Done, Failed } outcome = Outcome::Running;
    CFStreamError failure = {0, 0};

private:
    // Runs inside curl when it can send: the buffered bytes, 0 at the
    // declared end, or a pause while the writer has nothing for it.
    static size_t on_read(char* out, size_t size, size_t nitems, void* p) try {
        auto* self = static_cast<FtpWriter*>(p);
        size_t n;
        bool at_end = false;
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(self->mu);
            n = self->ring.pop(out, size * nitems);
            self->taken += n;
            if (n == 0) {
                at_end = self->end_declared;
                if (!at_end) {
                    self->paused = true;
                }
            }
            bool room = n == 0 || self->ring.free() >= kAcceptRoom;
            if (!at_end && self->wants_room && room) {
                self->wants_room = false;
                self->room_event = true;
                notify = true;
            }
        }
        if (n > 0) {
            self->progressed();
        }
        if (notify) {
            curl_engine_notify_main(self);
        }
        if (n > 0 || at_end) {
            return n;
        }
        return CURL_READFUNC_PAUSE;
    } catch (const std::bad_alloc&) {
        // No allocation fails through curl: the upload ends with ENOMEM.
        static_cast<FtpWriter*>(p)->out_of_memory = true;
        return CURL_READFUNC_ABORT;
    }

    static size_t on_header(char* line, size_t size, size_t nitems, void* p) try {
        static_cast<FtpWriter*>(p)->progressed();
        error_context_note_reply(&static_cast<FtpWriter*>(p)->cause, line, size * nitems);
        return size * nitems;
    } catch (const std::bad_alloc&) {
        static_cast<FtpWriter*>(p)->out_of_memory = true;
        return 0;
    }

    void fail_out_of_memory() noexcept override {
        finish(false, CFStreamError{kCFStreamErrorDomainPOSIX, ENOMEM});
    }

    void finish(bool complete, CFStreamError e) {
        {
            std::lock_guard<std::mutex> lock(mu);
            outcome = complete ? Outcome::Done : Outcome::Failed;
            failure = e;
        }
        curl_engine_notify_main(this);
    }
};

class FtpWriteStream final : public Stream {
public:
    explicit FtpWriteStream(CFURLRef url) : Stream(true), url_(url), writer_(std::make_shared<FtpWriter>()) {
        CFRetain(url_);
    }

    ~FtpWriteStream() override {
        stop();
        CFRelease(url_);
    }

    bool start() override {
        std::string url = ftp_url_text(url_, &login_);
        std::string path;
        bool sendable = !url.empty() && ftp_command_path(url_, &path);
        if (sendable && ftp_refuse_as_asked(this, login_, url_)) {
            return false;
        }
        FtpWriter& w = *writer_;
        w.easy = curl_engine_new_easy(&w);
        if (!sendable || w.easy == nullptr) {
            curl_engine_stop(writer_);
            fail_open(kCFStreamErrorDomainNetwork, !sendable ? kCFStreamErrorBadURL : kCFStreamErrorUnknown);
            return false;
        }
        if (login_.sftp && !ssh_prepare(this, &login_, &w, path)) {
            curl_engine_stop(writer_);
            return false;
        }
        curl_easy_setopt(w.easy, CURLOPT_URL, url.c_str());
        w.install_callbacks(timeout_.stall());
        options_.apply_send_rate(w.easy);
        login_.apply(w, timeout_, url, &w.ssh_check);
        w.cause.wipe_secrets();
        w.cause.add_secret(login_.password);
        w.cause.add_url_secret(url);
        w.stream = this;
        if (int err = curl_engine_start(writer_)) {
            w.stream = nullptr;
            curl_engine_stop(writer_);
            cause.detail = kCurlEngineSetupFailed;
            fail_open(kCFStreamErrorDomainPOSIX, err);
            return false;
        }
        post(kCFStreamEventCanAcceptBytes);
        return true;
    }

    void stop() override {
        writer_->stream = nullptr;
        curl_engine_stop(writer_);
    }

    CFIndex write(const UInt8* buffer, CFIndex len) override {
        if (end_declared_ || over_) {
            return end_declared_ ? -1 : 0;
        }
        FtpWriter& w = *writer_;
        size_t n;
        bool full;
        bool resume = false;
        {
            std::lock_guard<std::mutex> lock(w.mu);
            // Room counts only what curl took before the last delivery, so
            // what a writer sees does not change under it between two turns
            // of the run loop.
            n = std::min(static_cast<size_t>(len), room());
            w.ring.push(buffer, n);
            written_ += n;
            full = n < static_cast<size_t>(len) || room() == 0;
            if (full) {
                // The next CanAcceptBytes comes once curl has made room.
                w.wants_room = true;
            }
            if (n > 0 && w.paused && !w.resume_requested) {
                w.resume_requested = true;
                resume = true;
            }
        }
        if (resume) {
            curl_engine_request_unpause(&w);
        }
        if (!full) {
            post(kCFStreamEventCanAcceptBytes);
        }
        return static_cast<CFIndex>(n);
    }

    bool can_accept() const override { return !over_ && !end_declared_ && room() > 0; }

    bool set_property(CFStringRef key, CFTypeRef value) override {
        if (key_is(key, kCFStreamPropertyEndOfData)) {
            if (value != kCFBooleanTrue) {
                return false;
            }
            if (!end_declared_) {
                end_declared_ = true;
                bool resume;
                {
                    std::lock_guard<std::mutex> lock(writer_->mu);
                    writer_->end_declared = true;
                    resume = writer_->paused && !writer_->resume_requested;
                    writer_->resume_requested = writer_->resume_requested || resume;
                }
                if (resume) {
                    curl_engine_request_unpause(writer_.get());
                }
            }
            return true;
        }
        return login_.set_property(key, value) || timeout_.set_property(key, value) ||
               options_.set_property(key, value, nullptr);
    }

    CFTypeRef copy_property(CFStringRef key) override {
        if (key_is(key, kCFStreamPropertyEndOfData)) {
            return end_declared_ ? kCFBooleanTrue : kCFBooleanFalse;
        }
        if (key_is(key, kCFStreamPropertySSHHostKeySHA256)) {
            return copy_host_key(writer_->ssh_check);
        }
        return nullptr;
    }

    // What the writer delivered: room for more, or the outcome.
    void on_news() {
        bool room;
        FtpWriter::Outcome outcome;
        CFStreamError failure;
        {
            std::lock_guard<std::mutex> lock(writer_->mu);
            room = std::exchange(writer_->room_event, false);
            acknowledged_ = writer_->taken;
            outcome = writer_->outcome;
            failure = writer_->failure;
            if (outcome == FtpWriter::Outcome::Failed && !finished) {
                cause = writer_->cause;
            }
        }
        if (outcome == FtpWriter::Outcome::Running) {
            if (room) {
                post(kCFStreamEventCanAcceptBytes);
            }
            return;
        }
        over_ = true;
        if (outcome == FtpWriter::Outcome::Done) {
            end();
        } else {
            fail(failure.domain, failure.error);
        }
    }

private:
    CFURLRef url_;
    FtpLogin login_;
    TransferTimeout timeout_;
    DataOptions options_;
    std::shared_ptr<FtpWriter> writer_;
    // The buffer's room as the main thread sees it.
    size_t room() const { return FtpWriter::kBufferSize - (written_ - acknowledged_); }

    bool end_declared_ = false;
    bool over_ = false;       // the writer has its outcome
    size_t written_ = 0;      // bytes written in all
    size_t acknowledged_ = 0; // of them, taken by curl as of the last delivery
};

void FtpWriter::deliver() {
    if (stream != nullptr) {
        stream->on_news();
    }
}

}  // namespace
}  // namespace cf

// Null when ftpURL is not an ftp, ftps or sftp URL.
extern "C" CFWriteStreamRef CFWriteStreamCreateWithFTPURL(CFAllocatorRef, CFURLRef ftpURL) EXPORT_MAIN_THREAD {
    if (cf::ftp_url_text(ftpURL).empty()) {
        return nullptr;
    }
    return cf::make_write_stream(new cf::FtpWriteStream(ftpURL));
} EXPORT_END(CFWriteStreamCreateWithFTPURL, nullptr)
