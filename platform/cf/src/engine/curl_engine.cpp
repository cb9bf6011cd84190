// The curl engines: one thread and one multi handle each, and the queues
// that connect them to the main thread's run loop.
//
// Each engine loop turn takes the main thread's commands (start, resume,
// stop), resumes paused transfers, arms the FTP watchdog, waits in poll() on
// curl's sockets and its own eventfd with the nearest deadline as timeout,
// hands each readiness or timer expiry to curl_multi_socket_action and
// collects finished transfers. curl tells which sockets to watch (socket
// callback) and when to call it back (one-shot timer callback). What an
// engine produces for a stream reaches the main thread through the inbox,
// which wakes the run loop through its eventfd.
#include "engine/curl_engine.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "runloop/runloop.h"
#include "streams/stream_core.h"

namespace cf {

// --- The main thread's inbox ------------------------------------------

// Transfers whose deliver is due on the main thread. The engine that queues
// into an empty inbox wakes the run loop; the run loop drains it when woken.
struct Inbox {
    std::mutex mu;
    std::vector<std::shared_ptr<CurlTransfer>> due;

    void push(CurlTransfer* t);
    void drain();
};

namespace {

Inbox& inbox() {
    static Inbox* in = new Inbox;  // lives as long as the process
    return *in;
}

void drain_inbox(void*) {
    inbox().drain();
}

// An FTP transfer that has no socket for this long may be parked by curl
// 7.88.1 with nothing to wake it; it is then nudged (kick_ftp). The wait
// doubles up to kFtpKickMax while the nudge changes nothing.
constexpr double kFtpKickFirst = 0.02;
constexpr double kFtpKickMax = 1.0;
constexpr long kMaxIdleConnections = 32;
// FTP transfers spread over this many engines; HTTP(S) has one.
constexpr int kFtpEngines = 3;
// How many levels of niceness below the thread that starts them engine
// threads run (see Engine::run).
constexpr int kEngineNiceness = 5;

// The engine and the inbox hold shares of the transfers they know; a raw
// pointer reached through curl is turned back into one.
std::shared_ptr<CurlTransfer> shared_of(CurlTransfer* t) {
    return t->weak_from_this().lock();
}

}  // namespace

// --- An engine ----------------------------------------------------------

struct Engine {
    CURLM* multi = nullptr;
    int wake_fd = -1;
    std::atomic<int> load{0};  // transfers started and not yet dropped

    // Commands from the main thread
    std::mutex queue_mu;
    std::vector<std::shared_ptr<CurlTransfer>> commands;

    // Engine thread only
    std::vector<std::shared_ptr<CurlTransfer>> transfers;  // running
    std::map<curl_socket_t, short> watched;                // poll events per socket
    std::map<curl_socket_t, CurlTransfer*> socket_owner;
    std::atomic<bool> started{false};
    bool parked = false;  // out of curl for good (process exit; under parking().mu)
    double timer_deadline = -1;  // curl's one-shot timer; < 0: disarmed
    double kick_deadline = -1;   // FTP watchdog

    void start_thread();
    void run();
    void take_commands();
    void resume_wanted(std::vector<std::shared_ptr<CurlTransfer>>& resume);
    void arm_watchdog(double now);
    void kick_ftp(double now);
    void drain_finished();
    void drop(CurlTransfer* t);
    void post(const std::shared_ptr<CurlTransfer>& t, bool CurlTransfer::*command);
    void wake();

    static int socket_callback(CURL* easy, curl_socket_t s, int what, void* self, void*);
    static int timer_callback(CURLM*, long timeout_ms, void* self);
};

namespace {

struct Engines {
    Engine web;
    Engine ftp[kFtpEngines];
};

void setup_engine(Engine& e) {
    e.multi = curl_multi_init();
    curl_multi_setopt(e.multi, CURLMOPT_SOCKETFUNCTION, Engine::socket_callback);
    curl_multi_setopt(e.multi, CURLMOPT_SOCKETDATA, &e);
    curl_multi_setopt(e.multi, CURLMOPT_TIMERFUNCTION, Engine::timer_callback);
    curl_multi_setopt(e.multi, CURLMOPT_TIMERDATA, &e);
    // Without a fixed size the cache shrinks to four connections per
    // running transfer, and making room closes an FTP connection with a
    // QUIT that curl waits for.
    curl_multi_setopt(e.multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    e.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void park_engines();

Engines& engines() {
    static Engines* all = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* en = new Engines;  // lives as long as the process
        loop_set_wake_hook(drain_inbox, nullptr);
        atexit(park_engines);
        return en;
    }();
    return *all;
}

// The engine for a new transfer (main thread); it is set up and its thread
// started on first use.
Engine* engine_for(const CurlTransfer& t) {
    Engines& all = engines();
    Engine* chosen = &all.web;
    if (t.ftp) {
        chosen = &all.ftp[0];
        for (Engine& e : all.ftp) {
            if (e.load.load() < chosen->load.load()) {
                chosen = &e;
            }
        }
    }
    static std::once_flag started[1 + kFtpEngines];
    int index = chosen == &all.web ? 0 : 1 + static_cast<int>(chosen - all.ftp);
    std::call_once(started[index], [chosen] {
        setup_engine(*chosen);
        chosen->start_thread();
    });
    return chosen;
}

// Makes curl's sockets as curl itself would, remembering why one could not
// be made: curl reports that as a refused connection, which sends a user
// who has run out of descriptors to look at the server.
curl_socket_t open_socket(void* owner, curlsocktype, curl_sockaddr* address) {
    curl_socket_t s = socket(address->family, address->socktype, address->protocol);
    static_cast<CurlTransfer*>(owner)->socket_errno = s == CURL_SOCKET_BAD ? errno : 0;
    return s;
}

CurlTransfer* owner_of(CURL* easy) {
    CurlTransfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    return t;
}

std::atomic<bool> quitting{false};
// Transfers started and not yet dropped, on all engines.
std::atomic<int> running_transfers{0};
// From this many running transfers on, new ones get kCurlCrowdedBuffer.
constexpr int kCrowd = 32;
// The engines tell park_engines that they have left curl. Never destroyed:
// an engine may still signal while the process runs its exit handlers.
struct Parking {
    std::mutex mu;
    std::condition_variable cv;
};
Parking& parking() {
    static Parking* p = new Parking;
    return *p;
}

// At process exit, before curl's and OpenSSL's own cleanup runs: each engine
// leaves curl at its next turn and parks. One stuck in a blocking FTP step
// is waited for at most a second.
void park_engines() {
    quitting = true;
    Engines& all = engines();
    std::vector<Engine*> list = {&all.web};
    for (Engine& e : all.ftp) {
        list.push_back(&e);
    }
    for (Engine* e : list) {
        if (e->started) {
            e->wake();
        }
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::unique_lock<std::mutex> lock(parking().mu);
    for (Engine* e : list) {
        if (e->started) {
            parking().cv.wait_until(lock, until, [e] { return e->parked; });
        }
    }
}

}  // namespace

void Engine::start_thread() {
    started = true;
    // The host's signals stay with the host's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Engine::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd, &one, sizeof one);
    (void)r;
}

// Queues a command for t: sets its flag and wakes the engine if the queue
// was empty; one lock for both. A command for a transfer the engine has
// already let go of is not queued: the stop that follows each finished
// transfer would otherwise wake the engine for nothing.
void Engine::post(const std::shared_ptr<CurlTransfer>& t, bool CurlTransfer::*command) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(queue_mu);
        bool again = (*t).*command;
        (*t).*command = true;
        if (t->dropped_ || t->cmd_queued_ || (again && command == &CurlTransfer::cmd_stop_)) {
            return;
        }
        was_empty = commands.empty();
        t->cmd_queued_ = true;
        commands.push_back(t);
    }
    if (was_empty) {
        wake();
    }
}

void Engine::take_commands() {
    struct Command {
        std::shared_ptr<CurlTransfer> t;
        bool start, resume, stop;
    };
    std::vector<Command> todo;
    std::vector<std::shared_ptr<CurlTransfer>> resume;
    {
        // One lock for the whole batch: the main thread queues the next
        // command meanwhile without waiting long.
        std::lock_guard<std::mutex> lock(queue_mu);
        todo.reserve(commands.size());
        for (auto& t : commands) {
            CurlTransfer& c = *t;
            c.cmd_queued_ = false;
            todo.push_back(Command{std::move(t), std::exchange(c.cmd_start_, false),
                                   std::exchange(c.cmd_resume_, false), c.cmd_stop_});
        }
        commands.clear();
    }
    for (auto& [t, start, want_resume, stop] : todo) {
        if (stop) {
            if (t->easy != nullptr) {
                drop(t.get());
            }
            continue;
        }
        if (start) {
            if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                CurlTransfer* raw = t.get();
                raw->transfer_done(CURLE_FAILED_INIT);
                drop(raw);
                continue;
            }
            t->running_ = true;
            t->sockets_ = 0;
            t->idle_since_ = 0;
            transfers.push_back(t);
        }
        if (want_resume && t->running_) {
            resume.push_back(t);
        }
    }
    resume_wanted(resume);
}

// Resumes the transfers whose consumer made room (or whose producer wrote).
void Engine::resume_wanted(std::vector<std::shared_ptr<CurlTransfer>>& resume) {
    for (auto& t : resume) {
        // An earlier resume may have finished t.
        if (!t->running_) {
            continue;
        }
        bool go = false;
        {
            std::lock_guard<std::mutex> lock(t->mu);
            t->resume_requested = false;
            if (t->paused) {
                // Cleared first: the callbacks run inside and may pause again.
                t->paused = false;
                go = true;
            }
        }
        if (go) {
            t->on_resume();
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
    }
    drain_finished();
}

// Frees a transfer's easy handle and its name cache, on the thread that
// owns them.
static void free_curl_handles(CurlTransfer* t) {
    if (t->easy != nullptr) {
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
    }
    if (t->dns_share != nullptr) {
        curl_share_cleanup(t->dns_share);
        t->dns_share = nullptr;
    }
}

// Removes t from the multi handle if it is there, frees its handle and
// drops the engine's share of it.
void Engine::drop(CurlTransfer* t) {
    std::shared_ptr<CurlTransfer> keep = shared_of(t);
    if (t->running_) {
        t->running_ = false;
        curl_multi_remove_handle(multi, t->easy);
    }
    for (auto& [fd, owner] : socket_owner) {
        if (owner == t) {
            owner = nullptr;
        }
    }
    t->sockets_ = 0;
    t->engine_deadline = 0;
    free_curl_handles(t);
    auto it = std::find_if(transfers.begin(), transfers.end(), [t](const auto& p) { return p.get() == t; });
    if (it != transfers.end()) {
        transfers.erase(it);
        load--;
        running_transfers--;
    } else if (keep != nullptr) {
        // Never added (refused by the multi handle, or stopped before its start).
        load--;
        running_transfers--;
    }
    std::lock_guard<std::mutex> lock(queue_mu);
    t->dropped_ = true;
}

void Engine::drain_finished() {
    std::vector<std::pair<CURL*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            // The message dies at remove_handle: copy it first.
            done.emplace_back(msg->easy_handle, msg->data.result);
        }
    }
    for (auto& [easy, rc] : done) {
        CurlTransfer* t = owner_of(easy);
        curl_multi_remove_handle(multi, easy);
        if (t == nullptr) {
            continue;
        }
        std::shared_ptr<CurlTransfer> keep = shared_of(t);
        t->running_ = false;
        t->transfer_done(rc);
        drop(t);
    }
}

int Engine::socket_callback(CURL* easy, curl_socket_t s, int what, void* self, void*) {
    Engine& e = *static_cast<Engine*>(self);
    CurlTransfer* t = owner_of(easy);
    auto it = e.socket_owner.find(s);
    CurlTransfer* old = it == e.socket_owner.end() ? nullptr : it->second;
    if (what == CURL_POLL_REMOVE) {
        e.watched.erase(s);
        if (old != nullptr) {
            old->sockets_--;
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
    e.watched[s] = events;
    if (old != t) {
        if (old != nullptr) {
            old->sockets_--;
        }
        if (t != nullptr) {
            t->sockets_++;
        }
    }
    e.socket_owner[s] = t;
    return 0;
}

// One-shot: -1 disarms; 0 means at once (the next turn of the loop).
int Engine::timer_callback(CURLM*, long timeout_ms, void* self) {
    Engine& e = *static_cast<Engine*>(self);
    e.timer_deadline = timeout_ms < 0 ? -1 : monotonic_now() + timeout_ms / 1000.0;
    return 0;
}

// Every unpaused FTP transfer that has had no socket since its deadline is
// nudged with a pause and resume, which makes curl run that handle once
// (curl_multi_socket_all would too, but it runs every handle of the multi).
// A spurious nudge costs nothing.
void Engine::kick_ftp(double now) {
    std::vector<std::shared_ptr<CurlTransfer>> idle;
    for (auto& t : transfers) {
        if (t->ftp && !t->paused && t->sockets_ == 0 && t->idle_since_ > 0 &&
            now >= t->idle_since_ + t->idle_backoff_) {
            idle.push_back(t);
        }
    }
    for (auto& t : idle) {
        // An earlier nudge may have finished it.
        if (!t->running_) {
            continue;
        }
        t->idle_since_ = now;
        t->idle_backoff_ = std::min(t->idle_backoff_ * 2, kFtpKickMax);
        curl_easy_pause(t->easy, CURLPAUSE_ALL);
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    drain_finished();
}

// Arms the FTP watchdog for any unpaused FTP transfer without a socket.
void Engine::arm_watchdog(double now) {
    double next = -1;
    for (auto& t : transfers) {
        if (!t->ftp || t->paused || t->sockets_ > 0) {
            t->idle_since_ = 0;
            continue;
        }
        if (t->idle_since_ == 0) {
            t->idle_since_ = now;
            t->idle_backoff_ = kFtpKickFirst;
        }
        double due = t->idle_since_ + t->idle_backoff_;
        next = next < 0 ? due : std::min(next, due);
    }
    kick_deadline = next;
}

void Engine::run() {
    // Network work yields to the host's main thread: at the same priority,
    // an engine thread busy with many transfers that shares a core with the
    // main thread it has just woken keeps that core for its whole time slice
    // (about 3 ms), and the host's timers come late by as much. Measured:
    // 200 FTP downloads ending at once delayed a 1 ms tick by 3-4 ms in one
    // run of five at the same priority, never at five levels lower, with the
    // same transfer rates, on 2 cores too. Raising one's own niceness needs
    // no privilege; the call is for this thread alone.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, 0) + kEngineNiceness);
    pthread_setname_np(pthread_self(), "cf-engine");  // as ps, top and debuggers show it
    std::vector<pollfd> fds;
    for (;;) {
        if (quitting) {
            {
                std::lock_guard<std::mutex> lock(parking().mu);
                parked = true;
            }
            parking().cv.notify_all();
            for (;;) {
                pause();
            }
        }
        take_commands();
        double now = monotonic_now();
        arm_watchdog(now);

        double deadline = -1;
        auto nearer = [&deadline](double d) {
            if (d >= 0 && (deadline < 0 || d < deadline)) {
                deadline = d;
            }
        };
        nearer(timer_deadline);
        nearer(kick_deadline);
        for (auto& t : transfers) {
            if (t->engine_deadline > 0) {
                nearer(t->engine_deadline);
            }
        }
        int timeout_ms = -1;
        if (deadline >= 0) {
            // Rounded up: waking a little before a deadline would spin.
            double ms = std::ceil((deadline - now) * 1000.0);
            timeout_ms = ms <= 0 ? 0 : ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
        }

        fds.clear();
        for (const auto& [fd, events] : watched) {
            fds.push_back({fd, events, 0});
        }
        fds.push_back({wake_fd, POLLIN, 0});
        // Nothing to look at without waiting (curl's timer is due at once
        // and no socket yet): the next turn takes any new command anyway.
        int n = timeout_ms == 0 && watched.empty() ? 0 : poll(fds.data(), fds.size(), timeout_ms);
        if (n > 0) {
            for (const pollfd& p : fds) {
                if (p.revents == 0) {
                    continue;
                }
                if (p.fd == wake_fd) {
                    uint64_t v;
                    ssize_t r = ::read(wake_fd, &v, sizeof v);
                    (void)r;
                    continue;
                }
                // An earlier action may have removed this socket.
                if (watched.find(p.fd) == watched.end()) {
                    continue;
                }
                int flags = 0;
                if (p.revents & (POLLIN | POLLHUP)) {
                    flags |= CURL_CSELECT_IN;
                }
                if (p.revents & POLLOUT) {
                    flags |= CURL_CSELECT_OUT;
                }
                if (p.revents & (POLLERR | POLLNVAL)) {
                    flags |= CURL_CSELECT_ERR;
                }
                int running = 0;
                curl_multi_socket_action(multi, p.fd, flags, &running);
            }
            drain_finished();
        }

        now = monotonic_now();
        if (timer_deadline >= 0 && timer_deadline <= now) {
            // Disarmed before the action, which may arm it again.
            timer_deadline = -1;
            int running = 0;
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            drain_finished();
        }
        if (kick_deadline >= 0 && kick_deadline <= now) {
            kick_deadline = -1;
            kick_ftp(now);
        }
        std::vector<std::shared_ptr<CurlTransfer>> due;
        for (auto& t : transfers) {
            if (t->engine_deadline > 0 && t->engine_deadline <= now) {
                due.push_back(t);
            }
        }
        for (auto& t : due) {
            if (t->running_) {
                t->engine_deadline = 0;
                t->engine_tick(now);
            }
        }
    }
}

// --- The inbox ----------------------------------------------------------

void Inbox::push(CurlTransfer* t) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (t->news_queued_) {
            return;
        }
        t->news_queued_ = true;
        was_empty = due.empty();
        due.push_back(shared_of(t));
    }
    if (was_empty) {
        CFRunLoopWakeUp(nullptr);
    }
}

void Inbox::drain() {
    std::vector<std::shared_ptr<CurlTransfer>> now;
    {
        std::lock_guard<std::mutex> lock(mu);
        now.swap(due);
        for (auto& t : now) {
            t->news_queued_ = false;
        }
    }
    for (auto& t : now) {
        t->deliver();
    }
}

CurlTransfer::~CurlTransfer() {
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
    }
    if (dns_share != nullptr) {
        curl_share_cleanup(dns_share);
    }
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

void TransferTimeout::apply_connect(CURL* easy) const {
    if (seconds > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(seconds * 1000));
    }
}

CURL* curl_engine_new_easy(CurlTransfer* owner) {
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
    owner->error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, owner->error_buffer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, owner);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Many transfers at once share the main thread's time to drain them, and
    // a large buffer each would only hold more bytes waiting: the socket
    // buffers hold them for free.
    owner->chunk_max = running_transfers.load() >= kCrowd ? kCurlCrowdedBuffer : kCurlReceiveBuffer;
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(owner->chunk_max));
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

bool curl_engine_start(const std::shared_ptr<CurlTransfer>& t) {
    if (t->started_ || t->easy == nullptr) {
        return false;
    }
    t->started_ = true;
    t->engine_ = engine_for(*t);
    t->engine_->load++;
    running_transfers++;
    t->engine_->post(t, &CurlTransfer::cmd_start_);
    return true;
}

void curl_engine_stop(const std::shared_ptr<CurlTransfer>& t) {
    if (!t->started_) {
        // Never handed over: the handle is still the main thread's.
        free_curl_handles(t.get());
        return;
    }
    t->engine_->post(t, &CurlTransfer::cmd_stop_);
}

void curl_engine_request_unpause(CurlTransfer* t) {
    if (!t->started_) {
        return;
    }
    std::shared_ptr<CurlTransfer> keep = shared_of(t);
    t->engine_->post(keep, &CurlTransfer::cmd_resume_);
}

void curl_engine_notify_main(CurlTransfer* t) {
    inbox().push(t);
}

void curl_engine_abandon(CurlTransfer* t) {
    t->engine_->drop(t);
}

CFStreamError curl_engine_map_error(CURL* easy, CURLcode rc, bool ftp) {
    auto net = [](SInt32 code) { return CFStreamError{kCFStreamErrorDomainNetwork, code}; };
    CurlTransfer* owner = owner_of(easy);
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
