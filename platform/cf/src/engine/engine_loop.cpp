// An engine's loop and deadlines. Each turn takes the main thread's commands
// (start, resume, stop), waits in epoll on curl's sockets and the engine's
// eventfd until the nearest deadline (curl's one-shot timer or the first of
// the deadline heap), hands each readiness or timer expiry to
// curl_multi_socket_action, collects finished transfers and handles the
// transfers that are due: connecting too long, a stall, the FTP watchdog.
// curl tells which sockets to watch (engine_sockets.cpp) and when to call it
// back (timer callback). Nothing in a turn walks all transfers.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "engine/engine.h"
#include "runloop/runloop.h"

namespace cf {

namespace {

// Readiness taken per epoll_wait; more ready sockets wait for the next turn.
constexpr int kEventsPerTurn = 256;

// The host (without an IPv6 literal's brackets, as curl names it) and port
// of url; "" and 0 when it cannot be read.
void url_host_port(const char* url, std::string* host, long* port) {
    CURLU* u = url != nullptr ? curl_url() : nullptr;
    if (u == nullptr) {
        return;
    }
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        try {
            *host = h;
            if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
                *host = host->substr(1, host->size() - 2);
            }
        } catch (const std::bad_alloc&) {
            host->clear();
        }
        *port = strtol(p, nullptr, 10);
    }
    curl_free(h);
    curl_free(p);
    curl_url_cleanup(u);
}

}  // namespace

void Engine::run() {
    thread_id = std::this_thread::get_id();
    lower_priority();
    for (;;) {
        park_if_quitting();
        try {
            turn();
        } catch (const std::bad_alloc&) {
            // Every transfer's own allocations fail that transfer where
            // they happen (its callbacks, add, finish); one outside them
            // ends only this turn, and the next one tries again after a
            // moment.
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

void Engine::on_engine_thread(const char* step) const {
#ifndef NDEBUG
    std::thread::id owner = thread_id.load(std::memory_order_relaxed);
    if (owner != std::thread::id() && owner != std::this_thread::get_id()) {
        fprintf(stderr, "cf: Engine::%s ran off its engine's thread: the multi handle and its easy handles are "
                        "that thread's alone\n", step);
        abort();
    }
#else
    (void)step;
#endif
}

void Engine::turn() {
    take_commands();
    if (awake_until > 0 && transfers.empty() && !spin_for(has_commands, awake_until)) {
        awake_until = 0;
    }
    wait_and_act(next_timeout_ms(monotonic_now()));
    double now = monotonic_now();
    fire_curl_timer(now);
    fire_deadlines(now);
}

// Network work yields to the host's main thread: at the same priority, an
// engine thread busy with many transfers that shares a core with the main
// thread it has just woken keeps that core for its whole time slice (about
// 3 ms), and the host's timers come late by as much. Measured: 200 FTP
// downloads ending at once delayed a 1 ms tick by 3-4 ms in one run of five
// at the same priority, never at five levels lower, with the same transfer
// rates, on 2 cores too. Raising one's own niceness needs no privilege; the
// call is for this thread alone.
void Engine::lower_priority() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, 0) + kEngineNiceness);
    pthread_setname_np(pthread_self(), "cf-engine");  // as ps, top and debuggers show it
}

// Milliseconds to the nearest deadline, -1 for none.
int Engine::next_timeout_ms(double now) {
    double deadline = timer_deadline;
    if (CurlTransfer* t = deadlines.first()) {
        deadline = deadline < 0 ? t->due_ : std::min(deadline, t->due_);
    }
    if (deadline < 0) {
        return -1;
    }
    return poll_wait_ms(deadline - now);
}

// Waits for a socket or the eventfd and hands each ready socket to curl.
void Engine::wait_and_act(int timeout_ms) {
    on_engine_thread("wait_and_act");
    // Nothing to look at without waiting (curl's timer is due at once and no
    // socket yet): the next turn takes any new command anyway.
    if (timeout_ms == 0 && watched == 0) {
        return;
    }
    epoll_event ready[kEventsPerTurn];
    int n = 0;
    if (answer_awake_until > 0 && timeout_ms != 0) {
        n = wait_awake_for_answer(ready, timeout_ms);
        if (n == 0) {
            timeout_ms = next_timeout_ms(monotonic_now());
        }
    }
    if (n == 0) {
        // post() sees sleeping and writes the eventfd, or this sees its
        // command (both sequentially consistent).
        sleeping.store(true);
        if (has_commands.load()) {
            timeout_ms = 0;
        }
        n = epoll_wait(epoll_fd, ready, kEventsPerTurn, timeout_ms);
        sleeping.store(false, std::memory_order_relaxed);
    }
    if (n <= 0) {
        return;
    }
    for (int i = 0; i < n; i++) {
        int fd = ready[i].data.fd;
        if (fd == wake_fd) {
            uint64_t v;
            ssize_t r = ::read(wake_fd, &v, sizeof v);
            (void)r;
            continue;
        }
        // An earlier action may have removed this socket.
        if (static_cast<size_t>(fd) >= sockets.size() || sockets[fd].events == 0) {
            continue;
        }
        uint32_t got = ready[i].events;
        int flags = 0;
        if (got & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) {
            flags |= CURL_CSELECT_IN;
        }
        if (got & EPOLLOUT) {
            flags |= CURL_CSELECT_OUT;
        }
        if (got & EPOLLERR) {
            flags |= CURL_CSELECT_ERR;
        }
        int running = 0;
        curl_multi_socket_action(multi, fd, flags, &running);
    }
    drain_finished();
}

// Looks at the sockets without sleeping, yielding the core between looks,
// until one is ready, a command comes, or the window for the answer closes
// (answer_awake_until, or timeout_ms if sooner). Returns epoll_wait's count
// of the look that found something, else 0.
int Engine::wait_awake_for_answer(epoll_event* ready, int timeout_ms) {
    double until = answer_awake_until;
    if (timeout_ms > 0) {
        until = std::min(until, monotonic_now() + timeout_ms / 1000.0);
    }
    int n = 0;
    spin_until(until, [&] {
        n = epoll_wait(epoll_fd, ready, kEventsPerTurn, 0);
        return n != 0 || has_commands.load(std::memory_order_relaxed);
    });
    // The window ends with the answer, or once it has closed (not when only
    // the nearer timeout came first).
    if (n != 0 || monotonic_now() >= answer_awake_until) {
        answer_awake_until = 0;
    }
    return std::max(n, 0);
}

void Engine::fire_curl_timer(double now) {
    on_engine_thread("fire_curl_timer");
    if (timer_deadline >= 0 && timer_deadline <= now) {
        // Disarmed before the action, which may arm it again.
        timer_deadline = -1;
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        drain_finished();
    }
}

// Handles every transfer whose deadline has passed. Each is taken out of the
// heap first; on_due puts it back at its next deadline, if any.
void Engine::fire_deadlines(double now) {
    bool any = false;
    while (CurlTransfer* t = deadlines.first()) {
        if (t->due_ > now) {
            break;
        }
        deadlines.remove(t);
        on_due(t, now);
        any = true;
    }
    if (any) {
        drain_finished();
    }
}

// A transfer's deadlines: connecting (from its start, the lookup
// included), the stall (no byte for stall_seconds once connected, outside
// its own pauses), for FTP the watchdog, and the wake-up it asked for
// (curl_engine_wake_at).
void Engine::on_due(CurlTransfer* t, double now) {
    on_engine_thread("on_due");
    bool paused;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        paused = t->paused;
    }
    if (t->out_of_memory) {
        end(t, CURLE_OUT_OF_MEMORY);
        return;
    }
    if (!t->connected_) {
        // The pre-transfer time is set once the request can go, on a new
        // connection and on a kept one alike (the connect time stays 0 on a
        // kept one): up to there curl itself counts a connect timeout too.
        curl_off_t ready_us = 0;
        curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &ready_us);
        t->connected_ = ready_us > 0;
        if (!t->connected_ && t->connect_seconds > 0 && now - t->started_at_ >= t->connect_seconds) {
            end_not_connected(t, now);
            return;
        }
    }
    if (t->stall_seconds > 0) {
        if (paused || !t->connected_) {
            // Waiting for the stream's own side, or still connecting.
            t->last_byte_ = now;
        } else if (now - t->last_byte_ >= t->stall_seconds) {
            snprintf(t->error_buffer, sizeof t->error_buffer, "%s", t->stall_detail(t->stall_seconds).c_str());
            end(t, CURLE_OPERATION_TIMEDOUT);
            return;
        }
    }
    if (t->kick_at_ > 0) {
        if (paused || t->sockets_ > 0) {
            t->kick_at_ = 0;
        } else if (now >= t->kick_at_) {
            // curl 7.88.1 may park an FTP handle with no socket and no timer.
            // A pause and resume makes curl run that handle once
            // (curl_multi_socket_all would too, but it runs every handle of
            // the multi). A spurious nudge costs nothing. The wait doubles
            // while the nudge changes nothing.
            t->kick_backoff_ = std::min(t->kick_backoff_ * 2, kFtpKickMax);
            t->kick_at_ = now + t->kick_backoff_;
            curl_easy_pause(t->easy, CURLPAUSE_ALL);
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
    }
    if (t->wake_at_ > 0 && now >= t->wake_at_) {
        t->wake_at_ = 0;
        t->on_wake();
    }
    if (t->running_) {
        schedule(t);
    }
}

// Ends a transfer that is not ready to send its request by its connect
// timeout, in the words curl 7.88.1 has for the step it is in.
void Engine::end_not_connected(CurlTransfer* t, double now) {
    long ms = static_cast<long>((now - t->started_at_) * 1000);
    curl_off_t resolved_us = 0;
    curl_easy_getinfo(t->easy, CURLINFO_NAMELOOKUP_TIME_T, &resolved_us);
    // The local port is known once a TCP connection stands (the connect
    // time only once TLS stands on it too).
    long local_port = 0;
    curl_easy_getinfo(t->easy, CURLINFO_LOCAL_PORT, &local_port);
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    bool tls_first = url != nullptr && (strncasecmp(url, "https:", 6) == 0 || strncasecmp(url, "ftps:", 5) == 0);
    if (resolved_us == 0) {
        snprintf(t->error_buffer, sizeof t->error_buffer, "Resolving timed out after %ld milliseconds", ms);
    } else if (local_port == 0) {
        std::string host;
        long port = 0;
        url_host_port(url, &host, &port);
        snprintf(t->error_buffer, sizeof t->error_buffer, "Failed to connect to %s port %ld after %ld ms: Timeout was reached",
                 host.c_str(), port, ms);
    } else {
        // The TLS handshake, or an FTP server's greeting and login.
        snprintf(t->error_buffer, sizeof t->error_buffer, "%s",
                 tls_first ? "SSL connection timeout" : "server response timeout");
    }
    end(t, CURLE_OPERATION_TIMEDOUT);
}

// Puts t in the heap at its next deadline (none: out of it). The stall's
// deadline moves with every byte without touching the heap: it is looked at
// again when the old one comes.
void Engine::schedule(CurlTransfer* t) {
    double due = t->stall_seconds > 0 ? t->last_byte_ + t->stall_seconds : -1;
    if (!t->connected_ && t->connect_seconds > 0) {
        double connect_due = t->started_at_ + t->connect_seconds;
        due = due < 0 ? connect_due : std::min(due, connect_due);
    }
    if (t->kick_at_ > 0) {
        due = due < 0 ? t->kick_at_ : std::min(due, t->kick_at_);
    }
    if (t->wake_at_ > 0) {
        due = due < 0 ? t->wake_at_ : std::min(due, t->wake_at_);
    }
    if (due < 0) {
        deadlines.remove(t);
    } else if (t->heap_at_ == DeadlineHeap::kNowhere || due < t->due_) {
        deadlines.set(t, due);
    }
}

void curl_engine_wake_at(CurlTransfer* t, double when) {
    t->wake_at_ = when;
    if (t->engine_ != nullptr && t->running_) {
        t->engine_->schedule(t);
    }
}

// An unpaused FTP transfer without a socket is watched from now on.
void Engine::arm_kick(CurlTransfer* t, double now) {
    if (!t->ftp || !t->running_ || t->kick_at_ > 0) {
        return;
    }
    t->kick_backoff_ = kFtpKickFirst;
    t->kick_at_ = now + kFtpKickFirst;
    schedule(t);
}

// Ends a running transfer with rc: curl's result, or the engine's own
// ending (a timeout, an allocation that failed for it) as if curl had
// ended it.
void Engine::end(CurlTransfer* t, CURLcode rc) {
    std::shared_ptr<CurlTransfer> keep = shared_of(t);
    t->running_ = false;
    remove_handle(t, rc == CURLE_OK);
    finish(t, rc);
    drop(t);
}

void Engine::remove_handle(CurlTransfer* t, bool succeeded) {
    on_engine_thread("remove_handle");
    if (t->ssh && !succeeded && t->sockets_ > 0) {
        // The sockets curl has it watch: curl still owns and closes them;
        // libssh2 now reads the end of the connection and gives up at once.
        for (size_t fd = 0; fd < sockets.size(); fd++) {
            if (sockets[fd].owner == t) {
                shutdown(static_cast<int>(fd), SHUT_RDWR);
            }
        }
    }
    curl_multi_remove_handle(multi, t->easy);
}

// Hands curl's result to the transfer kind; without memory for that, the
// kind still fails the transfer, with ENOMEM.
void Engine::finish(CurlTransfer* t, CURLcode rc) {
    awake_until = monotonic_now() + kAwakeForCommand;
    answer_awake_until = 0;
    // Before the news: a host that starts its next transfer on it finds
    // this one no longer counted, so one transfer after another stays on
    // the same FTP engine and its kept connection instead of starting the
    // next engine by chance.
    uncount(t);
    try {
        t->transfer_done(rc);
    } catch (const std::bad_alloc&) {
        t->fail_out_of_memory();
    }
}

// Finished transfers, one message at a time (nothing is allocated): each
// message is copied before its handle is removed, which ends it.
void Engine::drain_finished() {
    on_engine_thread("drain_finished");
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        if (CurlTransfer* t = owner_of(easy)) {
            end(t, rc);
        } else {
            curl_multi_remove_handle(multi, easy);
        }
    }
}

// One-shot: -1 disarms; 0 means at once (the next turn of the loop).
int Engine::timer_callback(CURLM*, long timeout_ms, void* self) {
    Engine& e = *static_cast<Engine*>(self);
    e.timer_deadline = timeout_ms < 0 ? -1 : monotonic_now() + timeout_ms / 1000.0;
    return 0;
}

}  // namespace cf
