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
            add(t);
        }
        if (want_resume && t->running_) {
            resume.push_back(t);
        }
    }
    resume_wanted(resume);
}

// Takes t, just added to the multi handle, into the engine's transfers and
// deadlines.
void Engine::add(const std::shared_ptr<CurlTransfer>& t) {
    double now = monotonic_now();
    t->running_ = true;
    t->connected_ = false;
    t->sockets_ = 0;
    t->last_byte_ = now;
    t->kick_at_ = 0;
    t->slot_ = transfers.size();
    transfers.push_back(t);
    arm_kick(t.get(), now);
    schedule(t.get());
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
            // The wait for the stream's own side is over: the stall counts
            // from now.
            t->last_byte_ = monotonic_now();
            t->on_resume();
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
            if (t->running_ && t->sockets_ == 0) {
                arm_kick(t.get(), t->last_byte_);
            }
        }
    }
    drain_finished();
}

// Removes t from the multi handle if it is there, frees its handle and
// drops the engine's share of it.
void Engine::drop(CurlTransfer* t) {
    std::shared_ptr<CurlTransfer> keep = shared_of(t);
    bool was_running = t->running_;
    if (was_running) {
        t->running_ = false;
        curl_multi_remove_handle(multi, t->easy);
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
    if (keep != nullptr) {
        // Started, whether it got into the multi handle or not (refused
        // there, or stopped before its start).
        load--;
        running_transfers--;
    }
    std::lock_guard<std::mutex> lock(queue_mu);
    t->dropped_ = true;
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
    t->engine_ = e;
    t->engine_->load++;
    running_transfers++;
    t->engine_->post(t, &CurlTransfer::cmd_start_);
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
