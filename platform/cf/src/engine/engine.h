// Inside the engine folder: one engine (thread, multi handle, poll loop), the
// main thread's inbox, and what the engine's files share. Nothing outside
// engine/ includes this; the rest of the framework uses curl_engine.h.
#pragma once

#include <curl/curl.h>
#include <stdint.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/curl_engine.h"
#include "engine/deadline_heap.h"

namespace cf {

// An FTP transfer that has no socket for this long may be parked by curl
// 7.88.1 with nothing to wake it; it is then nudged (see on_due). The wait
// doubles up to kFtpKickMax while the nudge changes nothing.
constexpr double kFtpKickFirst = 0.02;
constexpr double kFtpKickMax = 1.0;
constexpr long kMaxIdleConnections = 32;
// HTTP/2 streams curl may open on one connection before it opens another
// (curl's own default is 100). Curl also keeps within the limit the server
// announces (nginx's 128: 129 streams on the first connection, the rest
// one each), so this only has to be no lower than any server's.
constexpr long kStreamsPerConnection = 100000;
// FTP transfers spread over this many engines; HTTP(S) has one.
constexpr int kFtpEngines = 3;
// How many levels of niceness below the thread that starts them engine
// threads run (see Engine::lower_priority).
constexpr int kEngineNiceness = 5;
// From this many running transfers on, new ones get kCurlCrowdedBuffer,
// from kThrong on kCurlThrongBuffer.
constexpr int kCrowd = 32;
constexpr int kThrong = 1000;
// How long each side of a transfer's hand-off waits awake for the other
// (spin_for): the main thread for the first news of a transfer it has just
// started, an engine left with no transfer for the next command. A small
// file one after another is then one system call and no context switch per
// hand-off instead of an eventfd write, a read and a wake-up on each side.
constexpr double kAwakeForNews = 300e-6;
constexpr double kAwakeForCommand = 300e-6;
// How long an engine with one transfer, just started, looks awake for its
// answer: over loopback or a near network the server answers within tens
// of microseconds, and the wake-up from epoll_wait would take as long.
constexpr double kAwakeForAnswer = 300e-6;

// A socket curl asked the engine to watch.
struct WatchedSocket {
    uint32_t events = 0;            // epoll events; 0: not watched
    CurlTransfer* owner = nullptr;  // the transfer it serves, if any
    int keep = -1;                  // the engine's duplicate, in the epoll set while watched
};

struct Engine {
    CURLM* multi = nullptr;
    int wake_fd = -1;   // the main thread's commands wake the engine through it
    int epoll_fd = -1;  // curl's sockets and wake_fd
    std::atomic<int> load{0};  // transfers started and not yet dropped

    // Commands from the main thread: a list through the transfers
    std::mutex queue_mu;
    CurlTransfer* commands_first = nullptr;
    CurlTransfer* commands_last = nullptr;
    // Set when a command goes into the empty queue; the eventfd is written
    // for it only while sleeping is set (from just before epoll_wait to
    // after it). An engine whose last transfer has ended waits awake for the
    // next command until awake_until (engine thread).
    std::atomic<bool> has_commands{false};
    std::atomic<bool> sleeping{false};
    double awake_until = 0;
    // A transfer started on an engine with nothing else to do waits awake
    // for its answer until then (engine thread; 0: no such wait).
    double answer_awake_until = 0;

    // Engine thread only
    std::vector<std::shared_ptr<CurlTransfer>> transfers;  // running; each knows its slot
    std::vector<WatchedSocket> sockets;                    // by descriptor
    size_t watched = 0;                                    // sockets with events
    DeadlineHeap deadlines;
    std::atomic<bool> started{false};
    bool parked = false;  // out of curl for good (process exit; under parking().mu)
    double timer_deadline = -1;  // curl's one-shot timer; < 0: disarmed

    // The engine's thread, once it runs: the multi handle, and every easy
    // handle while it is added to it, are touched there only. A debug build
    // ends the process with a line naming the step when one of the steps
    // that touch them runs on another thread (on_engine_thread).
    std::atomic<std::thread::id> thread_id{};
    void on_engine_thread(const char* step) const;

    // Start and shutdown (engine_lifecycle.cpp)
    // 0, or the errno of why the thread could not start.
    int start_thread();
    void wake();
    void park_if_quitting();

    // The command protocol (engine_commands.cpp)
    void post(const std::shared_ptr<CurlTransfer>& t, bool CurlTransfer::*command);
    void take_commands();
    void add(const std::shared_ptr<CurlTransfer>& t);
    void resume(CurlTransfer* t);
    void drop(CurlTransfer* t);
    void uncount(CurlTransfer* t);

    // The poll loop and deadlines (engine_loop.cpp)
    void run();
    void turn();
    static void lower_priority();
    int next_timeout_ms(double now);
    void wait_and_act(int timeout_ms);
    int wait_awake_for_answer(epoll_event* ready, int timeout_ms);
    void fire_curl_timer(double now);
    void fire_deadlines(double now);
    void on_due(CurlTransfer* t, double now);
    void schedule(CurlTransfer* t);
    void arm_kick(CurlTransfer* t, double now);
    void end_not_connected(CurlTransfer* t, double now);
    void end(CurlTransfer* t, CURLcode rc);
    // Removes t's handle from the multi handle. An SFTP transfer that did
    // not succeed has its watched sockets shut down first: curl 7.88.1
    // closes the SFTP handle and channel in a blocking loop without a
    // timeout, so a server that stops answering would hold the engine for
    // good. (A transfer paused for its reader or its rate limit has no
    // watched socket, and keeps that risk.)
    void remove_handle(CurlTransfer* t, bool succeeded);
    void finish(CurlTransfer* t, CURLcode rc);
    void drain_finished();

    // The sockets (engine_sockets.cpp)
    static curl_socket_t open_socket(void* owner, curlsocktype, curl_sockaddr* address);
    void fresh(curl_socket_t s);
    void watch(curl_socket_t s, uint32_t events);
    void track(curl_socket_t s, uint32_t events, CurlTransfer* owner);
    static int socket_callback(CURL* easy, curl_socket_t s, int what, void* self, void*);
    static int accepted_socket(void* self, curl_socket_t s, curlsocktype purpose);
    static int timer_callback(CURLM*, long timeout_ms, void* self);
};

// Transfers whose deliver is due on the main thread. The engine that queues
// into an empty inbox wakes the run loop; the run loop drains it when woken.
// The transfers are a list through their own fields: pushing never
// allocates, on any thread.
struct Inbox {
    std::mutex mu;
    CurlTransfer* first = nullptr;
    CurlTransfer* last = nullptr;

    void push(CurlTransfer* t);
    void drain();
};

Inbox& inbox();
// The run loop's wake hook: drains the inbox.
void drain_inbox(void*);

// Every engine, made (not started) on first use; lives as long as the
// process.
struct Engines {
    Engine web;
    Engine ftp[kFtpEngines];
};
Engines& engines();
// The engine for a new transfer (main thread); it is set up and its thread
// started on first use. Null, with the errno of what ran out in *error, when
// that set-up failed.
Engine* engine_for(const CurlTransfer& t, int* error);

// Set at process exit: every engine leaves curl at its next turn.
extern std::atomic<bool> quitting;
// Transfers started and not yet dropped, on all engines.
extern std::atomic<int> running_transfers;

// The engines tell park_engines that they have left curl. Never destroyed:
// an engine may still signal while the process runs its exit handlers.
struct Parking {
    std::mutex mu;
    std::condition_variable cv;
};
Parking& parking();

// The engine and the inbox hold shares of the transfers they know; a raw
// pointer reached through curl is turned back into one.
inline std::shared_ptr<CurlTransfer> shared_of(CurlTransfer* t) {
    return t->weak_from_this().lock();
}

// The transfer an easy handle belongs to (its private pointer).
CurlTransfer* owner_of(CURL* easy);

// Frees a transfer's easy handle and its name cache, on the thread that
// owns them.
void free_curl_handles(CurlTransfer* t);

// Makes easy tell the host's trace (CFNetworkSetTrace) what it does, when
// one is set.
void wire_trace_attach(CURL* easy);

}  // namespace cf
