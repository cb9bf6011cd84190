// The deferred-message queue: messages of handlers registered with
// norv_addmethod_defer_low / norv_addmethod_usurp_low wait here until the
// host's run loop calls norv_queue_run on the main thread.
#include <algorithm>
#include <deque>
#include <new>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

struct Entry {
    void* obj;
    norv_method fn;
    norv_symbol* sel;
    std::vector<norv_atom> args;
    bool usurp;
};

std::deque<Entry>& queue() {
    static auto* q = new std::deque<Entry>();
    return *q;
}

void (*g_wakeup)(void*) = nullptr;
void* g_wakeup_ctx = nullptr;
bool g_running = false;

// Messages queued while a pass runs are run in the same pass, up to this
// many beyond those present at its start; the rest waits for the next pass,
// so a handler that queues itself cannot hold the run loop forever.
constexpr long kMaxExtraPerRun = 1024;

void wake() {
    if (g_wakeup)
        g_wakeup(g_wakeup_ctx);
}

}  // namespace

namespace norv_rt {

bool queue_post(void* obj, norv_method fn, norv_symbol* sel, long argc, const norv_atom* argv, bool usurp) try {
    std::deque<Entry>& q = queue();
    std::vector<norv_atom> args;
    if (argv && argc > 0)
        args.assign(argv, argv + argc);
    if (usurp) {
        for (Entry& e : q) {
            if (e.usurp && e.obj == obj && e.sel == sel && e.fn == fn) {
                e.args = std::move(args);  // the latest arguments win; the position stays
                return true;
            }
        }
    }
    bool was_empty = q.empty();
    q.push_back(Entry{obj, fn, sel, std::move(args), usurp});
    if (was_empty)
        wake();
    return true;
} catch (const std::bad_alloc&) {
    return false;
}

// Runs when an object is destroyed: its queued messages must never run.
void queue_drop_object(void* obj) {
    std::deque<Entry>& q = queue();
    q.erase(std::remove_if(q.begin(), q.end(), [obj](const Entry& e) { return e.obj == obj; }), q.end());
}

}  // namespace norv_rt

void norv_set_queue_wakeup(void (*wakeup)(void* ctx), void* ctx) EXPORT_MAIN_THREAD {
    g_wakeup = wakeup;
    g_wakeup_ctx = ctx;
} EXPORT_END(norv_set_queue_wakeup)

// Not re-entrant: a call from inside a handler returns 0 at once. When
// messages are left over (the bound was reached) the wakeup runs again.
long norv_queue_run(void) EXPORT_MAIN_THREAD {
    if (g_running)
        return 0;
    g_running = true;
    std::deque<Entry>& q = queue();
    long limit = (long)q.size() + kMaxExtraPerRun;
    long ran = 0;
    while (!q.empty() && ran < limit) {
        Entry e = std::move(q.front());
        q.pop_front();
        call_gimme(e.fn, e.obj, e.sel, (long)e.args.size(), e.args.empty() ? nullptr : e.args.data());
        ran++;
    }
    g_running = false;
    if (!q.empty())
        wake();
    return ran;
} EXPORT_END(norv_queue_run, 0)

long norv_queue_pending(void) EXPORT_MAIN_THREAD {
    return (long)queue().size();
} EXPORT_END(norv_queue_pending, 0)
