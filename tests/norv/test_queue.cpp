// Deferred and usurping messages: they run from norv_queue_run in arrival
// order; usurping replaces a still-queued message's arguments in place; a
// destroyed object's queued messages never run.
#include <gtest/gtest.h>

#include "support/recorder.h"
#include "support/test_class.h"

namespace {

int g_wakeups = 0;
void on_wakeup(void*) { g_wakeups++; }

class Queue : public ::testing::Test {
protected:
    Recorder rec;
    void SetUp() override {
        ensure_test_class();
        norv_queue_run();
        test_calls.clear();
        g_wakeups = 0;
        norv_set_queue_wakeup(on_wakeup, nullptr);
    }
    void TearDown() override {
        norv_set_queue_wakeup(nullptr, nullptr);
        norv_queue_run();
        test_calls.clear();
    }
    void send(void* x, const char* sel, std::vector<norv_atom> args = {}) {
        ASSERT_EQ(norv_object_send(x, gensym(sel), (long)args.size(), args.data()), 0) << sel;
    }
};

}  // namespace

TEST_F(Queue, DeferredAndUsurpedRunLaterInOrder) {
    test_obj* x = new_test_obj();
    test_obj* y = new_test_obj();
    send(x, "latest", {long_atom(1)});
    send(x, "later", {long_atom(1)});
    send(y, "latest", {long_atom(1)});
    send(x, "later", {long_atom(2)});
    send(x, "latest", {long_atom(2)});    // replaces x's first latest, keeps its place
    send(x, "latest", {long_atom(3), sym_atom("c")});
    EXPECT_TRUE(test_calls.empty()) << "nothing runs before the run loop";
    EXPECT_EQ(norv_queue_pending(), 4);
    EXPECT_EQ(g_wakeups, 1) << "once, when the queue stopped being empty";

    EXPECT_EQ(norv_queue_run(), 4);
    EXPECT_EQ(test_calls, (std::vector<std::string>{"latest 3 c", "later 1", "latest 1", "later 2"}));
    EXPECT_EQ(norv_queue_pending(), 0);

    // Once run, a usurping message is queued anew.
    test_calls.clear();
    send(x, "latest", {long_atom(4)});
    send(x, "latest", {long_atom(5)});
    EXPECT_EQ(norv_queue_run(), 1);
    EXPECT_EQ(test_calls, std::vector<std::string>{"latest 5"});
    freeobject(x);
    freeobject(y);
}

TEST_F(Queue, DestroyedObjectsMessagesAreDropped) {
    test_obj* x = new_test_obj();
    test_obj* y = new_test_obj();
    send(x, "later", {long_atom(1)});
    send(y, "later", {long_atom(2)});
    send(x, "latest", {long_atom(3)});
    freeobject(x);
    EXPECT_EQ(norv_queue_pending(), 1);
    EXPECT_EQ(norv_queue_run(), 1);
    EXPECT_EQ(test_calls, std::vector<std::string>{"later 2"});
    freeobject(y);
}

TEST_F(Queue, ObjectFreedByItsOwnHandlerLosesItsLaterMessages) {
    test_obj* x = new_test_obj();
    test_obj* y = new_test_obj();
    send(x, "selfdestruct");
    send(x, "later", {long_atom(1)});
    send(y, "later", {long_atom(2)});
    norv_queue_run();
    EXPECT_EQ(test_calls, (std::vector<std::string>{"selfdestruct", "later 2"}));
    freeobject(y);
}

// A handler that queues its own message again would hold a run loop forever
// if a pass ran until the queue is empty.
TEST_F(Queue, HandlersThatQueueMoreAreRunButBounded) {
    test_obj* x = new_test_obj();
    send(x, "again");
    long ran = norv_queue_run();
    EXPECT_GT(ran, 1) << "messages queued during the pass run in it";
    EXPECT_LT(ran, 100000);
    EXPECT_EQ(ran, test_again_runs);
    EXPECT_EQ(norv_queue_pending(), 1);
    EXPECT_GE(g_wakeups, 2) << "the host is woken again for the rest";
    freeobject(x);
    EXPECT_EQ(norv_queue_pending(), 0);
}
