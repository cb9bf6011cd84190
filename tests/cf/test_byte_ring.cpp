// The ring between curl and a stream's consumer: it starts small, grows only
// when bytes do not fit, never past its bound, and keeps the bytes in order
// across growth and wrap-around.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streams/byte_ring.h"

namespace {

std::string pop_all(cf::ByteRing& ring) {
    std::string out(ring.size(), '\0');
    ring.pop(out.data(), out.size());
    return out;
}

TEST(ByteRing, GrowsOnlyWhileItsReaderFallsBehind) {
    cf::ByteRing ring(8, 128);
    std::string in;
    // A reader that keeps up: eight bytes in, eight out, many times over.
    for (int i = 0; i < 20; i++) {
        std::string chunk(8, static_cast<char>('a' + i));
        ASSERT_TRUE(ring.push(chunk.data(), chunk.size()));
        EXPECT_EQ(pop_all(ring), chunk);
    }
    EXPECT_EQ(ring.capacity(), 8u);

    // A reader that falls behind, with the head off the start so the
    // growth has to re-lay wrapped bytes.
    ASSERT_TRUE(ring.push("0123456", 7));
    char two[2];
    ASSERT_EQ(ring.pop(two, 2), 2u);
    for (const char* piece : {"789", "abcdefgh", "ijklmnopqrstuvwxyz"}) {
        ASSERT_TRUE(ring.push(piece, strlen(piece)));
    }
    EXPECT_EQ(ring.capacity(), 64u);  // 8, 16, then doubled to hold 34
    EXPECT_EQ(pop_all(ring), "23456789abcdefghijklmnopqrstuvwxyz");
}

// One of very many rings at once holds memory only while bytes wait in it;
// the bytes stay in order across its drains, wrap-around and growth.
TEST(ByteRing, AStartedSmallRingHoldsStorageOnlyWhileBytesWait) {
    cf::ByteRing ring(1024, 128);
    ring.start_small(8);
    EXPECT_FALSE(ring.holds_storage());
    ASSERT_TRUE(ring.push("012345", 6));
    EXPECT_TRUE(ring.holds_storage());
    char three[3];
    ASSERT_EQ(ring.pop(three, 3), 3u);
    EXPECT_TRUE(ring.holds_storage());
    ASSERT_TRUE(ring.push("6789", 4));  // wraps around
    EXPECT_EQ(pop_all(ring), "3456789");
    EXPECT_FALSE(ring.holds_storage());

    ASSERT_TRUE(ring.push("abcdef", 6));
    ASSERT_TRUE(ring.push("ghijklmnop", 10));  // grows past the first block
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_EQ(pop_all(ring), "abcdefghijklmnop");
    EXPECT_FALSE(ring.holds_storage());
    ASSERT_TRUE(ring.push("q", 1));
    EXPECT_EQ(pop_all(ring), "q");

    // A ring left at its first block keeps its storage between reads.
    cf::ByteRing kept(8, 128);
    ASSERT_TRUE(kept.push("x", 1));
    EXPECT_EQ(pop_all(kept), "x");
    EXPECT_TRUE(kept.holds_storage());
}

TEST(ByteRing, RefusesWhatPassesItsBoundWhole) {
    struct Case {
        size_t first, bound, held, pushed;
        bool fits;
    };
    for (const Case& c : {Case{16, 64, 0, 64, true}, Case{16, 64, 0, 65, false}, Case{16, 64, 40, 24, true},
                          Case{16, 64, 40, 25, false}, Case{64, 16, 0, 17, false}}) {
        cf::ByteRing ring(c.first, c.bound);
        std::string held(c.held, 'h'), pushed(c.pushed, 'p');
        ASSERT_TRUE(ring.push(held.data(), held.size()));
        EXPECT_EQ(ring.push(pushed.data(), pushed.size()), c.fits) << c.held << " + " << c.pushed;
        EXPECT_LE(ring.capacity(), c.bound);
        EXPECT_EQ(pop_all(ring), c.fits ? held + pushed : held);
    }
}

TEST(ByteRing, RingsThatShareABudgetGrowOnlyWhileItLasts) {
    cf::RingBudget budget(64);
    {
        cf::ByteRing a(16, 128, &budget), b(16, 128, &budget);
        std::string full(16, 'a'), more(8, 'm');
        ASSERT_TRUE(a.push(full.data(), full.size()));
        ASSERT_TRUE(a.push(more.data(), more.size()));  // 16 -> 32: 16 of the budget
        EXPECT_EQ(budget.used(), 16u);
        ASSERT_TRUE(b.push(full.data(), full.size()));
        std::string big(40, 'b');
        ASSERT_TRUE(b.push(big.data(), big.size()));  // 16 -> 64: 48 more, the budget is spent
        EXPECT_EQ(budget.used(), 64u);
        // a cannot grow now, though its bound allows it: the bytes wait.
        std::string next(16, 'n');
        EXPECT_EQ(a.free(), 8u);
        EXPECT_FALSE(a.push(next.data(), next.size()));
        EXPECT_EQ(pop_all(a), full + more);
        // An empty ring takes what fits its bound, budget or not.
        std::string whole(100, 'w');
        ASSERT_TRUE(a.push(whole.data(), whole.size()));
        EXPECT_EQ(pop_all(a), whole);
        EXPECT_EQ(pop_all(b), full + big);
    }
    // Freed rings give their growth back.
    EXPECT_EQ(budget.used(), 0u);
}

// free() promises only the room that growth by doubling can reach within
// what is left of the budget: a push of that much is taken, one byte more is
// not (a promise grow() could not keep made every read ask for a resume
// that was refused again).
TEST(ByteRing, FreeRoomIsRoomAPushGets) {
    for (size_t left : {0, 8, 16, 24, 47, 48, 112, 1000}) {
        SCOPED_TRACE(left);
        cf::RingBudget budget(left);
        cf::ByteRing ring(16, 128, &budget);
        std::string held(10, 'h');
        ASSERT_TRUE(ring.push(held.data(), held.size()));
        size_t room = ring.free();
        std::string more(room + 1, 'm');
        EXPECT_FALSE(ring.push(more.data(), room + 1)) << "room " << room;
        EXPECT_TRUE(ring.push(more.data(), room)) << "room " << room;
        EXPECT_EQ(ring.free(), 0u);
    }
}

}  // namespace
