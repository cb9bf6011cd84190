// An engine's poll loop and deadlines. Each turn takes the main thread's
// commands (start, resume, stop), arms the FTP watchdog, waits in poll() on
// curl's sockets and the engine's eventfd with the nearest deadline as
// timeout, hands each readiness or timer expiry to curl_multi_socket_action,
// collects finished transfers and runs the transfers' own deadlines. curl
// tells which sockets to watch (socket callback) and when to call it back
// (one-shot timer callback).
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "engine/engine.h"
#include "runloop/runloop.h"

namespace cf {

void Engine::run() {
    lower_priority();
    for (;;) {
        park_if_quitting();
        take_commands();
        double now = monotonic_now();
        arm_watchdog(now);
        if (wait_for_sockets(next_timeout_ms(now)) > 0) {
            act_on_ready();
        }
        now = monotonic_now();
        fire_curl_timer(now);
        fire_deadlines(now);
    }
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

// Milliseconds to the nearest deadline (curl's timer, the watchdog, a
// transfer's own), -1 for none.
int Engine::next_timeout_ms(double now) {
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
    if (deadline < 0) {
        return -1;
    }
    // Rounded up: waking a little before a deadline would spin.
    double ms = std::ceil((deadline - now) * 1000.0);
    return ms <= 0 ? 0 : ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
}

// Waits for a socket or the eventfd; the number of ready descriptors.
int Engine::wait_for_sockets(int timeout_ms) {
    fds.clear();
    for (const auto& [fd, events] : watched) {
        fds.push_back({fd, events, 0});
    }
    fds.push_back({wake_fd, POLLIN, 0});
    // Nothing to look at without waiting (curl's timer is due at once and
    // no socket yet): the next turn takes any new command anyway.
    if (timeout_ms == 0 && watched.empty()) {
        return 0;
    }
    return poll(fds.data(), fds.size(), timeout_ms);
}

// Hands each ready socket to curl; empties the eventfd.
void Engine::act_on_ready() {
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

void Engine::fire_curl_timer(double now) {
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
}

// Runs engine_tick of each transfer whose own deadline has passed.
void Engine::fire_deadlines(double now) {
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

}  // namespace cf
