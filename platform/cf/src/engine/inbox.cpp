// The main thread's inbox: transfers whose engine produced something for
// their stream. Engines push; the run loop drains it when woken.
#include "engine/engine.h"
#include "runloop/runloop.h"

namespace cf {

Inbox& inbox() {
    static Inbox* in = new Inbox;  // lives as long as the process
    return *in;
}

void drain_inbox(void*) {
    inbox().drain();
}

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

void curl_engine_notify_main(CurlTransfer* t) {
    inbox().push(t);
}

}  // namespace cf
