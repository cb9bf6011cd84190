// Engine start and shutdown: the engines are made on first use, each set up
// and its thread started when its first transfer comes, and parked out of
// curl by CFNetworkShutdown (or, for a host that does not call it, at
// process exit).
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <errno.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "engine/engine.h"
#include "runloop/runloop.h"
#include "export_boundary.h"

namespace cf {

std::atomic<bool> quitting{false};
std::atomic<int> running_transfers{0};

Parking& parking() {
    static Parking* p = new Parking;
    return *p;
}

namespace {

// Makes the engine's eventfd, its epoll set, then its multi handle: 0, or the errno of
// what ran out (EMFILE, ENFILE, ENOMEM), with nothing left half made.
int setup_engine(Engine& e) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        if (poller >= 0) {
            close(poller);
        }
        close(fd);
        return err;
    }
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        close(poller);
        close(fd);
        return ENOMEM;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, Engine::socket_callback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &e);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, Engine::timer_callback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &e);
    // Without a fixed size the cache shrinks to four connections per
    // running transfer, and making room closes an FTP connection with a
    // QUIT that curl waits for.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // Transfers at once to one HTTP/2 host share one connection, however
    // many: at curl's default of 100, 200 downloads started together made
    // one connection of 100 streams and 100 more of one stream each, a TLS
    // handshake apiece.
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
    e.wake_fd = fd;
    e.epoll_fd = poller;
    e.multi = multi;
    return 0;
}

// Undoes setup_engine for an engine whose thread could not start.
void unset_engine(Engine& e) {
    curl_multi_cleanup(e.multi);
    e.multi = nullptr;
    close(e.epoll_fd);
    e.epoll_fd = -1;
    close(e.wake_fd);
    e.wake_fd = -1;
}

// The longest the shutdown waits for the engines to leave curl.
constexpr auto kParkWait = std::chrono::milliseconds(100);

// Set once the engines exist (they are never destroyed).
std::atomic<Engines*> made{nullptr};

// Each started engine leaves curl at its next turn and parks; waits for them
// at most kParkWait in all. One stuck in a blocking FTP step (curl 7.88.1
// waits there for the server) is left where it is: it parks when curl
// returns, and nothing it uses is torn down at exit (see engines()).
void park_engines() {
    Engines* all = made.load();
    if (all == nullptr || quitting.exchange(true)) {
        return;
    }
    std::vector<Engine*> list = {&all->web};
    for (Engine& e : all->ftp) {
        list.push_back(&e);
    }
    for (Engine* e : list) {
        if (e->started) {
            e->wake();
        }
    }
    auto until = std::chrono::steady_clock::now() + kParkWait;
    std::unique_lock<std::mutex> lock(parking().mu);
    for (Engine* e : list) {
        if (e->started) {
            parking().cv.wait_until(lock, until, [e] { return e->parked; });
        }
    }
}

}  // namespace

Engines& engines() {
    static Engines* all = [] {
        // OpenSSL frees its state in an exit handler unless told not to at
        // its first initialisation; an engine still inside curl at exit (a
        // blocking FTP step outlasting the shutdown's wait) would then use
        // freed memory. The system takes that memory back anyway.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* en = new Engines;  // lives as long as the process
        loop_set_wake_hook(drain_inbox, nullptr);
        // For a host that exits without calling CFNetworkShutdown.
        atexit(park_engines);
        made = en;
        return en;
    }();
    return *all;
}

Engine* engine_for(const CurlTransfer& t, int* error) {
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
    if (quitting) {
        *error = ECANCELED;
        return nullptr;
    }
    if (!chosen->started) {
        // A set-up that failed is tried again by the next transfer.
        int err = setup_engine(*chosen);
        if (err == 0) {
            err = chosen->start_thread();
            if (err != 0) {
                unset_engine(*chosen);
            }
        }
        if (err != 0) {
            *error = err;
            return nullptr;
        }
        // A jump of the clock may bring a deadline nearer (started once).
        clock_add_waker([](void* e) { static_cast<Engine*>(e)->wake(); }, chosen);
    }
    return chosen;
}

int Engine::start_thread() {
    // The host's signals stay with the host's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = 0;
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
        err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err == 0) {
        started = true;
    }
    return err;
}

void Engine::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd, &one, sizeof one);
    (void)r;
}

// At exit the engine leaves curl for good: it tells park_engines and waits
// to be ended with the process.
void Engine::park_if_quitting() {
    if (!quitting) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(parking().mu);
        parked = true;
    }
    parking().cv.notify_all();
    for (;;) {
        pause();
    }
}

}  // namespace cf

void CFNetworkShutdown(void) EXPORT_MAIN_THREAD {
    cf::park_engines();
} EXPORT_END(CFNetworkShutdown)
