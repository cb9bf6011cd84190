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
