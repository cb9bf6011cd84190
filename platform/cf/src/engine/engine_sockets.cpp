// An engine's sockets: curl says which of its sockets to watch and for what
// (socket callback), which patches the engine's epoll set and notes the
// transfer each serves.
//
// curl 7.88.1 closes a socket itself, without its close-socket callback,
// when a transfer is removed while it connects or waits for an answer, and
// only then tells the socket callback that it no longer watches it. By then
// another thread may have made a descriptor of that number, and removing
// the number from the epoll set would reach that stranger (measured: EBADF,
// and a thread sanitizer report in the abort tests). So the epoll set never
// holds curl's own number: while curl has a socket watched, the engine
// holds a duplicate of it, made while curl surely has it open (when curl
// asks for it to be watched), registered in the set, and closed by the
// engine alone, after taking it out, when curl no longer watches it.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "engine/engine.h"
#include "runloop/clock.h"

namespace cf {

// curl's open-socket callback: makes curl's sockets as curl itself would,
// remembering why one could not be made (curl reports that as a refused
// connection, which sends a user who has run out of descriptors to look at
// the server). Runs inside curl, on the engine thread.
curl_socket_t Engine::open_socket(void* owner, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<CurlTransfer*>(owner);
    curl_socket_t s = socket(address->family, address->socktype, address->protocol);
    t->socket_errno = s == CURL_SOCKET_BAD ? errno : 0;
    if (s != CURL_SOCKET_BAD && t->engine_ != nullptr) {
        t->engine_->fresh(s);
    }
    return s;
}

// curl has a new socket s: whatever the table holds under that number was
// a socket curl closed without a word, which is let go now.
void Engine::fresh(curl_socket_t s) {
    if (static_cast<size_t>(s) < sockets.size()) {
        track(s, 0, nullptr);
    }
}

// Patches the epoll set: events 0 removes s (within sockets' size).
void Engine::watch(curl_socket_t s, uint32_t events) {
    WatchedSocket& w = sockets[s];
    if (events == w.events) {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;  // what curl knows it as
    if (w.events == 0) {
        // Without a descriptor to spare, curl's own number is watched.
        w.keep = fcntl(s, F_DUPFD_CLOEXEC, 0);
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, w.keep >= 0 ? w.keep : s, &ev);
        watched++;
    } else if (events == 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, w.keep >= 0 ? w.keep : s, &ev);
        watched--;
        if (w.keep >= 0) {
            close(w.keep);
            w.keep = -1;
        }
    } else {
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, w.keep >= 0 ? w.keep : s, &ev);
    }
    w.events = events;
}

// curl's socket callback: which of its sockets to watch, for what, and for
// which transfer.
int Engine::socket_callback(CURL* easy, curl_socket_t s, int what, void* self, void*) {
    Engine& e = *static_cast<Engine*>(self);
    CurlTransfer* t = owner_of(easy);
    if (t != nullptr && !t->running_) {
        t = nullptr;  // being removed: its sockets serve nobody now
    }
    if (static_cast<size_t>(s) >= e.sockets.size()) {
        try {
            e.sockets.resize(static_cast<size_t>(s) + 64);
        } catch (const std::bad_alloc&) {
            // The socket cannot be watched: its transfer fails at once
            // (its place in the heap is reserved).
            if (t != nullptr && what != CURL_POLL_REMOVE) {
                t->out_of_memory = true;
                e.deadlines.set(t, 0);
            }
            return 0;
        }
    }
    uint32_t events = 0;
    if (what != CURL_POLL_REMOVE) {
        if (what & CURL_POLL_IN) {
            events |= EPOLLIN;
        }
        if (what & CURL_POLL_OUT) {
            events |= EPOLLOUT;
        }
    }
    e.track(s, events, events == 0 ? nullptr : t);
    return 0;
}

// Watches s for events (0: not at all) on behalf of owner.
void Engine::track(curl_socket_t s, uint32_t events, CurlTransfer* owner) {
    watch(s, events);
    WatchedSocket& w = sockets[s];
    if (w.owner != owner) {
        if (w.owner != nullptr && --w.owner->sockets_ == 0) {
            arm_kick(w.owner, monotonic_now());
        }
        if (owner != nullptr && owner->sockets_++ == 0) {
            owner->kick_at_ = 0;
        }
        w.owner = owner;
    }
}

// curl's socket-option callback, which also sees the sockets curl accepts
// (an active-mode FTP data connection), not made by open_socket.
int Engine::accepted_socket(void* self, curl_socket_t s, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_ACCEPT) {
        static_cast<Engine*>(self)->fresh(s);
    }
    return CURL_SOCKOPT_OK;
}

}  // namespace cf
