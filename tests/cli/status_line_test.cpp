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

TEST(StatusLine, ByteSizesInBinaryUnits) {
    struct Case {
        long long bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1.0 MiB"},  // 1023.999 KiB: the next unit, not "1024.0 KiB"
        {12897485, "12.3 MiB"},
        {5LL << 30, "5.0 GiB"},  // past 4 GiB: no wrap
        {3LL << 40, "3.0 TiB"},
        {9223372036854775807LL, "8.0 EiB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusLine::byte_size(c.bytes), c.text) << c.bytes;
}

TEST(StatusLine, TransferShowsBytesRateAndTimeLeft) {
    constexpr long long MiB = 1 << 20;
    struct Case {
        double fraction;
        norv_cli::ByteCounts bytes;
        long long gained;
        double elapsed;
        const char* text;
    } cases[] = {
        // Under a second: the bytes alone, no rate yet.
        {0.1, {10 * MiB, 100 * MiB}, 10 * MiB, 0.5, "[#.........]  10%  10.0 MiB / 100.0 MiB"},
        {0.25, {25 * MiB, 100 * MiB}, 25 * MiB, 5, "[##........]  25%  25.0 MiB / 100.0 MiB  5.0 MiB/s  15 s left"},
        // A resumed transfer: the rate counts only what arrived since the bar appeared.
        {0.5, {50 * MiB, 100 * MiB}, 10 * MiB, 10, "[#####.....]  50%  50.0 MiB / 100.0 MiB  1.0 MiB/s  50 s left"},
        {0.1, {512 * MiB, 5120 * MiB}, 512 * MiB, 64,
         "[#.........]  10%  512.0 MiB / 5.0 GiB  8.0 MiB/s  9:36 left"},
        // Total not known: bytes and rate only.
        {0, {3 * MiB, 0}, 3 * MiB, 2, "[..........]   0%  3.0 MiB  1.5 MiB/s"},
        // Nothing gained yet, or more than the total (a server's size too small): no time left.
        {0.2, {2048, 10240}, 0, 3, "[##........]  20%  2.0 KiB / 10.0 KiB  0 B/s"},
        {1, {12 * MiB, 10 * MiB}, 12 * MiB, 4, "[##########] 100%  12.0 MiB / 10.0 MiB  3.0 MiB/s"},
        {1, {10 * MiB, 10 * MiB}, 10 * MiB, 4, "[##########] 100%  10.0 MiB / 10.0 MiB  2.5 MiB/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusLine::render_transfer(c.fraction, c.bytes, c.gained, c.elapsed, 10), c.text)
            << c.bytes.done << " " << c.elapsed;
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

TEST(StatusLine, TheLineFitsTheTerminal) {
    constexpr long long MiB = 1 << 20;
    const norv_cli::ByteCounts bytes{12 * MiB, 100 * MiB};
    struct Case {
        int columns, typed;
        bool prompt;
        const char* line;
    } cases[] = {
        // Wide enough: the full bar.
        {120, 0, true, "[###...........................]  12%  12.0 MiB / 100.0 MiB  4.5 MiB/s  20 s left  norv> "},
        // The bar gives up marks first, so that the line ends two columns
        // before the last (one for the next key typed).
        {80, 0, true, "[##.................]  12%  12.0 MiB / 100.0 MiB  4.5 MiB/s  20 s left  norv> "},
        // Then the details, least needed first.
        {80, 12, true, "[##................]  12%  12.0 MiB / 100.0 MiB  4.5 MiB/s  norv> "},
        {60, 0, true, "[#.........]  12%  12.0 MiB / 100.0 MiB  4.5 MiB/s  norv> "},
        {40, 0, true, "[#............]  12%  12.0 MiB  norv> "},
        {40, 14, true, "12%  norv> "},
        {40, 22, true, "12%  norv> "},
        {40, 30, true, "norv> "},  // no room left: the prompt alone
        // Without the prompt, the progress alone, to the last column but one.
        {40, 0, false, "[#####.....]  50%  12.0 MiB / 100.0 MiB"},
    };
    for (const Case& c : cases) {
        double fraction = c.prompt ? 0.12 : 0.5;
        std::string line = StatusLine::render_line(fraction, bytes, 9 * MiB, 2, c.prompt, c.columns, c.typed);
        EXPECT_EQ(line, c.line) << c.columns << " columns, " << c.typed << " typed";
    }
    // Whatever the width and the text typed, the line never reaches the
    // last column.
    for (int columns = 20; columns <= 200; columns++) {
        for (int typed : {0, 1, 7, 25, 80}) {
            std::string line = StatusLine::render_line(0.5, bytes, 9 * MiB, 2, true, columns, typed);
            if (line != "norv> ") {
                EXPECT_LE((int)line.size() + typed, columns - 2) << columns << " " << typed;
            }
        }
    }
    // Without byte counts, the fraction's own text.
    EXPECT_EQ(StatusLine::render_line(0.25, std::nullopt, 0, 3, true, 80),
              "[#######.......................]  25%  3 s, 9 s left  norv> ");
}

}  // namespace
