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
        t->news_keep_ = shared_of(t);
        t->next_news_ = nullptr;
        was_empty = first == nullptr;
        (was_empty ? first : last->next_news_) = t;
        last = t;
    }
    if (was_empty) {
        loop_post_news();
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
