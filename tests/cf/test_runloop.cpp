// The run loop: its return codes, performed functions, read descriptors,
// no CPU while idle, and how stream events are delivered (only from the
// loop, in order, never re-entrant, safe when a callback tears streams down).
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

// Drives the current thread's run loop in short, bounded runs and checks both the return code and
// what the callouts left behind. WatchedPipe gives the loop something to wait for, so that a run
// can time out instead of finishing at once, while make_ready, callout and release build pairs of
// sources that free each other. The stream tests open temporary files, attach a Recording and turn
// the loop with run_until. Tests in one process share the loop, so a test has to take off what it
// registered: a leftover source would keep a later run from returning kCFRunLoopRunFinished.
double cpu_seconds() {
    rusage ru;
    // RUSAGE_SELF sums all threads of the process, so a busy helper thread would count as well.
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// A pipe registered as a read descriptor for the life of the object, so the
// loop has something to wait for.
struct WatchedPipe {
    // fds[0] is the end the loop watches and fds[1] the end a test writes to. The write end stays
    // open as long as the object, because closing it would make the read end report end of file
    // and wake the loop.
    int fds[2];
    // Equals the number of bytes taken from the pipe, since a callout reads exactly one.
    int calls = 0;
    bool remove_in_callback = false;
    WatchedPipe() {
        EXPECT_EQ(pipe(fds), 0);
        // The loop keeps this pointer as the context, so the object must stay at its address. A
        // copy would also remove and close the same descriptors a second time.
        CFRunLoopAddReadDescriptor(CFRunLoopGetCurrent(), fds[0], on_readable, this);
    }
    ~WatchedPipe() {
        // Removal comes before close: the system may hand the closed number to the next descriptor
        // opened, and the loop would then be watching a stranger. After remove_in_callback the
        // descriptor is already off the loop and this removes it again.
        CFRunLoopRemoveReadDescriptor(CFRunLoopGetCurrent(), fds[0]);
        close(fds[0]);
        close(fds[1]);
    }
    static void on_readable(int fd, void* ctx) {
        auto* self = static_cast<WatchedPipe*>(ctx);
        char c;
        // One byte per call, so "xy" in the pipe leaves it readable after the first callout and
        // causes a second one.
        EXPECT_EQ(read(fd, &c, 1), 1);
        self->calls++;
        if (self->remove_in_callback) {
            CFRunLoopRemoveReadDescriptor(CFRunLoopGetCurrent(), fd);
        }
    }
};

TEST(RunLoop, FinishesAtOnceWhenNothingIsScheduled) {
    double t0 = now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 2.0, false), kCFRunLoopRunFinished);
    // The time is checked as well as the code, because a loop that slept through the 2 seconds and
    // then reported finished would pass the first check.
    EXPECT_LT(now() - t0, 0.1);
}

TEST(RunLoop, TimesOutAfterTheGivenTime) {
    WatchedPipe p;
    // Zero seconds is a poll that must not sleep. It still reports a time-out and not finished,
    // because the pipe is registered.
    for (double seconds : {0.0, 0.2}) {
        double t0 = now();
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false), kCFRunLoopRunTimedOut);
        double took = now() - t0;
        // The lower bound catches a loop that gives up early; the half second above it is slack
        // for a busy machine.
        EXPECT_GE(took, seconds) << seconds;
        EXPECT_LT(took, seconds + 0.5) << seconds;
    }
}

// A global, because the context pointer of a perform already carries the name. It points to a
// local of the test, so no perform may be left queued when that test returns.
std::vector<std::string>* g_order;

void perform_named(void* ctx) {
    g_order->push_back(static_cast<const char*>(ctx));
    // Only "c" queues a further perform, so the chain ends with "d".
    if (std::string(static_cast<const char*>(ctx)) == "c") {
        // Safe from inside a perform: runs after the ones already queued.
        CFRunLoopPerformFunction(CFRunLoopGetCurrent(), perform_named, (void*)"d");
    }
}

TEST(RunLoop, PerformsRunOnceInTheOrderOfTheCalls) {
    std::vector<std::string> order;
    g_order = &order;
    for (const char* name : {"a", "b", "c"}) {
        // The names are string literals and live as long as the program, so the queued pointers
        // stay valid. The cast only drops const for the void* parameter.
        CFRunLoopPerformFunction(CFRunLoopGetCurrent(), perform_named, (void*)name);
    }
    EXPECT_TRUE(order.empty()) << "a perform ran inside CFRunLoopPerformFunction";
    // With true as last argument the run returns after one handled source: "a" has run, "b" and
    // "c" are still queued.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(order, std::vector<std::string>({"a"}));
    // With false the same run goes on through "b", "c" and the "d" that "c" adds, and finishes
    // once the queue is empty.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false), kCFRunLoopRunFinished);
    EXPECT_EQ(order, std::vector<std::string>({"a", "b", "c", "d"}));
}

TEST(RunLoop, ReadDescriptorRunsWhenReadableUntilRemoved) {
    WatchedPipe p;
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
    EXPECT_EQ(p.calls, 0);
    // Two bytes serve the next two runs: the first takes "x" and returns, the second finds "y"
    // still waiting without another write.
    ASSERT_EQ(write(p.fds[1], "xy", 2), 2);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(p.calls, 1);
    // The second callout takes its own descriptor off the loop while the loop is calling it.
    p.remove_in_callback = true;
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(p.calls, 2);
    ASSERT_EQ(write(p.fds[1], "z", 1), 1);
    // "z" makes the pipe readable again, but nothing watches it now, so the run finishes instead
    // of timing out and the count stays at 2.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true), kCFRunLoopRunFinished);
    EXPECT_EQ(p.calls, 2);
}

void stop_loop(void*) {
    CFRunLoopStop(CFRunLoopGetCurrent());
}

TEST(RunLoop, StopEndsTheRunFromInsideACallback) {
    // Nothing is written to this pipe. It keeps the loop waiting after the perform, so that only
    // the stop can end the run before its 5 seconds.
    WatchedPipe p;
    CFRunLoopPerformFunction(CFRunLoopGetCurrent(), stop_loop, nullptr);
    double t0 = now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5.0, false), kCFRunLoopRunStopped);
    EXPECT_LT(now() - t0, 0.5);
}

// A one-shot timer keeps the loop waiting until it fires, fires once, and
// an invalidated one never fires; moving its date brings the firing forward.
TEST(RunLoop, TimersFireOnceAtTheirDate) {
    struct Case {
        double delay;
        bool invalidate;
        double moved_to;  // < 0: not moved
        int fired;
    } cases[] = {
        {0.05, false, -1, 1},
        {0.05, true, -1, 0},
        {30, false, 0, 1},
    };
    // The second timer is due well within the run and would fire if invalidating it had no effect.
    // The third is due in 30 s, far beyond the 1 s run, so it can fire only because its date was
    // moved to the present.
    for (const Case& c : cases) {
        int fired = 0;
        // The info pointer leads to a local of this pass, so the timer must be fired or
        // invalidated before the pass ends.
        CFRunLoopTimerContext ctx = {0, &fired, nullptr, nullptr, nullptr};
        CFRunLoopTimerRef t = CFRunLoopTimerCreate(
            nullptr, CFAbsoluteTimeGetCurrent() + c.delay, 0, 0, 0,
            [](CFRunLoopTimerRef, void* info) { ++*static_cast<int*>(info); }, &ctx);
        ASSERT_NE(t, nullptr);
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
        // Done after the timer was added, so this also checks that invalidating takes a timer off
        // a loop that already holds it.
        if (c.invalidate)
            CFRunLoopTimerInvalidate(t);
        if (c.moved_to >= 0)
            CFRunLoopTimerSetNextFireDate(t, CFAbsoluteTimeGetCurrent() + c.moved_to);
        SInt32 rc = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false);
        EXPECT_EQ(fired, c.fired) << c.delay;
        // A timer with an interval of 0 becomes invalid by firing, so this holds for all three
        // rows, not just the invalidated one.
        EXPECT_FALSE(CFRunLoopTimerIsValid(t));
        // Once fired or invalidated nothing is left to wait for.
        EXPECT_EQ(rc, kCFRunLoopRunFinished);
        // Gives up the reference that Create returned; invalidating the timer does not do that.
        CFRelease(t);
    }
    // An interval of 1.0 asks for a repeating timer, and creation answers that with null.
    EXPECT_EQ(CFRunLoopTimerCreate(nullptr, 0, 1.0, 0, 0, [](CFRunLoopTimerRef, void*) {}, nullptr), nullptr);
}

// The before-waiting function runs before each look at the descriptors,
// saying whether the loop may sleep then; a null one is no longer called.
TEST(RunLoop, TheBeforeWaitingFunctionSaysWhetherTheLoopMaySleep) {
    WatchedPipe p;
    std::vector<bool> looks;
    // The lambda captures nothing so that it converts to a plain function pointer; the vector
    // travels as the context.
    auto record = [](void* ctx, Boolean may_wait) { static_cast<std::vector<bool>*>(ctx)->push_back(may_wait); };
    CFRunLoopSetBeforeWaitingFunction(CFRunLoopGetCurrent(), record, &looks);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.0, false), kCFRunLoopRunTimedOut);
    // A run of zero seconds takes exactly one look and may not sleep for it.
    EXPECT_EQ(looks, std::vector<bool>({false}));
    looks.clear();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunTimedOut);
    // How many looks fit into 50 ms is not fixed, so only the first is checked. The assertion
    // keeps front() from being called on an empty vector.
    ASSERT_FALSE(looks.empty());
    EXPECT_TRUE(looks.front());
    looks.clear();
    // This also makes the loop forget the pointer to looks, which dies with this test.
    CFRunLoopSetBeforeWaitingFunction(CFRunLoopGetCurrent(), nullptr, nullptr);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false), kCFRunLoopRunTimedOut);
    EXPECT_TRUE(looks.empty());
}

TEST(RunLoop, WaitingCostsNoCpu) {
    WatchedPipe p;
    double cpu0 = cpu_seconds();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false), kCFRunLoopRunTimedOut);
    // A loop that polled without sleeping would use close to a full second of CPU here, against
    // the 0.05 allowed.
    EXPECT_LT(cpu_seconds() - cpu0, 0.05);
}

// The loop made while the process has no descriptor left has no wake-up
// eventfd: it says so, and makes one once descriptors are back, so that a
// wake-up from another thread still ends its wait. Run in a process of its
// own: the loop is made once per process.
TEST(RunLoopDeathTest, MadeWithNoDescriptorLeftWakesOnceTheyAreBack) {
    // The threadsafe style starts the test program anew for the child instead of only forking, so
    // the child holds no loop that an earlier test made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto made_without_descriptors = [] {
        rlimit old_limit;
        getrlimit(RLIMIT_NOFILE, &old_limit);
        rlimit low = old_limit;
        // Only the soft limit is lowered, so it can be raised again below. A small limit keeps the
        // number of descriptors to use up small.
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> held;
        // Standard error already takes one of the 256 places, so dup fails and leaves the loop
        // before the count runs out.
        for (int i = 0; i < 256; i++) {
            int fd = dup(2);
            if (fd < 0) {
                break;
            }
            held.push_back(fd);
        }
        // The loop has to be fetched here, while all places are taken; once the held descriptors
        // are closed, making the wake-up descriptor would succeed.
        CFRunLoopRef rl = CFRunLoopGetCurrent();
        for (int fd : held) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &old_limit);

        WatchedPipe p;  // something to wait for
        std::thread stopper([rl] {
            // The pause gives the main thread time to fall asleep, so that the stop has to wake a
            // waiting loop.
            usleep(100 * 1000);
            CFRunLoopStop(rl);
        });
        double t0 = now();
        SInt32 rc = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5.0, false);
        double took = now() - t0;
        stopper.join();
        fprintf(stderr, "rc %d after %.2f s\n", (int)rc, took);
        // A lost wake-up would show as a time-out after 5 s. The exit code carries the verdict to
        // the parent, which cannot see the child's variables.
        exit(rc == kCFRunLoopRunStopped && took < 1.0 ? 0 : 1);
    };
    // The regular expression is matched against the child's standard error, so the loop's own
    // message is checked together with the exit code.
    EXPECT_EXIT(made_without_descriptors(), ::testing::ExitedWithCode(0),
                "cannot make its wake-up descriptor \\(Too many open files\\)");
}

// --- Sources released from a callout of the same turn ---------------------

enum class Kind { timer, descriptor, stream };

// A timer, read descriptor or stream made ready to run in the next turn. Its
// callout counts itself and releases its partner. Releasing frees it, so a
// callout of a released source would read freed memory (AddressSanitizer).
struct Source {
    Kind kind;
    // Shared by both sources of a pair, so 2 means that a source ran after its partner had
    // released it.
    int* runs;
    Source** self;  // the test's pointer to it, cleared on release
    // Linked once both sources exist, and cleared by release in the one that survives, so it does
    // not point to a freed Source.
    Source* partner = nullptr;
    CFRunLoopTimerRef timer = nullptr;
    int fds[2] = {-1, -1};
    CFReadStreamRef stream = nullptr;
};

// Takes the source off the loop before freeing what the loop points to. It is called from the
// partner's callout during a run, and by the test for whichever source is left.
void release(Source* s) {
    switch (s->kind) {
    case Kind::timer:
        CFRunLoopTimerInvalidate(s->timer);
        CFRelease(s->timer);
        break;
    case Kind::descriptor:
        CFRunLoopRemoveReadDescriptor(CFRunLoopGetCurrent(), s->fds[0]);
        close(s->fds[0]);
        close(s->fds[1]);
        break;
    case Kind::stream:
        terminate(s->stream);
        break;
    }
    if (s->partner != nullptr) {
        s->partner->partner = nullptr;
    }
    *s->self = nullptr;
    delete s;
}

// Frees only the partner and leaves s to the test, so the loop can return through this callout.
// Afterwards s->partner is null, because release cleared it.
void callout(Source* s) {
    ++*s->runs;
    if (s->partner != nullptr) {
        release(s->partner);
    }
}

// Returns nothing because the ASSERT macros leave the function with a plain return. The pointer is
// stored in *self before anything can fail.
void make_ready(Kind kind, int* runs, Source** self, const std::string& file) {
    auto* s = new Source{kind, runs, self};
    *self = s;
    switch (kind) {
    case Kind::timer: {
        CFRunLoopTimerContext ctx = {0, s, nullptr, nullptr, nullptr};
        // Due one second ago, so the timer is ready at the loop's first turn.
        s->timer = CFRunLoopTimerCreate(
            nullptr, CFAbsoluteTimeGetCurrent() - 1, 0, 0, 0,
            [](CFRunLoopTimerRef, void* info) { callout(static_cast<Source*>(info)); }, &ctx);
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), s->timer, kCFRunLoopCommonModes);
        break;
    }
    case Kind::descriptor:
        ASSERT_EQ(pipe(s->fds), 0);
        // The byte is written before the loop runs, so the descriptor is readable from the start.
        ASSERT_EQ(write(s->fds[1], "x", 1), 1);
        CFRunLoopAddReadDescriptor(
            CFRunLoopGetCurrent(), s->fds[0],
            [](int fd, void* ctx) {
                char c;
                // Unless the byte is taken, the descriptor stays readable and the surviving source
                // would count itself again within the same run.
                EXPECT_EQ(read(fd, &c, 1), 1);
                callout(static_cast<Source*>(ctx));
            },
            s);
        break;
    case Kind::stream: {
        CFURLRef u = make_url("file://" + escape(file));
        s->stream = CFReadStreamCreateWithFile(nullptr, u);
        CFRelease(u);
        CFStreamClientContext ctx{0, s, nullptr, nullptr, nullptr};
        // Only the open event is asked for. Data and end events would call out again and raise the
        // count above 1.
        CFReadStreamSetClient(
            s->stream, kCFStreamEventOpenCompleted,
            [](CFReadStreamRef, CFStreamEventType, void* info) { callout(static_cast<Source*>(info)); }, &ctx);
        CFReadStreamScheduleWithRunLoop(s->stream, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        ASSERT_TRUE(CFReadStreamOpen(s->stream));
        break;
    }
    }
}

// Every pair of kinds, each ready in the same turn and each releasing the
// other from its callout: exactly one callout runs.
TEST(RunLoop, ACalloutMayReleaseAnySourceOfTheSameTurn) {
    TempDir dir;
    std::string file = dir.write("f", "x");
    const Kind kinds[] = {Kind::timer, Kind::descriptor, Kind::stream};
    const char* names[] = {"timer", "descriptor", "stream"};
    for (Kind a : kinds) {
        // Both orders of each pair are tried and also two of the same kind, nine pairs in all.
        for (Kind b : kinds) {
            std::string pair = std::string(names[(int)a]) + " and " + names[(int)b];
            int runs = 0;
            Source* first = nullptr;
            Source* second = nullptr;
            make_ready(a, &runs, &first, file);
            make_ready(b, &runs, &second, file);
            // No callout can run before the loop does, so linking the two after both were made
            // ready is early enough.
            first->partner = second;
            second->partner = first;
            // The return code is ignored because it depends on the survivor: a fired timer is
            // gone, while a descriptor stays registered and lets the run time out.
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false);
            EXPECT_EQ(runs, 1) << pair;
            EXPECT_TRUE(first == nullptr || second == nullptr) << pair;
            // The list holds copies of the two pointers, so release may clear first or second
            // while the loop goes over them.
            for (Source* left : {first, second}) {
                if (left != nullptr) {
                    release(left);
                }
            }
            EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false), kCFRunLoopRunFinished) << pair;
        }
    }
}

// --- Event delivery, on file streams --------------------------------------

class StreamEvents : public ::testing::Test {
protected:
    // The caller owns the returned stream and has to tear it down. The path is escaped because a
    // URL cannot carry every character a path can.
    CFReadStreamRef file_stream(const std::string& name, const std::string& bytes) {
        std::string path = dir_.write(name, bytes);
        CFURLRef u = make_url("file://" + escape(path));
        CFReadStreamRef s = CFReadStreamCreateWithFile(nullptr, u);
        CFRelease(u);
        return s;
    }
    TempDir dir_;
};

TEST_F(StreamEvents, AreDeliveredOnlyFromTheRunLoopInOrder) {
    CFReadStreamRef s = file_stream("a.bin", binary_bytes(100000));
    Recording r;
    // Attached before Open, so an event delivered inside Open would be recorded and noticed below.
    attach(s, &r);
    ASSERT_TRUE(CFReadStreamOpen(s));
    EXPECT_TRUE(r.events.empty()) << "an event was delivered inside Open";
    EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusOpen);
    ASSERT_TRUE(run_until([&] { return r.done; }, 5));
    r.expect_well_ordered();
    EXPECT_EQ(r.data, binary_bytes(100000));
    EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusAtEnd);
    UInt8 b;
    // Reading past the end gives 0 and not the -1 of an error.
    EXPECT_EQ(CFReadStreamRead(s, &b, 1), 0);
    terminate(s);
}

TEST_F(StreamEvents, AreNotDeliveredToAStreamWhoseCallbackRunsANestedLoop) {
    CFReadStreamRef a = file_stream("a.bin", binary_bytes(200000, 1));
    CFReadStreamRef b = file_stream("b.bin", binary_bytes(200000, 2));
    Recording ra, rb;
    int nested_b_events = 0;
    ra.after = [&](CFReadStreamRef, CFStreamEventType type) {
        // The data only grows, so its size equals 32768 for one data event at most and the nested
        // loop is entered once, not at every event.
        if (type == kCFStreamEventHasBytesAvailable && ra.data.size() == 32768) {
            size_t before = rb.events.size();
            // The callback of a is still on the stack here, so during this run only b may be given
            // events.
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, false);
            nested_b_events = static_cast<int>(rb.events.size() - before);
        }
    };
    attach(a, &ra);
    attach(b, &rb);
    ASSERT_TRUE(CFReadStreamOpen(a));
    ASSERT_TRUE(CFReadStreamOpen(b));
    ASSERT_TRUE(run_until([&] { return ra.done && rb.done; }, 5));
    ra.expect_well_ordered();
    rb.expect_well_ordered();
    EXPECT_GT(nested_b_events, 0) << "the nested loop delivered nothing to the other stream";
    EXPECT_EQ(ra.data, binary_bytes(200000, 1));
    EXPECT_EQ(rb.data, binary_bytes(200000, 2));
    terminate(a);
    terminate(b);
}

TEST_F(StreamEvents, StopWhenACallbackTearsDownItsOwnStreamOrAnother) {
    CFReadStreamRef a = file_stream("a.bin", binary_bytes(300000, 1));
    CFReadStreamRef b = file_stream("b.bin", binary_bytes(300000, 2));
    Recording ra, rb;
    bool a_gone = false, b_gone = false;
    // At its first data event a tears down b (whose events are queued) and
    // then itself, from inside its own callback.
    ra.after = [&](CFReadStreamRef s, CFStreamEventType type) {
        // The flag keeps a further event from tearing both streams down twice.
        if (type == kCFStreamEventHasBytesAvailable && !a_gone) {
            terminate(b);
            b_gone = true;
            terminate(s);
            a_gone = true;
        }
    };
    attach(a, &ra);
    attach(b, &rb);
    ASSERT_TRUE(CFReadStreamOpen(a));
    ASSERT_TRUE(CFReadStreamOpen(b));
    // The condition never holds, so the loop turns for the full 0.3 s and a stray event has time
    // to arrive.
    run_until([&] { return false; }, 0.3);
    EXPECT_TRUE(a_gone);
    EXPECT_TRUE(b_gone);
    // The two are the open event and the data event whose callback did the teardown.
    EXPECT_EQ(ra.events.size(), 2u) << "events after the stream was torn down";
    // How far b gets before a's first data event depends on the order of delivery, so there is
    // only an upper bound.
    EXPECT_LE(rb.events.size(), 2u);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, false), kCFRunLoopRunFinished);
}

TEST_F(StreamEvents, AStreamStartedInsideACallbackGetsItsEventsAfterIt) {
    // How a retry replaces its stream: the old one torn down and a new one
    // opened from inside the old one's callback.
    CFReadStreamRef first = file_stream("a.bin", "first");
    std::string second_path = dir_.write("b.bin", "second");
    CFReadStreamRef second = nullptr;
    Recording r1, r2;
    size_t second_events_inside = 0;
    r1.after = [&](CFReadStreamRef s, CFStreamEventType type) {
        // Skips the open event, and skips everything once the second stream exists, so the
        // replacement happens once.
        if (type != kCFStreamEventHasBytesAvailable || second != nullptr) {
            return;
        }
        terminate(s);
        CFURLRef u = make_url("file://" + escape(second_path));
        second = CFReadStreamCreateWithFile(nullptr, u);
        CFRelease(u);
        attach(second, &r2);
        EXPECT_TRUE(CFReadStreamOpen(second));
        // Sampled while the callback of the first stream is still running; anything above 0 would
        // be an event delivered from inside Open.
        second_events_inside = r2.events.size();
    };
    attach(first, &r1);
    ASSERT_TRUE(CFReadStreamOpen(first));
    ASSERT_TRUE(run_until([&] { return r2.done; }, 5));
    EXPECT_EQ(second_events_inside, 0u);
    r2.expect_well_ordered();
    EXPECT_EQ(r2.data, "second");
    // Open and data only: the end event that was still to come is dropped with the stream.
    EXPECT_EQ(r1.events.size(), 2u);
    terminate(second);
}

TEST_F(StreamEvents, PendingEventsAreDroppedByUnscheduleAndClearedClient) {
    CFReadStreamRef a = file_stream("a.bin", "abc");
    CFReadStreamRef b = file_stream("b.bin", "def");
    Recording ra, rb;
    attach(a, &ra);
    attach(b, &rb);
    ASSERT_TRUE(CFReadStreamOpen(a));
    ASSERT_TRUE(CFReadStreamOpen(b));
    CFReadStreamUnscheduleFromRunLoop(a, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    // Unlike a, b is scheduled after losing its client, so its silence comes from the missing
    // client and not from a missing loop.
    CFReadStreamSetClient(b, 0, nullptr, nullptr);
    CFReadStreamScheduleWithRunLoop(b, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    run_until([&] { return false; }, 0.2);
    EXPECT_TRUE(ra.events.empty());
    EXPECT_TRUE(rb.events.empty());
    terminate(a);
    terminate(b);
}

TEST_F(StreamEvents, ANeverScheduledOrOpenedStreamCanBeTornDown) {
    CFReadStreamRef a = file_stream("a.bin", "abc");
    terminate(a);
    CFReadStreamRef b = file_stream("b.bin", "def");
    // Read directly without being scheduled (how an upload reads its file).
    ASSERT_TRUE(CFReadStreamOpen(b));
    UInt8 buf[16];
    // The first read gives the 3 bytes of "def" although the buffer has room for 16, and the next
    // gives 0 for the end.
    EXPECT_EQ(CFReadStreamRead(b, buf, sizeof buf), 3);
    EXPECT_EQ(CFReadStreamRead(b, buf, sizeof buf), 0);
    terminate(b);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, false), kCFRunLoopRunFinished);
}

}  // namespace
