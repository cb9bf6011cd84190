// The ring between curl and a stream's consumer: it starts small, grows only
// when bytes do not fit, never past its bound, and keeps the bytes in order
// across growth and wrap-around.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "byte_ring.h"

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

}  // namespace
