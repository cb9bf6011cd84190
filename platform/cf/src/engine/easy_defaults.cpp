// What every transfer's easy handle shares (curl_engine_new_easy), the
// timeouts a stream may set, and the freeing of a transfer's curl handles.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "engine/engine.h"
#include "runloop/runloop.h"
#include "streams/stream_core.h"

namespace cf {

namespace {

// How much later than the engine curl's own connect timeout comes.
constexpr double kCurlConnectSlack = 1.0;

}  // namespace

CurlTransfer* owner_of(CURL* easy) {
    CurlTransfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    return t;
}

void free_curl_handles(CurlTransfer* t) {
    if (t->easy != nullptr) {
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
    }
    if (t->dns_share != nullptr) {
        curl_share_cleanup(t->dns_share);
        t->dns_share = nullptr;
    }
}

CurlTransfer::~CurlTransfer() {
    free_curl_handles(this);
}

void CurlTransfer::progressed() {
    last_byte_ = monotonic_now();
}

// As curl words its own low-speed timeout.
std::string CurlTransfer::stall_detail(double seconds) const {
    char text[96];
    snprintf(text, sizeof text, "Operation too slow. Less than 1 bytes/sec transferred the last %g seconds", seconds);
    return text;
}

double curl_engine_stall_seconds() {
    return env_seconds("CF_STALL_TIMEOUT", 60);
}

bool TransferTimeout::set_property(CFStringRef key, CFTypeRef value) {
    if (!key_is(key, kCFStreamPropertyTimeout) || value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) {
        return false;
    }
    double v = 0;
    CFNumberGetValue((CFNumberRef)value, kCFNumberDoubleType, &v);
    if (!(v >= 0)) {
        return false;
    }
    seconds = v;
    return true;
}

// The engine keeps the connect timeout (Engine::on_due), on the clock of
// every other deadline. curl's own is set a while later, as a bound on what
// the engine cannot see: curl 7.88.1 also counts it for an FTP data
// connection, from the start of the transfer.
static void set_connect_timeout(CurlTransfer& t, double seconds) {
    t.connect_seconds = seconds;
    curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((seconds + kCurlConnectSlack) * 1000));
}

void TransferTimeout::apply_connect(CurlTransfer& t) const {
    if (seconds > 0) {
        set_connect_timeout(t, seconds);
    }
}

CURL* curl_engine_new_easy(CurlTransfer* owner, bool multiplexed) {
    engines();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return nullptr;
    }
    // A name cache of its own for each transfer: with the multi handle's
    // shared one, curl 7.88.1 crashed (a freed entry, read while connecting
    // an FTP data connection) after an FTP transfer had failed mid-file.
    // Connections are still reused: their cache belongs to the multi handle.
    owner->dns_share = curl_share_init();
    if (owner->dns_share != nullptr) {
        curl_share_setopt(owner->dns_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_easy_setopt(easy, CURLOPT_SHARE, owner->dns_share);
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, owner);
    owner->socket_errno = 0;
    owner->error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, owner->error_buffer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, Engine::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, owner);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Removing a handle whose host is still being looked up (a stop, a
    // timeout) does not wait for the lookup thread, which a slow DNS server
    // holds for seconds while every other transfer of the engine waits: curl
    // leaves that thread to end on its own.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // Many transfers at once share the main thread's time to drain them, and
    // a large buffer each would only hold more bytes waiting: the socket
    // buffers hold them for free. Not so on a shared HTTP/2 connection
    // (kCurlMultiplexedBuffer).
    int running = running_transfers.load();
    owner->chunk_max = running < kCrowd    ? kCurlReceiveBuffer
                       : multiplexed       ? kCurlMultiplexedBuffer
                       : running < kThrong ? kCurlCrowdedBuffer
                                           : kCurlThrongBuffer;
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(owner->chunk_max));
    owner->easy = easy;
    set_connect_timeout(*owner, env_seconds("CF_CONNECT_TIMEOUT", 30));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps,sftp");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Per connection, so a reused connection would ignore a different
    // choice: the same on every handle.
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPRT, 1L);
    const char* ca = getenv("SSL_CERT_FILE");
    if (ca != nullptr && *ca != '\0') {
        // Only this CA: without CAPATH=NULL the system folder is searched too.
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    wire_trace_attach(easy);
    return easy;
}

}  // namespace cf
