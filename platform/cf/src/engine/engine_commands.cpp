// The command protocol between the main thread and an engine: start, resume
// and stop are flags on the transfer plus one entry in the engine's queue,
// taken as a batch at the top of each engine turn.
#include <errno.h>

#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "runloop/runloop.h"

namespace cf {

// Queues a command for t: sets its flag and wakes the engine if the queue
// was empty; one lock for both, no allocation. A command for a transfer the
// engine has already let go of is not queued: the stop that follows each
// finished transfer would otherwise wake the engine for nothing.
void Engine::post(const std::shared_ptr<CurlTransfer>& t, bool CurlTransfer::*command) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(queue_mu);
        bool again = (*t).*command;
        (*t).*command = true;
        if (t->dropped_ || t->cmd_queued_ || (again && command == &CurlTransfer::cmd_stop_)) {
            return;
        }
        was_empty = commands_first == nullptr;
        t->cmd_queued_ = true;
        t->cmd_keep_ = t;
        t->next_cmd_ = nullptr;
        (was_empty ? commands_first : commands_last->next_cmd_) = t.get();
        commands_last = t.get();
        if (was_empty) {
            has_commands.store(true);
        }
    }
    if (was_empty) {
        if (sleeping.load()) {
            wake();
        }
    }
}

void Engine::take_commands() {
    CurlTransfer* batch;
    {
        // One lock for the whole batch: the main thread queues the next
        // command meanwhile without waiting long.
        std::lock_guard<std::mutex> lock(queue_mu);
        batch = commands_first;
        commands_first = commands_last = nullptr;
        has_commands.store(false);
        if (batch != nullptr) {
            awake_until = 0;  // the command it waited awake for has come
        }
        // The batch moves to links of the engine's own here, under the
        // lock: once cmd_queued_ is false the main thread may queue the same
        // transfer again, and that rewrites next_cmd_ and cmd_keep_.
        for (CurlTransfer* c = batch; c != nullptr; c = c->batch_next_) {
            c->cmd_queued_ = false;
            c->do_start_ = std::exchange(c->cmd_start_, false);
            c->do_resume_ = std::exchange(c->cmd_resume_, false);
            c->do_stop_ = c->cmd_stop_;
            c->batch_next_ = std::exchange(c->next_cmd_, nullptr);
            c->batch_keep_ = std::move(c->cmd_keep_);
        }
    }
    while (batch != nullptr) {
        std::shared_ptr<CurlTransfer> t = std::move(batch->batch_keep_);
        batch = std::exchange(t->batch_next_, nullptr);
        if (t->do_stop_) {
            if (t->easy != nullptr) {
                drop(t.get());
            }
            continue;
        }
        if (t->do_start_) {
            add(t);
        }
        if (t->do_resume_ && t->running_) {
            resume(t.get());
        }
    }
    drain_finished();
}

// Adds t to the multi handle and takes it into the engine's transfers and
// deadlines, or ends it at once: refused by curl, or no memory for the
// engine's tables (reserved here, so that nothing later allocates for it).
void Engine::add(const std::shared_ptr<CurlTransfer>& t) {
    on_engine_thread("add");
    try {
        transfers.reserve(transfers.size() + 1);
        deadlines.reserve(transfers.size() + 1);
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        finish(t.get(), CURLE_OUT_OF_MEMORY);
        drop(t.get());
        return;
    }
    // The engine learns of the sockets curl accepts (engine_sockets.cpp).
    curl_easy_setopt(t->easy, CURLOPT_SOCKOPTFUNCTION, accepted_socket);
    curl_easy_setopt(t->easy, CURLOPT_SOCKOPTDATA, this);
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        finish(t.get(), CURLE_FAILED_INIT);
        drop(t.get());
        return;
    }
    double now = monotonic_now();
    t->running_ = true;
    t->connected_ = false;
    t->sockets_ = 0;
    t->last_byte_ = now;
    t->kick_at_ = 0;
    t->slot_ = transfers.size();
    transfers.push_back(t);
    // Alone on its engine, the transfer looks for its answer awake first
    // (wait_awake_for_answer).
    if (transfers.size() == 1) {
        answer_awake_until = now + kAwakeForAnswer;
    }
    arm_kick(t.get(), now);
    schedule(t.get());
}

// Resumes a transfer whose consumer made room (or whose producer wrote).
void Engine::resume(CurlTransfer* t) {
    on_engine_thread("resume");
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
        // The wait for the stream's own side is over: the stall counts
        // from now.
        t->last_byte_ = monotonic_now();
        t->on_resume();
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        if (t->running_ && t->sockets_ == 0) {
            arm_kick(t, t->last_byte_);
        }
    }
}

// Removes t from the multi handle if it is there, frees its handle and
// drops the engine's share of it.
void Engine::drop(CurlTransfer* t) {
    on_engine_thread("drop");
    std::shared_ptr<CurlTransfer> keep = shared_of(t);
    bool was_running = t->running_;
    if (was_running) {
        // Stopped before its end: an abort, or the stream closed.
        t->running_ = false;
        remove_handle(t, false);
    }
    deadlines.remove(t);
    if (t->sockets_ > 0) {
        // curl removes a transfer's sockets with its handle; one it kept
        // (shared with another handle) must not point to t any more.
        for (WatchedSocket& w : sockets) {
            if (w.owner == t) {
                w.owner = nullptr;
            }
        }
        t->sockets_ = 0;
    }
    free_curl_handles(t);
    size_t at = t->slot_;
    if (at < transfers.size() && transfers[at].get() == t) {
        // Its place goes to the last transfer.
        transfers[at] = std::move(transfers.back());
        transfers[at]->slot_ = at;
        transfers.pop_back();
    }
    uncount(t);
    std::lock_guard<std::mutex> lock(queue_mu);
    t->dropped_ = true;
}

// Takes a started transfer out of the counts once, whether it got into the
// multi handle or not (refused there, or stopped before its start).
void Engine::uncount(CurlTransfer* t) {
    if (t->counted_) {
        t->counted_ = false;
        load--;
        running_transfers--;
    }
}

const char* const kCurlEngineSetupFailed = "the network engine could not start";

int curl_engine_start(const std::shared_ptr<CurlTransfer>& t) {
    if (t->started_ || t->easy == nullptr) {
        return EINVAL;
    }
    int error = 0;
    Engine* e = engine_for(*t, &error);
    if (e == nullptr) {
        return error;
    }
    t->started_ = true;
    t->started_at_ = monotonic_now();  // the connect timeout counts from here
    t->engine_ = e;
    t->counted_ = true;
    t->engine_->load++;
    running_transfers++;
    t->engine_->post(t, &CurlTransfer::cmd_start_);
    loop_expect_news(t->started_at_ + kAwakeForNews);
    return 0;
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

}  // namespace cf
