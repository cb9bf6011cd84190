// File read streams: every fixture read to its end and compared, and the
// files Open refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cf.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

CFReadStreamRef file_stream(const std::string& path) {
    CFURLRef u = make_url("file://" + escape(path));
    CFReadStreamRef s = CFReadStreamCreateWithFile(nullptr, u);
    CFRelease(u);
    return s;
}

TEST(FileStreams, ReadEveryFixtureByteForByte) {
    TempDir dir;
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.label);
        CFReadStreamRef s = file_stream(dir.write(f.name, f.bytes));
        ASSERT_NE(s, nullptr);
        Recording r = read_all(s, 10);
        r.expect_well_ordered();
        EXPECT_TRUE(r.ended());
        EXPECT_TRUE(r.data == f.bytes) << "got " << r.data.size() << " of " << f.bytes.size();
        if (f.bytes.empty()) {
            EXPECT_EQ(r.events.size(), 2u) << "an empty file ends without data";
        }
    }
}

TEST(FileStreams, OpenRefusesWhatCannotBeRead) {
    TempDir dir;
    std::string secret = dir.write("secret.txt", "x");
    chmod(secret.c_str(), 0);
    // A pipe nobody writes to would block an open or a read for ever.
    std::string pipe = dir.path() + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* label;
        std::string path;
        CFStreamErrorDomain domain;
        SInt32 code;
    } cases[] = {
        {"missing", dir.path() + "/missing.txt", kCFStreamErrorDomainNetwork, -1100},
        {"a folder", dir.path(), kCFStreamErrorDomainNetwork, -1100},
        {"no permission", secret, kCFStreamErrorDomainNetwork, -1102},
        {"a pipe", pipe, kCFStreamErrorDomainNetwork, -1101},
        {"a device", "/dev/zero", kCFStreamErrorDomainNetwork, -1101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.code == -1102 && geteuid() == 0) {
            continue;  // root reads it anyway
        }
        CFReadStreamRef s = file_stream(c.path);
        ASSERT_NE(s, nullptr) << "a stream is made; Open is where it fails";
        Recording r;
        attach(s, &r);
        EXPECT_FALSE(CFReadStreamOpen(s));
        EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusError);
        CFStreamError e = CFReadStreamGetError(s);
        EXPECT_EQ(e.domain, c.domain);
        EXPECT_EQ(e.error, c.code);
        run_until([] { return false; }, 0.1);
        EXPECT_TRUE(r.events.empty()) << "a failed Open posts nothing";
        terminate(s);
    }
    for (const char* url : {"http://127.0.0.1/x", "ftp://127.0.0.1/x"}) {
        CFURLRef u = make_url(url);
        EXPECT_EQ(CFReadStreamCreateWithFile(nullptr, u), nullptr) << url;
        CFRelease(u);
    }
}

}  // namespace
