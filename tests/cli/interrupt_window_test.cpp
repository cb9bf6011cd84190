#include "signals.h"

#include <gtest/gtest.h>

using norv_cli::InterruptWindow;

namespace {

double g_now = 100;
double test_clock() {
    return g_now;
}

// Each Ctrl-C at a time: the first aborts, one within a second of the one
// before quits, one after more than a second aborts again.
TEST(InterruptWindow, ASecondCtrlCWithinASecondQuits) {
    struct Case {
        double at;
        bool quits;
    } cases[] = {
        {100.0, false},  // the first: abort
        {101.2, false},  // more than a second later: abort again
        {102.0, true},   // 0.8 s after that one: quit
        {103.5, false},
        {104.499, true},  // just inside the window
        {106.0, false},
        {107.0, false},   // exactly a second: outside it
    };
    InterruptWindow window(test_clock);
    for (const Case& c : cases) {
        g_now = c.at;
        EXPECT_EQ(window.quits(), c.quits) << "at " << c.at;
    }
}

}  // namespace
