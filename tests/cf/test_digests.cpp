// Digests: the values of the four algorithms, the rules by which the
// streams of one download add to one digest (a repeat is left out, a start
// at 0 starts afresh, a gap leaves no value, a stale stream is ignored), and
// which digest of its body a response header promises; bytes of a file that
// the digest's thread reads itself, in their place before later data.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf.h"
#include "digests/data_check.h"
#include "http/http_message.h"

namespace {

std::string hex(CFDigestRef d) {
    unsigned char value[64];
    if (!CFDigestGetValue(d, value)) {
        return "<gap>";
    }
    return cf::digest_hex(value, static_cast<size_t>(CFDigestGetSize(CFDigestGetAlgorithm(d))));
}

TEST(Digest, KnownValuesOfEachAlgorithm) {
    struct Case {
        CFDigestAlgorithm algorithm;
        const char* abc;
    } cases[] = {
        {kCFDigestMD5, "900150983cd24fb0d6963f7d28e17f72"},
        {kCFDigestSHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kCFDigestSHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kCFDigestSHA512,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        CFDigestRef d = CFDigestCreate(nullptr, c.algorithm);
        ASSERT_NE(d, nullptr);
        CFDigestUpdate(d, reinterpret_cast<const UInt8*>("ab"), 2);
        EXPECT_NE(hex(d), c.abc);  // the value so far, and the digest goes on
        CFDigestUpdate(d, reinterpret_cast<const UInt8*>("c"), 1);
        EXPECT_EQ(hex(d), c.abc) << c.algorithm;
        EXPECT_EQ(CFDigestGetLength(d), 3);
        CFRelease(d);
    }
    EXPECT_EQ(CFDigestCreate(nullptr, 99), nullptr);
    EXPECT_EQ(CFDigestGetSize(99), 0);
}

TEST(Digest, StreamsOfOneDownloadAddInTheResourcesOrder) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Piece {
        bool new_stream;  // a claim and a start at `at` before the data
        int64_t at;
        const char* data;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::string value;
    } cases[] = {
        {"one stream", {{true, 0, "ab"}, {false, 2, "c"}}, abc},
        {"a resumed stream repeats bytes", {{true, 0, "ab"}, {true, 1, "bc"}}, abc},
        {"a resumed stream goes on", {{true, 0, "a"}, {true, 1, "bc"}}, abc},
        {"a stream that starts over", {{true, 0, "xyz"}, {true, 0, "abc"}}, abc},
        {"a gap", {{true, 0, "a"}, {true, 2, "c"}}, "<gap>"},
    };
    for (const Case& c : cases) {
        CFDigestRef d = CFDigestCreate(nullptr, kCFDigestSHA256);
        uint64_t ticket = 0;
        int64_t at = 0;
        for (const Piece& p : c.pieces) {
            if (p.new_stream) {
                ticket = cf::digest_claim(d);
                cf::digest_start(d, ticket, p.at);
                at = p.at;
            }
            std::string data = p.data;
            cf::digest_add(d, ticket, at, data.data(), data.size());
            at += static_cast<int64_t>(data.size());
        }
        EXPECT_EQ(hex(d), c.value) << c.name;
        CFRelease(d);
    }
}

TEST(Digest, OnlyTheStreamClaimedLastAdds) {
    CFDigestRef d = CFDigestCreate(nullptr, kCFDigestSHA256);
    uint64_t old = cf::digest_claim(d);
    cf::digest_start(d, old, 0);
    uint64_t current = cf::digest_claim(d);
    cf::digest_start(d, current, 0);
    cf::digest_add(d, old, 0, "zzz", 3);  // a stopped stream's last chunk
    cf::digest_add(d, current, 0, "abc", 3);
    EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    CFRelease(d);
}

// A file of the given bytes, open for reading, already unlinked.
int file_of(const std::string& bytes) {
    char name[] = "/tmp/digest-file-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
        unlink(name);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    return fd;
}

TEST(Digest, AFilesBytesComeBeforeLaterDataAndItsFailuresLeaveAGap) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Case {
        const char* name;
        std::string file;
        int64_t offset, length;
        const char* after;  // added once the file's read has started
        std::string value;
        int error;
    } cases[] = {
        {"a whole file, then a stream's data", "ab", 0, 2, "c", abc, 0},
        {"a part of a file", "xxabzz", 2, 2, "c", abc, 0},
        // 600 KiB: several of the hasher's pieces, with data queued behind them.
        {"a file of several pieces", std::string(600 * 1024, 'a'), 0, 600 * 1024, "",
         "", 0},
        {"a file shorter than said", "ab", 0, 3, "c", "<gap>", -1},
    };
    for (const Case& c : cases) {
        int fd = file_of(c.file);
        ASSERT_GE(fd, 0);
        CFDigestRef d = CFDigestCreate(nullptr, kCFDigestSHA256);
        uint64_t ticket = cf::digest_claim(d);
        ASSERT_TRUE(CFDigestUpdateFromFile(d, fd, c.offset, c.length)) << c.name;
        close(fd);  // the digest reads its own copy
        cf::digest_start(d, ticket, c.length);
        cf::digest_add(d, ticket, c.length, c.after, strlen(c.after));
        std::string expected = c.value;
        if (expected.empty()) {  // the same bytes added directly
            CFDigestRef direct = CFDigestCreate(nullptr, kCFDigestSHA256);
            CFDigestUpdate(direct, reinterpret_cast<const UInt8*>(c.file.data()), static_cast<CFIndex>(c.file.size()));
            expected = hex(direct);
            CFRelease(direct);
        }
        EXPECT_EQ(hex(d), expected) << c.name;
        EXPECT_FALSE(CFDigestIsReadingFile(d)) << c.name;
        EXPECT_EQ(CFDigestGetFileError(d), c.error) << c.name;
        EXPECT_EQ(CFDigestGetLength(d), c.length + static_cast<int64_t>(strlen(c.after))) << c.name;
        CFRelease(d);
    }
    CFDigestRef d = CFDigestCreate(nullptr, kCFDigestSHA256);
    EXPECT_FALSE(CFDigestUpdateFromFile(d, -1, 0, 3));  // nothing to read: refused, the digest unchanged
    EXPECT_EQ(CFDigestGetLength(d), 0);
    CFRelease(d);
}

TEST(Digest, AResetDropsAFileStillBeingRead) {
    // A sparse file far larger than the test waits for: a reset (or the
    // digest's end) must not read it to its end.
    char name[] = "/tmp/digest-sparse-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    const int64_t size = int64_t{64} << 30;
    ASSERT_EQ(ftruncate(fd, size), 0);
    CFDigestRef d = CFDigestCreate(nullptr, kCFDigestSHA256);
    ASSERT_TRUE(CFDigestUpdateFromFile(d, fd, 0, size));
    EXPECT_TRUE(CFDigestIsReadingFile(d));
    CFDigestReset(d);
    EXPECT_FALSE(CFDigestIsReadingFile(d));
    CFDigestUpdate(d, reinterpret_cast<const UInt8*>("abc"), 3);
    EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_TRUE(CFDigestUpdateFromFile(d, fd, 0, size));
    CFRelease(d);  // returns without reading the 64 GiB
    close(fd);
}

// The digest a response promises, as "field algorithm hex", or "none".
std::string promised(CFIndex status, std::vector<std::pair<std::string, std::string>> fields) {
    CFHTTPMessageRef r = cf::http_response_create(status);
    for (auto& [name, value] : fields) {
        cf::http_response_add_field(r, name, value);
    }
    cf::ServerDigest d;
    bool found = cf::server_digest_of(r, &d);
    CFRelease(r);
    if (!found) {
        return "none";
    }
    return d.field + " " + d.algorithm + " " +
           cf::digest_hex(reinterpret_cast<const unsigned char*>(d.expected.data()), d.expected.size());
}

TEST(ServerDigest, WhatAResponsePromises) {
    // The digests of "abc", in base64.
    const std::string md5 = "kAFQmDzST7DWlj99KOF/cg==";
    const std::string sha256 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
    const std::string md5_hex = "900150983cd24fb0d6963f7d28e17f72";
    const std::string sha256_hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Case {
        const char* name;
        CFIndex status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string expected;
    } cases[] = {
        {"structured", 200, {{"Repr-Digest", "sha-256=:" + sha256 + ":"}}, "Repr-Digest sha-256 " + sha256_hex},
        {"with parameters and unknown members", 200,
         {{"Content-Digest", "unixsum=:AAA=:, sha-256=:" + sha256 + ":;p=1"}}, "Content-Digest sha-256 " + sha256_hex},
        {"Repr-Digest before Content-MD5", 200, {{"Content-MD5", md5}, {"Repr-Digest", "sha-256=:" + sha256 + ":"}},
         "Repr-Digest sha-256 " + sha256_hex},
        {"an unreadable value is passed over", 200,
         {{"Repr-Digest", "sha-256=:not base64!:"}, {"Content-MD5", md5}}, "Content-MD5  " + md5_hex},
        {"the legacy form, any case", 200, {{"Digest", "MD5=" + md5}}, "Digest md5 " + md5_hex},
        {"a digest of the wrong length", 200, {{"Digest", "SHA-256=" + md5}}, "none"},
        {"structured without colons", 200, {{"Repr-Digest", "sha-256=" + sha256}}, "none"},
        {"a partial body", 206, {{"Repr-Digest", "sha-256=:" + sha256 + ":"}}, "none"},
        {"an error page", 404, {{"Repr-Digest", "sha-256=:" + sha256 + ":"}}, "none"},
        {"an encoded body", 200, {{"Content-Encoding", "gzip"}, {"Content-MD5", md5}}, "none"},
        {"identity is no coding", 200, {{"Content-Encoding", "identity"}, {"Content-MD5", md5}},
         "Content-MD5  " + md5_hex},
        {"no digest", 200, {{"Content-Type", "text/plain"}}, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(promised(c.status, c.fields), c.expected) << c.name;
    }
}

}  // namespace
