// The run loop's event queue of streams: a stream with pending events is
// queued once; one whose entry cannot be allocated waits in a list that
// needs no memory and is taken in at the next turn.
#include <new>

#include "runloop/loop_state.h"
#include "streams/stream_core.h"

namespace cf {

namespace {

bool try_enqueue(Loop& l, Stream* s) {
    SourceId id;
    try {
        id = l.queued_streams.add(s);
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        l.queue.push_back(QueueEntry{id, nullptr, nullptr});
    } catch (const std::bad_alloc&) {
        l.queued_streams.remove(id);
        return false;
    }
    s->queued = id;
    return true;
}

void unlink_awaiting(Loop& l, Stream* s) {
    for (Stream** p = &l.awaiting; *p != nullptr; p = &(*p)->next_awaiting) {
        if (*p == s) {
            *p = s->next_awaiting;
            break;
        }
    }
    s->awaiting_queue = false;
    s->next_awaiting = nullptr;
}

}  // namespace

void take_in_awaiting(Loop& l) {
    while (l.awaiting != nullptr) {
        Stream* last = l.awaiting;  // the list is newest first: take the oldest
        while (last->next_awaiting != nullptr) {
            last = last->next_awaiting;
        }
        if (!try_enqueue(l, last)) {
            return;
        }
        unlink_awaiting(l, last);
    }
}


// Never throws: a stream whose queue entry cannot be allocated waits in a
// list that needs no memory, so its events are late rather than lost (a
// lost event would leave its transfer waiting for good).
void loop_enqueue_stream(Stream* s) {
    if (s->queued.valid() || s->awaiting_queue) {
        return;
    }
    Loop& l = loop();
    if (try_enqueue(l, s)) {
        return;
    }
    s->awaiting_queue = true;
    s->next_awaiting = l.awaiting;
    l.awaiting = s;
}

void loop_remove_stream(Stream* s) {
    // Its entry stays in the queue and is skipped when its turn comes.
    Loop& l = loop();
    l.queued_streams.remove(s->queued);
    s->queued = SourceId{};
    if (s->awaiting_queue) {
        unlink_awaiting(l, s);
    }
}

void loop_count_scheduled(int delta) {
    loop().scheduled_streams += delta;
}

}  // namespace cf
