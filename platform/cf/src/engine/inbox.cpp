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

namespace {

// Set on the HTTP(S) engine's thread during its turns: its news wakes the
// main thread once, when the turn has done its work, rather than at each
// push (a small file's data and its end, two wakes and two drains, go in
// one). FTP engines wake at once: curl may block inside their turn.
thread_local bool tl_defer_wake = false;
thread_local bool tl_wake_owed = false;

}  // namespace

void Inbox::push(CurlTransfer* t) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (t->news_queued_) {
            return;
        }
        t->news_queued_ = true;
        t->news_keep_ = shared_of(t);
        t->next_news_ = nullptr;
        (first == nullptr ? first : last->next_news_) = t;
        last = t;
        if (!woken) {
            if (tl_defer_wake && !t->ftp) {
                tl_wake_owed = true;
            } else {
                woken = wake = true;
            }
        }
    }
    if (wake) {
        CFRunLoopWakeUp(nullptr);
    }
}

void Inbox::defer_wakes(bool on) {
    tl_defer_wake = on;
}

void Inbox::pay_owed_wake() {
    if (!tl_wake_owed) {
        return;
    }
    tl_wake_owed = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!woken) {
            woken = wake = true;
        }
    }
    if (wake) {
        CFRunLoopWakeUp(nullptr);
    }
}

// Delivers the news queued so far. Each transfer leaves the batch just before
// its deliver, so news that comes meanwhile queues it again for the next
// drain. A deliver that throws (out of memory) does not cost the others
// theirs: it is queued again and the rest of the batch goes on.
void Inbox::drain() {
    CurlTransfer* t;
    {
        std::lock_guard<std::mutex> lock(mu);
        t = first;
        first = last = nullptr;
        woken = false;
    }
    while (t != nullptr) {
        std::shared_ptr<CurlTransfer> keep;
        CurlTransfer* next;
        {
            std::lock_guard<std::mutex> lock(mu);
            next = t->next_news_;
            t->next_news_ = nullptr;
            t->news_queued_ = false;
            keep = std::move(t->news_keep_);
        }
        try {
            t->deliver();
        } catch (const std::exception&) {
            push(t);
        }
        t = next;
    }
}

void curl_engine_notify_main(CurlTransfer* t) {
    inbox().push(t);
}

}  // namespace cf
