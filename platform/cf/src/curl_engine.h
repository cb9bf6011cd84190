// Inside the stream framework: the one curl multi handle of the process,
// driven by the run loop through curl's socket and timer callbacks.
//
// A stream that runs a transfer derives from CurlTransfer, makes its easy
// handle with curl_engine_new_easy, and starts it with curl_engine_start.
// Its curl callbacks only copy data and post events; everything that calls
// back into curl (resuming a paused transfer, removing a handle) happens from
// the run loop, never inside a curl callback.
#pragma once

#include <curl/curl.h>

#include "cf.h"

namespace cf {

class CurlTransfer {
public:
    virtual ~CurlTransfer() = default;

    // Runs once from the run loop when curl has finished the transfer, after
    // its handle was removed from the multi handle (getinfo still works).
    virtual void transfer_done(CURLcode rc) = 0;

    CURL* easy = nullptr;
    CURLSH* dns_share = nullptr;  // the transfer's own name cache
    bool ftp = false;            // watched for the FTP stall of curl 7.88.1
    bool paused = false;         // a callback of ours returned PAUSE
    bool unpause_wanted = false;
    int socket_errno = 0;        // why curl's last socket could not be made, else 0
    char error_buffer[CURL_ERROR_SIZE] = {0};  // curl's message of a failure
    // Engine state
    bool running = false;        // in the multi handle
    int sockets = 0;             // sockets curl watches for it
    double idle_since = 0;       // FTP watchdog: no socket since then
    double idle_backoff = 0;
};

// A new easy handle with the options every transfer shares: private
// pointer, buffer size, connect timeout, allowed protocols and redirect
// rules, TLS trust, EPSV/EPRT. Null when curl cannot make one.
CURL* curl_engine_new_easy(CurlTransfer* owner);

// Adds the transfer to the multi handle; false when curl refuses.
bool curl_engine_start(CurlTransfer* t);

// Removes a running transfer (an abort: the connection is closed) and frees
// its easy handle; no callback of it runs afterwards. Also frees the handle
// of a finished transfer.
void curl_engine_stop(CurlTransfer* t);

// Resumes a paused transfer at the next turn of the run loop.
void curl_engine_request_unpause(CurlTransfer* t);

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
    // The stall timeout in whole seconds, as curl takes it (at least 1).
    long stall_whole() const { return static_cast<long>(stall() + 0.999); }
    // Sets the connect timeout when the stream has one of its own.
    void apply_connect(CURL* easy) const;
};

// Maps a curl result to the stream error of ERRORS.md. FTP transfers
// report the server's reply code when it refused something; a transfer
// whose last socket could not be made reports that errno (e.g. EMFILE).
CFStreamError curl_engine_map_error(CURL* easy, CURLcode rc, bool ftp);

}  // namespace cf
