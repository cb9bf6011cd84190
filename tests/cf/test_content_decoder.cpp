// The content decoders on their own: every coding whatever the size of the
// output room (down to one byte), several gzip members or zstd frames in a
// row, deflate with and without zlib's wrapping, and the faults a body can
// have: spoilt bytes, a cut-off stream, data after the end.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "streams/content_decoder.h"

namespace {

// Builds 5000 numbered lines of 42 to 45 bytes, 223,890 bytes in all. That is more than three
// times the largest output room used below (65,536), so every run over this text needs several
// decode calls and has to carry decoder state between them.
std::string sample_text() {
    std::string s;
    for (int i = 0; i < 5000; i++) {
        s += "line " + std::to_string(i) + " of the sample, somewhat repetitive\n";
    }
    return s;
}

// The sign and size of window_bits pick the wrapping: MAX_WBITS gives zlib's header and checksum,
// 16 more gives gzip's, and a negative value gives bare deflate data. The output is sized from
// deflateBound, so a single Z_FINISH call can write the whole stream, and total_out then trims the
// string to what was written.
std::string zlib_code(const std::string& data, int window_bits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// "deflate-raw" is a name of these tests only; its data is sent under the header "deflate". A name
// that matches no branch is coded as zstd.
std::string code(const std::string& coding, const std::string& data) {
    if (coding == "gzip") {
        return zlib_code(data, 16 + MAX_WBITS);
    }
    if (coding == "deflate") {
        return zlib_code(data, MAX_WBITS);
    }
    if (coding == "deflate-raw") {
        return zlib_code(data, -MAX_WBITS);
    }
    if (coding == "br") {
        size_t size = BrotliEncoderMaxCompressedSize(data.size());
        std::string out(size, '\0');
        // size goes in as the room of the output and comes back as the coded length, which the
        // resize below relies on.
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                              reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
        out.resize(size);
        return out;
    }
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

// ok and finished are separate answers: a stream that was cut off gives ok without finished, while
// a decoding fault clears ok and fills why.
struct Outcome {
    bool ok = true;
    std::string data;
    bool finished = false;
    std::string why;
};

// Feeds coded in pieces of `piece` bytes, with `room` bytes of output per
// call, as the reader does: each piece until it is used up and nothing is
// held back.
Outcome run(const std::string& content_encoding, const std::string& coded, size_t piece, size_t room) {
    // The result is used without a null check, so callers must pass a header value for which
    // make() gives a decoder.
    auto decoder = cf::ContentDecoder::make(content_encoding);
    Outcome o;
    std::vector<uint8_t> out(room);
    // substr shortens the last piece to what is left, so piece may exceed the whole input; 1 << 20
    // serves as "everything at once".
    for (size_t at = 0; at < coded.size() && o.ok; at += piece) {
        std::string chunk = coded.substr(at, piece);
        const uint8_t* in = reinterpret_cast<const uint8_t*>(chunk.data());
        size_t left = chunk.size();
        // Used-up input does not end the loop, because a small room can leave decoded bytes inside
        // the decoder: with room 1 a piece of 1000 bytes takes many more calls after left reaches
        // 0. The guard keeps a decoder that never settles from hanging the test.
        for (int guard = 0; guard < 10000000 && (left > 0 || decoder->may_hold_output()); guard++) {
            size_t before = left;
            size_t written = 0;
            if (!decoder->decode(&in, &left, out.data(), room, &written)) {
                o.ok = false;
                o.why = decoder->why();
                break;
            }
            o.data.append(reinterpret_cast<char*>(out.data()), written);
            // may_hold_output() can stay true with nothing to give until more input comes, so a
            // call that neither reads nor writes ends this piece.
            if (written == 0 && left == before) {
                break;
            }
        }
    }
    o.finished = decoder->finished();
    return o;
}

TEST(ContentDecoder, EveryCodingWhateverTheRoom) {
    const std::string text = sample_text();
    struct Case {
        const char* header;
        const char* coding;
    };
    // Header and coding differ where the header's spelling is under test: letter case, surrounding
    // spaces, and one "deflate" header that must take both wrapped and raw data.
    for (Case c : {Case{"gzip", "gzip"}, Case{"X-GZIP", "gzip"}, Case{" deflate ", "deflate"},
                   Case{"deflate", "deflate-raw"}, Case{"br", "br"}, Case{"zstd", "zstd"}}) {
        std::string coded = code(c.coding, text);
        // In turn: all input at once, one byte of output per call, small pieces with ample room,
        // and input byte by byte.
        for (auto [piece, room] : {std::pair<size_t, size_t>{1 << 20, 1 << 16}, {1000, 1}, {7, 4096}, {1, 100}}) {
            Outcome o = run(c.header, coded, piece, room);
            EXPECT_TRUE(o.ok) << c.header << ": " << o.why;
            EXPECT_TRUE(o.finished) << c.header << " piece " << piece << " room " << room;
            EXPECT_EQ(o.data, text) << c.header << " piece " << piece << " room " << room;
        }
    }
}

TEST(ContentDecoder, MembersAndFramesInARow) {
    for (const char* coding : {"gzip", "zstd"}) {
        std::string coded = code(coding, "first part\n") + code(coding, "second part\n");
        // Pieces of 5 bytes split even the second gzip member's 10-byte header, and a room of 3
        // spreads each text over at least four calls.
        Outcome o = run(coding, coded, 5, 3);
        EXPECT_TRUE(o.ok) << coding << ": " << o.why;
        EXPECT_TRUE(o.finished) << coding;
        EXPECT_EQ(o.data, "first part\nsecond part\n") << coding;
    }
}

TEST(ContentDecoder, FaultsAreFoundOut) {
    const std::string text = sample_text();
    for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
        std::string coded = code(coding, text);
        // Cut off: no error, but not finished.
        Outcome cut = run(coding, coded.substr(0, coded.size() / 2), 4096, 4096);
        EXPECT_TRUE(cut.ok) << coding << ": " << cut.why;
        EXPECT_FALSE(cut.finished) << coding;
        // Data after the end.
        Outcome trailing = run(coding, coded + "garbage!", 1 << 20, 1 << 16);
        // Gzip and zstd accept another member or frame here, but these bytes start neither, so
        // they must count as a fault.
        EXPECT_FALSE(trailing.ok) << coding;
        // Spoilt bytes: an error, or at least no finished stream.
        std::string spoilt = coded;
        // The first third stays intact so that decoding gets under way; XOR with a nonzero value
        // changes every byte after it.
        for (size_t i = spoilt.size() / 3; i < spoilt.size(); i++) {
            spoilt[i] = static_cast<char>(spoilt[i] ^ 0x5a);
        }
        Outcome bad = run(coding, spoilt, 4096, 4096);
        EXPECT_TRUE(!bad.ok || !bad.finished) << coding;
        // Reads as an implication: a run that failed must give a reason.
        EXPECT_TRUE(bad.ok || !bad.why.empty()) << coding;
    }
}

TEST(ContentDecoder, OnlyOneKnownCodingGetsADecoder) {
    // A list is refused even when each coding in it is known by itself.
    for (const char* value : {"", "identity", "compress", "gzip, br", "x-unknown"}) {
        EXPECT_EQ(cf::ContentDecoder::make(value), nullptr) << value;
    }
    EXPECT_EQ(cf::ContentDecoder::make("BR")->name(), "br");
}

}  // namespace
