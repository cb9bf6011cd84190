// Engine start and shutdown: the engines are made on first use, each set up
// and its thread started when its first transfer comes, and parked out of
// curl at process exit.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/engine.h"
#include "runloop/runloop.h"

namespace cf {

std::atomic<bool> quitting{false};
std::atomic<int> running_transfers{0};

Parking& parking() {
    static Parking* p = new Parking;
    return *p;
}

namespace {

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
