// The command protocol between the main thread and an engine: start, resume
// and stop are flags on the transfer plus one entry in the engine's queue,
// taken as a batch at the top of each engine turn.
#include <errno.h>

#include <algorithm>
#include <utility>

#include "engine/engine.h"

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

void curl_engine_abandon(CurlTransfer* t) {
    t->engine_->drop(t);
}

}  // namespace cf
