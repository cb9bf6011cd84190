// The curl download shared by the HTTP and FTP read streams.
#include "streams/curl_read_stream.h"

#include "runloop/runloop.h"

#include <errno.h>

#include <algorithm>
#include <new>

namespace cf {

// --- The reader (engine thread, except where noted) -----------------------

namespace {

// How often a transfer held back for its digest's file asks again.
constexpr double kDigestWaitSeconds = 0.005;

RingBudget& ring_budget() {
    static RingBudget* budget = [] {
        return new RingBudget(CurlReader::kRingBudget);
    }();  // lives as long as the process
    return *budget;
}

}  // namespace

CurlReader::CurlReader() : ring(kRingFirst, kRingSize, &ring_budget()) {}

size_t CurlReader::ring_growth() {
    return ring_budget().used();
}

void CurlReader::install_callbacks(const TransferTimeout& timeout) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    // The stall timeout, kept by the engine: no byte for that long. The
    // pauses of a full ring do not count.
    stall_seconds = timeout.stall();
    timeout.apply_connect(*this);
}

// Runs inside curl: copies the chunk whole or pauses (a short count would be
// an error). Never calls back into curl beyond pausing its own transfer.
size_t CurlReader::on_write(char* data, size_t size, size_t nmemb, void* p) try {
    auto* self = static_cast<CurlReader*>(p);
    size_t n = size * nmemb;
    if (n == 0) {
        return 0;
    }
    self->progressed();
    if (!self->data_seen_) {
        self->data_seen_ = true;
        self->before_data();
    }
    if (!self->digest_ready()) {
        std::lock_guard<std::mutex> lock(self->mu);
        self->paused = true;
        self->timed_pause_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (self->max_rate > 0 && !self->rate_allows(n)) {
        // Marked paused, so that neither the stall timeout nor the FTP
        // watchdog counts the wait; a resume the reader asks for meanwhile
        // meets the limit again.
        std::lock_guard<std::mutex> lock(self->mu);
        self->paused = true;
        self->timed_pause_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (self->decoder) {
        return self->write_coded(data, n);
    }
    bool taken;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(self->mu);
        taken = self->ring.push(data, n);
        if (!taken) {
            self->paused = true;
            self->refused = n;
        } else if (self->ring.free() < self->chunk_max) {
            // The next chunk may not fit: the transfer pauses now, with
            // the bytes still in the socket, rather than refuse that chunk,
            // which curl would copy aside until the resume.
            self->paused = true;
            self->refused = self->chunk_max;
            full = true;
        }
    }
    if (!taken) {
        return CURL_WRITEFUNC_PAUSE;
    }
    self->check.add_arrived(data, n);
    if (full) {
        curl_easy_pause(self->easy, CURLPAUSE_RECV);
    }
    curl_engine_notify_main(self);
    return n;
} catch (const std::bad_alloc&) {
    // No allocation fails through curl: the transfer ends (a short count is
    // an error for curl) and reports ENOMEM.
    static_cast<CurlReader*>(p)->out_of_memory = true;
    return 0;
}

bool CurlReader::decode_pending() {
    uint8_t out[64 * 1024];
    const uint8_t* in = reinterpret_cast<const uint8_t*>(pending_in.data());
    size_t left = pending_in.size();
    bool ok = true;
    while (left > 0 || decoder->may_hold_output()) {
        size_t room = std::min(ring.free(), sizeof out);
        if (room == 0) {
            break;
        }
        size_t before = left;
        size_t written = 0;
        if (!decoder->decode(&in, &left, out, room, &written)) {
            decode_failure = "the " + decoder->name() + " coding of the body is corrupt: " + decoder->why();
            ok = false;
            break;
        }
        if (written > 0) {
            ring.push(out, written);
            check.add_arrived(out, written);
        } else if (left == before) {
            break;
        }
    }
    pending_in.erase(0, pending_in.size() - left);
    return ok;
}

// Runs inside curl: the chunk is decoded into the ring as far as it fits,
// the rest kept; the transfer pauses while anything is kept or the ring is
// nearly full. Corrupt data ends the transfer (a short count).
size_t CurlReader::write_coded(const char* data, size_t n) {
    bool pause;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(mu);
        decoder_fed = true;
        pending_in.append(data, n);
        ok = decode_failure.empty() && decode_pending();
        pause = ok && (!pending_in.empty() || ring.free() < kResumeRoom);
        if (pause) {
            paused = true;
            refused = kResumeRoom;
        }
    }
    if (!ok) {
        local_error = kCFStreamErrorBadServerResponse;
        return 0;
    }
    if (pause) {
        curl_easy_pause(easy, CURLPAUSE_RECV);
    }
    curl_engine_notify_main(this);
    return n;
}

size_t CurlReader::on_header(char* data, size_t size, size_t nmemb, void* p) try {
    auto* self = static_cast<CurlReader*>(p);
    size_t n = size * nmemb;
    self->progressed();
    return self->header_line(data, n) ? n : 0;
} catch (const std::bad_alloc&) {
    static_cast<CurlReader*>(p)->out_of_memory = true;
    return 0;
}

// A token bucket: the rate earns bytes up to a twentieth of a second's
// worth; a chunk is let in while none are owed, and what it takes beyond
// the balance is a debt the next one waits out.
bool CurlReader::rate_allows(size_t n) {
    double now = monotonic_now();
    double burst = std::max(1.0, max_rate / 20);
    if (rate_time_ == 0) {
        rate_tokens_ = burst;
    } else {
        rate_tokens_ = std::min(burst, rate_tokens_ + (now - rate_time_) * max_rate);
    }
    rate_time_ = now;
    if (rate_tokens_ < 0) {
        curl_engine_wake_at(this, now + -rate_tokens_ / max_rate);
        return false;
    }
    rate_tokens_ -= static_cast<double>(n);
    return true;
}

// The bytes of a file that the caller's digest reads come before the
// stream's: while it reads, the stream's data waits in curl and the socket,
// so that Read, on the consumer's thread, never waits for the digest to
// take it. Asked again every few milliseconds, by the engine's timer.
bool CurlReader::digest_ready() {
    if (digest_ready_) {
        return true;
    }
    CFDigestRef d = check.digest();
    if (d == nullptr || !digest_reading_file(d)) {
        digest_ready_ = true;
        return true;
    }
    curl_engine_wake_at(this, monotonic_now() + kDigestWaitSeconds);
    return false;
}

void CurlReader::on_wake() {
    bool go = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (timed_pause_ && paused) {
            paused = false;
            go = true;
        }
        timed_pause_ = false;
    }
    if (go) {
        curl_easy_pause(easy, CURLPAUSE_CONT);
    }
}

void CurlReader::transfer_done(CURLcode rc) {
    if (rc != CURLE_OK && local_error == 0 && failure_is_answer(rc)) {
        rc = CURLE_OK;
    }
    before_data();
    if (rc == CURLE_OK && local_error == 0) {
        local_error = incomplete_error();
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        if (decoder && decode_failure.empty() && rc == CURLE_OK && decoder_fed && !decoder->finished()) {
            decode_failure = "the " + decoder->name() + " coding of the body ends before its end";
        }
        if (!decode_failure.empty()) {
            local_error = kCFStreamErrorBadServerResponse;
            cause.detail = decode_failure;
        }
    }
    std::string mismatch;
    if (rc == CURLE_OK && local_error == 0 && !check.server_verdict(&mismatch)) {
        cause.digests = mismatch;
        local_error = kCFStreamErrorDataDigestMismatch;
    }
    curl_off_t when = -1;
    if (want_mod_date && curl_easy_getinfo(easy, CURLINFO_FILETIME_T, &when) != CURLE_OK) {
        when = -1;
    }
    Outcome result = Outcome::Done;
    CFStreamError error = {0, 0};
    if (rc != CURLE_OK || local_error != 0) {
        result = Outcome::Failed;
        error_context_from_curl(&cause, easy, local_error != 0 ? "" : error_buffer);
        error = local_error != 0 ? CFStreamError{kCFStreamErrorDomainNetwork, local_error} : map_error(rc);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        outcome = result;
        failure = error;
        if (when >= 0) {
            mod_time = when;
        }
    }
    curl_engine_notify_main(this);
}

void CurlReader::fail_out_of_memory() noexcept {
    {
        std::lock_guard<std::mutex> lock(mu);
        outcome = Outcome::Failed;
        failure = CFStreamError{kCFStreamErrorDomainPOSIX, ENOMEM};
    }
    curl_engine_notify_main(this);
}

// Main thread.
void CurlReader::deliver() {
    if (stream != nullptr) {
        stream->on_news();
    }
}

// --- The stream (main thread) ---------------------------------------------

CurlReadStream::~CurlReadStream() {
    reader_->stream = nullptr;
    curl_engine_stop(reader_);
}

bool CurlReadStream::start() {
    return launch(true);
}

bool CurlReadStream::restart(std::shared_ptr<CurlReader> next) {
    reader_->stream = nullptr;
    curl_engine_stop(reader_);
    reader_ = std::move(next);
    return launch(false);
}

bool CurlReadStream::launch(bool opening) {
    auto failed = [&](CFStreamErrorDomain domain, SInt32 code) {
        if (status == kCFStreamStatusError) {
            return false;
        }
        if (opening) {
            fail_open(domain, code);
        } else {
            fail(domain, code);
        }
        return false;
    };
    CurlReader& r = *reader_;
    bool multiplexed = may_multiplex();
    r.easy = curl_engine_new_easy(&r, multiplexed);
    if (r.easy == nullptr) {
        return failed(kCFStreamErrorDomainNetwork, -1);
    }
    r.install_callbacks(timeout_);
    if (options_.max_rate > 0) {
        r.max_rate = options_.max_rate;
        // Chunks of a tenth of a second at most, so that a slow rate is
        // not met in bursts of curl's whole buffer.
        long chunk = static_cast<long>(std::min<double>(kCurlReceiveBuffer, std::max(1024.0, r.max_rate / 10)));
        if (chunk < static_cast<long>(kCurlReceiveBuffer)) {
            curl_easy_setopt(r.easy, CURLOPT_BUFFERSIZE, chunk);
        }
    }
    r.check.claim();
    if (r.chunk_max < kCurlReceiveBuffer) {
        // Room for two chunks, so that the second comes in while the
        // first is read. A multiplexed transfer's ring holds one and grows
        // for the second (within the budget): a first block of twice its
        // 64 KiB, exactly glibc's threshold for a mapping of its own, left
        // 200 downloads at once at 61 MiB of memory instead of 42, at the
        // same speed.
        r.ring.start_small(multiplexed ? r.chunk_max : 2 * r.chunk_max);
    }
    configure_error_ = CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorBadURL};
    if (!configure()) {
        curl_engine_stop(reader_);
        return failed(configure_error_.domain, configure_error_.error);
    }
    if (r.want_mod_date) {
        curl_easy_setopt(r.easy, CURLOPT_FILETIME, 1L);
    }
    r.stream = this;
    if (int err = curl_engine_start(reader_)) {
        r.stream = nullptr;
        curl_engine_stop(reader_);
        cause.detail = kCurlEngineSetupFailed;
        return failed(kCFStreamErrorDomainPOSIX, err);
    }
    return true;
}

void CurlReadStream::stop() {
    reader_->stream = nullptr;
    curl_engine_stop(reader_);
}

CFDateRef CurlReadStream::copy_mod_date() {
    SInt64 when;
    {
        std::lock_guard<std::mutex> lock(reader_->mu);
        // A kind that learns the time before the data (FTP's MDTM) gives it
        // at once; otherwise it is known once the transfer is done.
        if (reader_->outcome != CurlReader::Outcome::Done && reader_->mod_time < 0) {
            return nullptr;
        }
        when = reader_->mod_time;
    }
    return mod_date_from_unix(when);
}

bool CurlReadStream::has_bytes() const {
    std::lock_guard<std::mutex> lock(reader_->mu);
    return !reader_->ring.empty();
}

CFIndex CurlReadStream::read(UInt8* buffer, CFIndex len) {
    CurlReader& r = *reader_;
    size_t n = 0;
    bool more = false;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        n = r.ring.pop(buffer, static_cast<size_t>(len));
        // The transfer is paused while coded bytes wait: decoding them
        // here, as room comes free, touches nothing the engine uses.
        if (r.paused && !r.pending_in.empty() && r.decode_failure.empty()) {
            r.decode_pending();
            if (n == 0) {
                n = r.ring.pop(buffer, static_cast<size_t>(len));
            }
        }
        more = !r.ring.empty();
        // Resumed once the refused chunk would fit: curl hands it over again.
        if (r.paused && !r.resume_requested && (r.pending_in.empty() || !r.decode_failure.empty()) &&
            (r.ring.empty() || r.ring.free() >= std::max(CurlReader::kResumeRoom, r.refused))) {
            r.resume_requested = true;
            resume = true;
        }
    }
    if (resume) {
        curl_engine_request_unpause(&r);
    }
    // The caller's digest takes the bytes here, as they leave the ring,
    // rather than on the engine thread, which receives them. (Bytes that
    // were in the ring were pushed after the response began, under the
    // lock just taken: what begin set is seen here.)
    if (n > 0) {
        r.check.add_taken(buffer, n);
    }
    if (n == 0) {
        if (done_ok_) {
            end();
            return 0;
        }
        // Nothing yet: the status stays as it is.
        error = CFStreamError{kCFStreamErrorDomainPOSIX, EAGAIN};
        return -1;
    }
    // The bytes are the caller's now: a failed allocation while queueing
    // the next event must not lose them (the event's bit stays pending and
    // goes out with the stream's next event).
    try {
        if (more) {
            post(kCFStreamEventHasBytesAvailable);
        } else if (done_ok_) {
            end();
        }
    } catch (const std::bad_alloc&) {
    }
    return static_cast<CFIndex>(n);
}

void CurlReadStream::on_news() {
    absorb();
    bool has;
    CurlReader::Outcome outcome;
    CFStreamError failure;
    {
        std::lock_guard<std::mutex> lock(reader_->mu);
        has = !reader_->ring.empty();
        outcome = reader_->outcome;
        failure = reader_->failure;
        if (outcome == CurlReader::Outcome::Failed && !finished) {
            cause = reader_->cause;
        }
    }
    if (outcome != CurlReader::Outcome::Running && !has && !finished && !reader_->data_seen() &&
        next_attempt(outcome == CurlReader::Outcome::Done)) {
        return;
    }
    if (has) {
        post(kCFStreamEventHasBytesAvailable);
    }
    if (outcome == CurlReader::Outcome::Done && !done_ok_) {
        done_ok_ = true;
        if (!has) {
            end();
        }
    } else if (outcome == CurlReader::Outcome::Failed) {
        fail(failure.domain, failure.error);
    }
}

}  // namespace cf
