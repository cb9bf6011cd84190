// Inside the stream framework: the curl engines that run every network
// transfer off the host's main thread.
//
// Threads. An engine is one thread with one curl multi handle, its own
// epoll loop over curl's sockets, curl's one-shot timer and a heap of the
// transfers' deadlines (connecting, the stall timeout, the FTP watchdog). There is one engine for HTTP(S)
// and a few for FTP, started on first use: curl 7.88.1 blocks inside some
// FTP steps (the wait for the final 226, QUIT when a connection is closed),
// which holds up the other transfers of that multi handle, so FTP transfers
// never share a thread with HTTP ones and go to the FTP engine with the
// fewest running transfers (the first of those on a tie, which keeps a
// sequence of transfers on one engine and its connection cache).
// The main thread never calls into curl for transfer work: it makes and sets
// up an easy handle (curl_engine_new_easy, setopt), and from then on talks to
// the engine only through the calls below.
//
// Ownership. A CurlTransfer is shared (std::shared_ptr) between the stream
// that made it (main thread) and its engine. The stream releases its share
// when it stops; the engine keeps the easy handle until curl is done with
// it, so a stream closed or released on the main thread returns at once and
// the engine finishes the curl side (removing the handle, closing the
// connection) later.
//
// Who may call what.
// - Main thread: curl_engine_new_easy, curl_engine_start, curl_engine_stop,
//   curl_engine_request_unpause; CurlTransfer::deliver runs there, from the
//   run loop, never inside a stream call.
// - Engine thread: the curl callbacks of the transfer, transfer_done,
//   on_resume, stall_detail, progressed and curl_engine_notify_main. They never call
//   curl_multi_* (curl refuses recursive calls) and never touch a Stream.
// - What both threads read or write lives in the transfer kind and is
//   guarded by CurlTransfer::mu; nobody holds mu while calling into curl or
//   into the other side's queue, so no lock is ever taken under another.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "cf.h"
#include "errors/error_text.h"

namespace cf {

struct Engine;

// curl's receive buffer, the largest chunk a write callback gets: about
// 100 KiB, but not a multiple of 4 KiB. A fast sender fills curl's buffer at
// every read; with a page multiple, the position at which a stream's ring
// takes each chunk keeps one offset to curl's buffer for the whole transfer,
// and an unlucky offset (4 KiB aliasing in memcpy) halved the throughput on
// loopback (1.4 against 3.2 GB/s).
constexpr size_t kCurlReceiveBuffer = 101000;
// The receive buffer of a transfer that starts while many others run
// (kCrowd), and while very many do (kThrong): each one's buffer and ring
// shrink as their number grows. 8 KiB did not slow 200 transfers of 1 MiB
// at once; 4 KiB did (0.94 s against 0.50), but not 2000 of 64 KiB.
constexpr size_t kCurlCrowdedBuffer = 8 * 1024;
constexpr size_t kCurlThrongBuffer = 4 * 1024;
// The receive buffer of a crowded transfer that may share an HTTP/2
// connection, at any crowd. There the bytes have no socket of their own to
// wait in: curl 7.88.1 takes each stream's frames into that transfer's
// buffer as the connection brings them, and a full buffer holds up the
// other streams of the connection until its transfer has run. 200
// downloads of 1 MiB at once over one connection took 0.72 s with 8 KiB
// (one frame of nginx's), 0.59 s with 32 KiB, 0.43 s with 64 KiB (curl's
// tool, at 100 KiB: 0.70 s); 2000 of 64 KiB peaked at 178 MiB with 8 KiB,
// 145 MiB with 64 KiB.
constexpr size_t kCurlMultiplexedBuffer = 64 * 1024;

class CurlTransfer : public std::enable_shared_from_this<CurlTransfer> {
public:
    CurlTransfer() = default;
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;
    // Frees the easy handle and the name cache if they are still there.
    virtual ~CurlTransfer();

    // --- Engine thread ------------------------------------------------
    // Runs once when curl has finished the transfer, or the engine has
    // ended it for a stall (rc CURLE_OPERATION_TIMEDOUT, error_buffer saying
    // so), after its handle was removed from the multi handle (getinfo
    // still works); the engine frees the handle right after.
    virtual void transfer_done(CURLcode rc) = 0;
    // Runs when the main thread asked for a resume, just before curl is
    // told to go on.
    virtual void on_resume() {}
    // Ends the transfer as failed for want of memory (POSIX ENOMEM) without
    // allocating anything: what the engine does when transfer_done itself
    // could not run for want of memory.
    virtual void fail_out_of_memory() noexcept = 0;
    // What error_buffer says of a stall of that many seconds.
    virtual std::string stall_detail(double seconds) const;
    // A byte came or went (data, a header line, a server reply, bytes curl
    // took for sending): the stall time counts from now.
    void progressed();
    // Runs when the time set with curl_engine_wake_at has come (a rate
    // limit's pause is over).
    virtual void on_wake() {}
    // Each line of curl's own commentary (its verbose text), for a kind that
    // asked for it with curl_engine_watch_text; no line break.
    virtual void on_text(const char*, size_t) {}

    // --- Main thread --------------------------------------------------
    // Runs from the run loop after curl_engine_notify_main: the kind hands
    // over what the engine produced (bytes, an outcome) to its stream.
    virtual void deliver() = 0;

    // Set on the main thread before start, then the engine's.
    CURL* easy = nullptr;
    CURLSH* dns_share = nullptr;  // the transfer's own name cache
    bool ftp = false;             // FTP: its own engines; watched for the stall of curl 7.88.1
    bool ssh = false;             // SFTP (on the FTP engines too): its errors map by the SFTP rows
    size_t chunk_max = kCurlReceiveBuffer;  // curl's receive buffer (set with the handle)
    // Once connected, no byte for this long (outside our own pauses) fails
    // the transfer with CURLE_OPERATION_TIMEDOUT; 0: never.
    double stall_seconds = 0;
    // From its start (the lookup included) until the request can go:
    // longer than this fails the transfer with CURLE_OPERATION_TIMEDOUT.
    double connect_seconds = 0;
    int socket_errno = 0;         // why curl's last socket could not be made, else 0 (engine's)
    // An allocation failed in one of the transfer's callbacks, which then
    // made curl end it: it fails with POSIX ENOMEM (engine's).
    bool out_of_memory = false;
    char error_buffer[CURL_ERROR_SIZE] = {0};  // curl's message of a failure (engine's)
    // What a failure concerns, filled on the engine thread; the stream takes
    // it over with the outcome (the password is set before start).
    ErrorContext cause;

    // Guards what the kind shares between the threads, and `paused`.
    std::mutex mu;
    // A callback of ours returned PAUSE (written by the engine under mu).
    bool paused = false;
    // The main thread asked for a resume that the engine has not made yet
    // (under mu).
    bool resume_requested = false;

private:
    friend struct Engine;
    friend struct Inbox;
    friend class DeadlineHeap;
    friend int curl_engine_start(const std::shared_ptr<CurlTransfer>&);
    friend void curl_engine_stop(const std::shared_ptr<CurlTransfer>&);
    friend void curl_engine_request_unpause(CurlTransfer*);
    friend void curl_engine_wake_at(CurlTransfer*, double);
    Engine* engine_ = nullptr;    // set at start (main thread)
    bool started_ = false;        // main thread
    double started_at_ = 0;       // when it was started (main thread, then the engine's)
    // In its engine's load and running_transfers: set at start, cleared by
    // the engine when it hands the outcome over or drops the transfer.
    bool counted_ = false;
    // Engine state (engine thread only)
    bool running_ = false;        // in the multi handle
    bool connected_ = false;      // curl has connected: the stall counts
    int sockets_ = 0;             // sockets curl watches for it
    size_t slot_ = 0;             // its place in the engine's transfers
    double last_byte_ = 0;        // when a byte last came or went
    double kick_at_ = 0;          // FTP watchdog: nudge then (0: not armed)
    double kick_backoff_ = 0;
    double wake_at_ = 0;          // on_wake then (0: not armed)
    double due_ = 0;              // its place in the engine's deadlines
    size_t heap_at_ = static_cast<size_t>(-1);
    // Commands from the main thread (under the engine's queue lock). The
    // queue is a list through the transfers themselves, so that queueing
    // never allocates (a stop comes from destructors).
    bool cmd_queued_ = false;
    bool cmd_start_ = false;
    bool cmd_resume_ = false;
    bool cmd_stop_ = false;
    CurlTransfer* next_cmd_ = nullptr;
    std::shared_ptr<CurlTransfer> cmd_keep_;  // the queue's share
    // The commands taken for this turn (engine thread)
    CurlTransfer* batch_next_ = nullptr;
    std::shared_ptr<CurlTransfer> batch_keep_;  // the batch's share
    bool do_start_ = false;
    bool do_resume_ = false;
    bool do_stop_ = false;
    // The engine has let go of the transfer (finished or stopped): a stop
    // needs no command any more.
    bool dropped_ = false;
    // Queued for deliver on the main thread (under the inbox lock), in a
    // list through the transfers, so that an engine's news never allocates.
    bool news_queued_ = false;
    CurlTransfer* next_news_ = nullptr;
    std::shared_ptr<CurlTransfer> news_keep_;  // the inbox's share
};

// A new easy handle with the options every transfer shares: private
// pointer, buffer size, connect timeout (CF_CONNECT_TIMEOUT), allowed protocols and redirect
// rules, TLS trust, EPSV/EPRT. Null when curl cannot make one. multiplexed:
// the transfer may share an HTTP/2 connection (its buffer is sized for
// that). Main thread.
CURL* curl_engine_new_easy(CurlTransfer* owner, bool multiplexed = false);

// Hands the set-up transfer to its engine, which adds it to its multi handle
// (a refusal there ends the transfer through transfer_done): 0, or an errno
// when the engine could not be set up (EMFILE, ENFILE, ENOMEM, EAGAIN: the
// process ran out of descriptors, memory or threads; the next transfer tries
// again) or t was started already or has no handle (EINVAL). Main thread.
int curl_engine_start(const std::shared_ptr<CurlTransfer>& t);
// The text that names what an engine set-up failure concerns (for the
// stream's error context, beside the errno).
extern const char* const kCurlEngineSetupFailed;

// Ends the transfer: the engine removes it (an abort: the connection is
// closed) and frees its easy handle; no callback of it runs afterwards and
// deliver is not called any more. Returns at once. A transfer that was never
// started has its handle freed here. Main thread.
void curl_engine_stop(const std::shared_ptr<CurlTransfer>& t);

// Asks the engine to resume the paused transfer (the caller has set
// resume_requested under mu). Main thread.
void curl_engine_request_unpause(CurlTransfer* t);

// Has on_wake run at when (monotonic_now seconds), once. Engine thread,
// from the transfer's own curl callbacks.
void curl_engine_wake_at(CurlTransfer* t, double when);

// Has on_text see curl's commentary of the transfer (curl's verbose text,
// which also goes to the wire trace when one is set). Main thread, before
// start.
void curl_engine_watch_text(CURL* easy);

// Has deliver run on the main thread at the next turn of its run loop (once
// for any number of notifications before it runs). Engine thread.
void curl_engine_notify_main(CurlTransfer* t);

// The stall timeout in seconds (CF_STALL_TIMEOUT, default 60).
double curl_engine_stall_seconds();

// A stream's own timeout (kCFStreamPropertyTimeout): seconds for
// connecting and for a stall; 0 keeps the process-wide defaults.
struct TransferTimeout {
    double seconds = 0;

    // Takes the timeout property (a number >= 0); false for other keys or
    // values.
    bool set_property(CFStringRef key, CFTypeRef value);
    // The stall timeout in seconds.
    double stall() const { return seconds > 0 ? seconds : curl_engine_stall_seconds(); }
    // The stall timeout in whole seconds, as curl takes it for the replies
    // it waits for inside a blocking step (at least 1).
    long stall_whole() const { return static_cast<long>(stall() + 0.999); }
    // Sets the connect timeout when the stream has one of its own.
    void apply_connect(CurlTransfer& t) const;
};

// Maps a curl result to the stream error of ERRORS.md. FTP transfers
// report the server's reply code when it refused something; a transfer
// whose last socket could not be made reports that errno (e.g. EMFILE).
// Engine thread.
CFStreamError curl_engine_map_error(CURL* easy, CURLcode rc, bool ftp);

}  // namespace cf
