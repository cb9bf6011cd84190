// The curl multi handle of the process and its ties to the run loop.
//
// curl tells which sockets to watch (socket callback) and when to call it
// back (one-shot timer callback); the run loop polls those sockets, and each
// readiness or timer expiry is handed to curl_multi_socket_action. Finished
// transfers are collected after every action. Paused transfers are resumed
// in the run loop's prepare hook, just before it waits.
#include "curl_engine.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "runloop.h"
#include "stream_core.h"

namespace cf {
namespace {

// An FTP transfer that has no socket for this long may be parked by curl
// 7.88.1 with nothing to wake it; it is then nudged (kick_ftp). The wait
// doubles up to kFtpKickMax while the nudge changes nothing.
constexpr double kFtpKickFirst = 0.02;
constexpr double kFtpKickMax = 1.0;
constexpr long kMaxIdleConnections = 32;
// About 100 KiB, but not a multiple of 4 KiB. A fast sender fills curl's
// buffer at every read; with a page multiple, the position at which a
// stream's ring takes each chunk keeps one offset to curl's buffer for the
// whole transfer, and an unlucky offset (4 KiB aliasing in memcpy) halved
// the throughput on loopback (1.4 against 3.2 GB/s).
constexpr long kReceiveBuffer = 101000;

struct Engine {
    CURLM* multi = nullptr;
    LoopTimer timer;       // curl's timer
    LoopTimer ftp_kick;    // FTP stall watchdog
    std::vector<CurlTransfer*> transfers;  // running
    std::map<curl_socket_t, CurlTransfer*> socket_owner;
};

Engine& engine();

void drain_finished() {
    Engine& e = engine();
    std::vector<std::pair<CURL*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(e.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            // The message dies at remove_handle: copy it first.
            done.emplace_back(msg->easy_handle, msg->data.result);
        }
    }
    for (auto& [easy, rc] : done) {
        CurlTransfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        curl_multi_remove_handle(e.multi, easy);
        if (t == nullptr) {
            continue;
        }
        t->running = false;
        e.transfers.erase(std::remove(e.transfers.begin(), e.transfers.end(), t), e.transfers.end());
        for (auto& [fd, owner] : e.socket_owner) {
            if (owner == t) {
                owner = nullptr;
            }
        }
        t->sockets = 0;
        t->transfer_done(rc);
    }
}

void on_socket_ready(int fd, short revents, void*) {
    int flags = 0;
    if (revents & (POLLIN | POLLHUP)) {
        flags |= CURL_CSELECT_IN;
    }
    if (revents & POLLOUT) {
        flags |= CURL_CSELECT_OUT;
    }
    if (revents & (POLLERR | POLLNVAL)) {
        flags |= CURL_CSELECT_ERR;
    }
    int running = 0;
    curl_multi_socket_action(engine().multi, fd, flags, &running);
    drain_finished();
}

void on_timer(void*) {
    int running = 0;
    curl_multi_socket_action(engine().multi, CURL_SOCKET_TIMEOUT, 0, &running);
    drain_finished();
}

int socket_callback(CURL* easy, curl_socket_t s, int what, void*, void*) {
    Engine& e = engine();
    CurlTransfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    auto it = e.socket_owner.find(s);
    CurlTransfer* old = it == e.socket_owner.end() ? nullptr : it->second;
    if (what == CURL_POLL_REMOVE) {
        loop_unwatch_fd(s);
        if (old != nullptr) {
            old->sockets--;
        }
        if (it != e.socket_owner.end()) {
            e.socket_owner.erase(it);
        }
        return 0;
    }
    short events = 0;
    if (what & CURL_POLL_IN) {
        events |= POLLIN;
    }
    if (what & CURL_POLL_OUT) {
        events |= POLLOUT;
    }
    loop_watch_fd(s, events, on_socket_ready, nullptr);
    if (old != t) {
        if (old != nullptr) {
            old->sockets--;
        }
        if (t != nullptr) {
            t->sockets++;
        }
    }
    e.socket_owner[s] = t;
    return 0;
}

// One-shot: -1 disarms; 0 means at once (the next turn of the loop).
int timer_callback(CURLM*, long timeout_ms, void*) {
    Engine& e = engine();
    if (timeout_ms < 0) {
        loop_timer_cancel(&e.timer);
    } else {
        loop_timer_arm(&e.timer, monotonic_now() + timeout_ms / 1000.0);
    }
    return 0;
}

// The FTP watchdog fired: every unpaused FTP transfer that has had no
// socket since its deadline is nudged with a pause and resume, which makes
// curl run that handle once (curl_multi_socket_all would too, but it runs
// every handle of the multi). A spurious nudge costs nothing.
void kick_ftp(void*) {
    Engine& e = engine();
    double now = monotonic_now();
    std::vector<CurlTransfer*> idle;
    for (CurlTransfer* t : e.transfers) {
        if (t->ftp && !t->paused && t->sockets == 0 && t->idle_since > 0 &&
            now >= t->idle_since + t->idle_backoff) {
            idle.push_back(t);
        }
    }
    for (CurlTransfer* t : idle) {
        // An earlier nudge may have finished it.
        if (std::find(e.transfers.begin(), e.transfers.end(), t) == e.transfers.end()) {
            continue;
        }
        t->idle_since = now;
        t->idle_backoff = std::min(t->idle_backoff * 2, kFtpKickMax);
        curl_easy_pause(t->easy, CURLPAUSE_ALL);
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    drain_finished();
}

// Before every wait: resume the transfers whose consumer made room, then
// arm the FTP watchdog for any unpaused FTP transfer without a socket.
void prepare(void*) {
    Engine& e = engine();
    bool resumed = false;
    std::vector<CurlTransfer*> snapshot = e.transfers;
    for (CurlTransfer* t : snapshot) {
        // An earlier resume may have finished or stopped t.
        if (std::find(e.transfers.begin(), e.transfers.end(), t) == e.transfers.end()) {
            continue;
        }
        if (t->unpause_wanted) {
            t->unpause_wanted = false;
            if (t->paused) {
                // Cleared first: the callbacks run inside and may pause again.
                t->paused = false;
                curl_easy_pause(t->easy, CURLPAUSE_CONT);
                resumed = true;
            }
        }
    }
    if (resumed) {
        drain_finished();
    }

    double now = monotonic_now();
    double next = 0;
    for (CurlTransfer* t : e.transfers) {
        if (!t->ftp || t->paused || t->sockets > 0) {
            t->idle_since = 0;
            continue;
        }
        if (t->idle_since == 0) {
            t->idle_since = now;
            t->idle_backoff = kFtpKickFirst;
        }
        double due = t->idle_since + t->idle_backoff;
        next = next == 0 ? due : std::min(next, due);
    }
    if (next > 0) {
        loop_timer_arm(&e.ftp_kick, next);
    } else {
        loop_timer_cancel(&e.ftp_kick);
    }
}

Engine& engine() {
    static Engine* e = [] {
        auto* en = new Engine;  // lives as long as the process
        curl_global_init(CURL_GLOBAL_DEFAULT);
        en->multi = curl_multi_init();
        curl_multi_setopt(en->multi, CURLMOPT_SOCKETFUNCTION, socket_callback);
        curl_multi_setopt(en->multi, CURLMOPT_TIMERFUNCTION, timer_callback);
        // Without a fixed size the cache shrinks to four connections per
        // running transfer, and making room closes an FTP connection with a
        // QUIT that curl waits for, blocking the loop until the server answers.
        curl_multi_setopt(en->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
        en->timer.fire = on_timer;
        en->ftp_kick.fire = kick_ftp;
        loop_set_prepare_hook(prepare, nullptr);
        return en;
    }();
    return *e;
}

// Makes curl's sockets as curl itself would, remembering why one could not
// be made: curl reports that as a refused connection, which sends a user
// who has run out of descriptors to look at the server.
curl_socket_t open_socket(void* owner, curlsocktype, curl_sockaddr* address) {
    curl_socket_t s = socket(address->family, address->socktype, address->protocol);
    static_cast<CurlTransfer*>(owner)->socket_errno = s == CURL_SOCKET_BAD ? errno : 0;
    return s;
}

}  // namespace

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

void TransferTimeout::apply_connect(CURL* easy) const {
    if (seconds > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(seconds * 1000));
    }
}

CURL* curl_engine_new_easy(CurlTransfer* owner) {
    engine();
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
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, owner);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    long connect_ms = static_cast<long>(env_seconds("CF_CONNECT_TIMEOUT", 30) * 1000);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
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
    return easy;
}

bool curl_engine_start(CurlTransfer* t) {
    Engine& e = engine();
    if (curl_multi_add_handle(e.multi, t->easy) != CURLM_OK) {
        return false;
    }
    t->running = true;
    t->paused = false;
    t->unpause_wanted = false;
    t->sockets = 0;
    t->idle_since = 0;
    e.transfers.push_back(t);
    return true;
}

void curl_engine_stop(CurlTransfer* t) {
    Engine& e = engine();
    if (t->running) {
        t->running = false;
        e.transfers.erase(std::remove(e.transfers.begin(), e.transfers.end(), t), e.transfers.end());
        curl_multi_remove_handle(e.multi, t->easy);
        for (auto& [fd, owner] : e.socket_owner) {
            if (owner == t) {
                owner = nullptr;
            }
        }
        t->sockets = 0;
    }
    if (t->easy != nullptr) {
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
    }
    if (t->dns_share != nullptr) {
        curl_share_cleanup(t->dns_share);
        t->dns_share = nullptr;
    }
}

void curl_engine_request_unpause(CurlTransfer* t) {
    if (t->running && t->paused) {
        t->unpause_wanted = true;
    }
}

CFStreamError curl_engine_map_error(CURL* easy, CURLcode rc, bool ftp) {
    auto net = [](SInt32 code) { return CFStreamError{kCFStreamErrorDomainNetwork, code}; };
    CurlTransfer* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&owner));
    if (owner != nullptr && owner->socket_errno != 0) {
        return CFStreamError{kCFStreamErrorDomainPOSIX, owner->socket_errno};
    }
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return net(-1003);
    case CURLE_COULDNT_CONNECT:
        return net(-1004);
    case CURLE_OPERATION_TIMEDOUT:
        return net(-1001);
    case CURLE_PEER_FAILED_VERIFICATION:
        return net(-1202);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return net(-1200);
    case CURLE_TOO_MANY_REDIRECTS:
        return net(-1007);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return net(-1002);
    case CURLE_URL_MALFORMAT:
        return net(-1000);
    default:
        break;
    }
    if (ftp) {
        long reply = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
        if (reply >= 400 && reply <= 599) {
            return CFStreamError{kCFStreamErrorDomainFTP, static_cast<SInt32>(reply)};
        }
        switch (rc) {
        case CURLE_LOGIN_DENIED:
            return CFStreamError{kCFStreamErrorDomainFTP, 530};
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_FTP_COULDNT_RETR_FILE:
            return CFStreamError{kCFStreamErrorDomainFTP, 550};
        case CURLE_REMOTE_DISK_FULL:
            return CFStreamError{kCFStreamErrorDomainFTP, 552};
        case CURLE_UPLOAD_FAILED:
            return CFStreamError{kCFStreamErrorDomainFTP, 553};
        case CURLE_FTP_ACCEPT_FAILED:
        case CURLE_FTP_ACCEPT_TIMEOUT:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
        case CURLE_FTP_CANT_GET_HOST:
        case CURLE_FTP_PORT_FAILED:
            return CFStreamError{kCFStreamErrorDomainFTP, 425};
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_FTP_WEIRD_PASS_REPLY:
            return net(-1011);
        default:
            break;
        }
    }
    switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return net(-1005);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return net(-1011);
    default:
        return net(-1);
    }
}

}  // namespace cf
