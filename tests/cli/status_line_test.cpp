#include "status_line.h"

#include <gtest/gtest.h>

#include <cmath>

using norv_cli::StatusLine;

namespace {

TEST(StatusLine, BarClampsItsFraction) {
    struct Case {
        double fraction;
        const char* bar;
    } cases[] = {
        {0, "[..........]   0%"},
        {0.35, "[###.......]  35%"},
        {0.999, "[#########.]  99%"},  // never 100% before the end
        {1, "[##########] 100%"},
        {7.5, "[##########] 100%"},
        {-1, "[..........]   0%"},
        {NAN, "[..........]   0%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusLine::render_bar(c.fraction, 10), c.bar) << c.fraction;
}

TEST(StatusLine, ProgressShowsTheTimeSoFarAndTheTimeLeft) {
    struct Case {
        double fraction, elapsed;
        const char* text;
    } cases[] = {
        {0.5, 0.4, "[#####.....]  50%"},  // under a second: the bar alone
        {0.25, 3, "[##........]  25%  3 s, 9 s left"},
        {0.5, 90, "[#####.....]  50%  1:30, 1:30 left"},
        {0.1, 400, "[#.........]  10%  6:40, 1:00:00 left"},
        {0, 5, "[..........]   0%  5 s"},  // no rate yet: no time left
        {1, 12, "[##########] 100%  12 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusLine::render_progress(c.fraction, c.elapsed, 10), c.text) << c.fraction << " " << c.elapsed;
}

TEST(StatusLine, DrawsNothingUnlessEnabled) {
    char buf[256] = {};
    FILE* out = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(out, nullptr);
    StatusLine line(out);
    line.set_prompt(true);
    line.set_progress(0.5);
    line.before_output();
    line.after_output();
    std::fflush(out);
    EXPECT_STREQ(buf, "");
    line.enable(true);
    line.set_prompt(true);
    std::fflush(out);
    EXPECT_NE(std::string(buf).find("[###############...............]  50%  norv> "), std::string::npos) << buf;
    std::fclose(out);
}

}  // namespace
