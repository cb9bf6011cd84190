// FTP write streams against the loopback FTP server: uploads confirmed by
// the server (End only once the file is stored), refusals reported as errors
// with the server's reply code, the bounded write buffer, and the timeouts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include <gtest/gtest.h>

#include "cf.h"
#include "runloop/clock.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

// What a writer saw of an upload stream.
struct Upload {
    std::string data;
    size_t offset = 0;
    size_t chunk = 32768;
    bool write_in_callback = true;
    std::vector<CFStreamEventType> events;
    CFStreamError error{0, 0};
    bool done = false;
    bool in_callback = false;
    bool reentered = false;
    double last_room_at = 0;  // when CanAcceptBytes last came (the framework's clock)
    double done_at = 0;       // when End or Error came (the framework's clock)
    // Runs at End (before the stream is torn down), if set.
    std::function<void()> at_end;

    bool ended() const { return !events.empty() && events.back() == kCFStreamEventEndEncountered; }

    // Writes what the stream takes of the next chunk; declares the end once
    // everything was taken.
    void write_some(CFWriteStreamRef s) {
        if (offset < data.size()) {
            size_t n = std::min(chunk, data.size() - offset);
            CFIndex w = CFWriteStreamWrite(s, reinterpret_cast<const UInt8*>(data.data() + offset), n);
            if (w > 0) {
                offset += w;
            }
        }
        if (offset == data.size()) {
            EXPECT_TRUE(CFWriteStreamSetProperty(s, kCFStreamPropertyEndOfData, kCFBooleanTrue));
        }
    }
};

void upload_event(CFWriteStreamRef s, CFStreamEventType type, void* info) {
    auto* u = static_cast<Upload*>(info);
    if (u->in_callback) {
        u->reentered = true;
    }
    u->in_callback = true;
    u->events.push_back(type);
    if (type == kCFStreamEventCanAcceptBytes) {
        u->last_room_at = cf::monotonic_now();
    }
    if (type == kCFStreamEventCanAcceptBytes && u->write_in_callback) {
        u->write_some(s);
    }
    if (type == kCFStreamEventEndEncountered || type == kCFStreamEventErrorOccurred) {
        u->done = true;
        u->done_at = cf::monotonic_now();
        u->error = CFWriteStreamGetError(s);
        if (u->at_end) {
            u->at_end();
        }
    }
    u->in_callback = false;
}

CFWriteStreamRef ftp_write_stream(const std::string& url, const Login& login) {
    CFURLRef u = make_url(url);
    CFWriteStreamRef s = CFWriteStreamCreateWithFTPURL(nullptr, u);
    CFRelease(u);
    set_ftp_login(s, login, CFWriteStreamSetProperty);
    return s;
}

void attach(CFWriteStreamRef s, Upload* u) {
    CFStreamClientContext ctx{0, u, nullptr, nullptr, nullptr};
    CFWriteStreamSetClient(s, 31, upload_event, &ctx);
    CFWriteStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
}

void terminate(CFWriteStreamRef s) {
    CFWriteStreamSetClient(s, 0, nullptr, nullptr);
    CFWriteStreamUnscheduleFromRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    CFWriteStreamClose(s);
    CFRelease(s);
}

// Uploads u.data to url in u.chunk steps and tears the stream down.
void run_upload(const std::string& url, const Login& login, Upload& u, double seconds = 20) {
    CFWriteStreamRef s = ftp_write_stream(url, login);
    ASSERT_NE(s, nullptr);
    attach(s, &u);
    ASSERT_TRUE(CFWriteStreamOpen(s));
    run_until([&] { return u.done; }, seconds);
    terminate(s);
}

// A port that accepts connections (the kernel completes them) but never
// says anything.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_;
};

class FtpUploads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        mkdir((root_->path() + "/up").c_str(), 0755);
        server_ = new TestServer;
        ASSERT_TRUE(server_->start("ftp", {"--root", root_->path(), "--readonly-dir", "ro"}));
        user_ = {server_->json("user"), server_->json("password"), true};
    }
    static void TearDownTestSuite() {
        delete server_;
        delete root_;
    }
    static std::string url(const TestServer& s, const std::string& path) {
        return "ftp://127.0.0.1:" + std::to_string(s.port()) + path;
    }

    static TempDir* root_;
    static TestServer* server_;
    static Login user_;
};
TempDir* FtpUploads::root_;
TestServer* FtpUploads::server_;
Login FtpUploads::user_;

TEST_F(FtpUploads, EveryFixtureIsStoredBeforeEndInBothModes) {
    Login active = user_;
    active.passive = false;
    for (const Login& login : {user_, active}) {
        for (const auto& f : fixtures()) {
            SCOPED_TRACE(std::string(login.passive ? "passive: " : "active: ") + f.label);
            std::string path = root_->path() + "/up/" + f.name;
            unlink(path.c_str());
            Upload u;
            u.data = f.bytes;
            std::string stored_at_end;
            u.at_end = [&] { stored_at_end = read_file(path); };
            run_upload(url(*server_, "/up/" + escape(f.name)), login, u);
            ASSERT_TRUE(u.done);
            EXPECT_TRUE(u.ended()) << u.error.domain << " " << u.error.error;
            EXPECT_EQ(u.events.front(), kCFStreamEventOpenCompleted);
            EXPECT_FALSE(u.reentered);
            EXPECT_TRUE(stored_at_end == f.bytes) << "stored " << stored_at_end.size() << " of " << f.bytes.size()
                                                  << " bytes when End came";
        }
    }
}

TEST_F(FtpUploads, RefusalsAreErrorsWithTheServersReply) {
    TestServer full, bad_name, cut_off;
    ASSERT_TRUE(full.start("ftp", {"--root", root_->path(), "--fail-stor-end", "552"}));
    ASSERT_TRUE(bad_name.start("ftp", {"--root", root_->path(), "--fail-stor-end", "553"}));
    ASSERT_TRUE(cut_off.start("ftp", {"--root", root_->path(), "--max-upload-bytes", "100000"}));
    struct Case {
        const char* label;
        std::string url;
        Login login;
        size_t size;
        SInt32 code;
        // When the server drops the data connection mid-upload, curl may
        // fail on sending before it reads the 552: then the connection loss.
        bool or_lost = false;
    } cases[] = {
        {"read-only folder", url(*server_, "/ro/x.bin"), user_, 1000, 550},
        {"missing folder", url(*server_, "/no-such-dir/x.bin"), user_, 1000, 550},
        {"anonymous may not store", url(*server_, "/up/anon.bin"), Login{}, 1000, 550},
        {"wrong password", url(*server_, "/up/x.bin"), {user_.user, "wrong", true}, 1000, 530},
        {"552 once all data is in", url(full, "/up/full.bin"), user_, 200000, 552},
        {"553 once all data is in", url(bad_name, "/up/name.bin"), user_, 1000, 553},
        {"552 in the middle", url(cut_off, "/up/cut.bin"), user_, 1 << 20, 552, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Upload u;
        u.data = binary_bytes(c.size);
        run_upload(c.url, c.login, u);
        ASSERT_TRUE(u.done);
        EXPECT_EQ(u.events.back(), kCFStreamEventErrorOccurred);
        if (c.or_lost && u.error.domain == kCFStreamErrorDomainNetwork) {
            EXPECT_EQ(u.error.error, -1005);
            continue;
        }
        EXPECT_EQ(u.error.domain, kCFStreamErrorDomainFTP);
        EXPECT_EQ(u.error.error, c.code);
    }
}

TEST_F(FtpUploads, WriteTakesWhatFitsAndCanAcceptBytesFollows) {
    std::string data = binary_bytes(3 << 20, 9);
    CFWriteStreamRef s = ftp_write_stream(url(*server_, "/up/three.bin"), user_);
    Upload u;
    u.data = data;
    u.chunk = 2 << 20;  // more than the stream holds
    attach(s, &u);
    ASSERT_TRUE(CFWriteStreamOpen(s));
    EXPECT_TRUE(u.events.empty()) << "an event inside Open";
    CFIndex w = CFWriteStreamWrite(s, reinterpret_cast<const UInt8*>(data.data()), 2 << 20);
    EXPECT_GT(w, 0);
    EXPECT_LE(w, 1 << 20) << "the write buffer is bounded";
    u.offset = w;
    CFIndex again = CFWriteStreamWrite(s, reinterpret_cast<const UInt8*>(data.data() + w), 2 << 20);
    EXPECT_EQ(again, 0) << "a full buffer takes nothing";
    ASSERT_TRUE(run_until([&] { return u.done; }, 20));
    terminate(s);
    EXPECT_TRUE(u.ended());
    EXPECT_TRUE(read_file(root_->path() + "/up/three.bin") == data);
}

TEST_F(FtpUploads, AWriterThatPausesIsNotAStall) {
    ScopedEnv stall("CF_STALL_TIMEOUT", "1");
    std::string data = binary_bytes(3 * 10000, 4);
    CFWriteStreamRef s = ftp_write_stream(url(*server_, "/up/slow.bin"), user_);
    Upload u;
    u.write_in_callback = false;
    u.data = data;
    u.chunk = 10000;
    attach(s, &u);
    ASSERT_TRUE(CFWriteStreamOpen(s));
    // Three chunks 1.5 s apart, written from outside the callback.
    for (int i = 0; i < 3; i++) {
        run_until([&] { return u.done; }, 1.5);
        ASSERT_FALSE(u.done) << "ended after chunk " << i << " with " << u.error.error;
        u.write_some(s);
    }
    ASSERT_TRUE(run_until([&] { return u.done; }, 10));
    terminate(s);
    EXPECT_TRUE(u.ended()) << u.error.error;
    EXPECT_TRUE(read_file(root_->path() + "/up/slow.bin") == data);
}

TEST_F(FtpUploads, CloseBeforeTheEndCancelsWithoutEvents) {
    CFWriteStreamRef s = ftp_write_stream(url(*server_, "/up/cancelled.bin"), user_);
    Upload u;
    u.data = binary_bytes(100000);
    u.write_in_callback = false;
    attach(s, &u);
    ASSERT_TRUE(CFWriteStreamOpen(s));
    run_until([&] { return !u.events.empty(); }, 5);
    u.write_some(s);
    run_until([] { return false; }, 0.3);
    size_t seen = u.events.size();
    CFWriteStreamClose(s);
    EXPECT_EQ(CFWriteStreamGetStatus(s), kCFStreamStatusClosed);
    run_until([] { return false; }, 0.3);
    EXPECT_EQ(u.events.size(), seen);
    EXPECT_FALSE(u.done);
    terminate(s);
}

// No byte taken for the stall time, fractions included: the error comes
// within 0.3 s of that deadline after the last room the stream announced
// (curl's last take, give or take the moment the socket buffers fill). Once
// the stream has announced no room for 0.2 s, the test jumps the framework's
// clock to 0.1 s before the deadline instead of waiting for it; the times
// are on that clock.
TEST(FtpTimeouts, AnUploadThatStopsMovingEndsByItsDeadline) {
    for (const char* seconds : {"1", "2", "1.5"}) {
        SCOPED_TRACE(seconds);
        ScopedEnv stall("CF_STALL_TIMEOUT", seconds);
        // The server takes the STOR and never reads its data connection.
        TestServer server("ftp", {"--stor-never-reads"});
        ASSERT_TRUE(server.ok()) << server.error();
        Upload up;
        up.data = binary_bytes(64 << 20);  // far more than the socket buffers hold
        up.chunk = 1 << 20;
        CFWriteStreamRef s = ftp_write_stream(server.url("/never.bin", "127.0.0.1"), {server.user(), server.password(), true});
        ASSERT_NE(s, nullptr);
        attach(s, &up);
        ASSERT_TRUE(CFWriteStreamOpen(s));
        auto quiet = [&] { return cf::monotonic_now() - up.last_room_at; };
        run_until([&] { return up.done || (up.last_room_at > 0 && quiet() > 0.2); }, 10);
        ASSERT_FALSE(up.done) << up.error.error;
        double jumped_at = now();
        cf::clock_jump(atof(seconds) - 0.1 - quiet());
        run_until([&] { return up.done; }, 5);
        terminate(s);
        ASSERT_TRUE(up.done);
        EXPECT_EQ(up.error.domain, kCFStreamErrorDomainNetwork);
        EXPECT_EQ(up.error.error, -1001);
        EXPECT_LT(up.offset, up.data.size());
        double after_last = up.done_at - up.last_room_at;
        EXPECT_GE(after_last, atof(seconds) - 0.02);
        EXPECT_LE(after_last, atof(seconds) + 0.3);
        EXPECT_LT(now() - jumped_at, 1.0) << "the jump did not shorten the wait";
    }
}

TEST(FtpTimeouts, ASilentServerEndsInATimeout) {
    ScopedEnv stall("CF_STALL_TIMEOUT", "1");
    ScopedEnv connect("CF_CONNECT_TIMEOUT", "1");
    SilentListener silent;
    std::string u = "ftp://127.0.0.1:" + std::to_string(silent.port()) + "/x.bin";
    double t0 = now();
    Upload up;
    up.data = "abc";
    run_upload(u, {}, up, 10);
    EXPECT_EQ(up.error.domain, kCFStreamErrorDomainNetwork);
    EXPECT_EQ(up.error.error, -1001);
    CFURLRef url = make_url(u);
    Recording r = read_all(CFReadStreamCreateWithFTPURL(nullptr, url), 10);
    CFRelease(url);
    EXPECT_EQ(r.error.domain, kCFStreamErrorDomainNetwork);
    EXPECT_EQ(r.error.error, -1001);
    EXPECT_LT(now() - t0, 8);
}

}  // namespace
