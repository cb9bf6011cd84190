// HTTP(S) read streams against loopback servers: nginx for real files, TLS
// and reuse; the project's fault server for what nginx does not do on
// request (cut bodies, stalls, bad headers, redirects elsewhere).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cf.h"
#include "streams/curl_read_stream.h"
#include "http/http_message.h"
#include "runloop/clock.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

// The fault server's bodies: byte i is i % 251.
std::string pattern(size_t n) {
    // The period of 251 shares no factor with power-of-two buffer sizes, so a lost or repeated
    // block shows up as a mismatch and not just as a wrong length. For example, byte 250 is 250
    // and byte 251 is 0 again, while byte 32768 is 138, so dropping the first 32768 bytes would
    // make the body start at 138.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>(i % 251);
    }
    return s;
}

// Finds the line that starts with VmRSS: and lets atol skip the blanks after the six-character
// label and stop at the unit. Without such a line the result is 0. Callers take the difference of
// two readings, because the absolute value includes whatever earlier tests left resident.
long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return atol(line.c_str() + 6);
        }
    }
    return 0;
}

// Adds user and system time of the whole process, so the work of background threads counts as well
// as that of the thread that calls. One reading means little by itself; the tests subtract a
// reading taken before the wait they measure.
double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Fixture whose document folder and two servers are started once and shared by its tests, which
// saves a server start per test but also means that server state, such as the request log and kept
// connections, carries over from one test to the next. The URL helpers ask the servers for their
// ports, so they work only after SetUpTestSuite.
class HttpStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        write_fixtures(*root_);
        // Large enough that a consumer that stops reading would show in RSS.
        root_->write("large.bin", binary_bytes(48 << 20, 3));
        http_ = new TestServer;
        fault_ = new TestServer;
        ASSERT_TRUE(http_->start("http", {"--root", root_->path()}));
        ASSERT_TRUE(fault_->start("fault"));
    }
    // The servers go before the folder, so that the files are not removed under a server that is
    // still running.
    static void TearDownTestSuite() {
        delete http_;
        delete fault_;
        delete root_;
    }
    static std::string http(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(http_->port()) + path;
    }
    static std::string fault(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(fault_->port()) + path;
    }

    static TempDir* root_;
    static TestServer* http_;
    static TestServer* fault_;
};
TempDir* HttpStreams::root_;
TestServer* HttpStreams::http_;
TestServer* HttpStreams::fault_;

TEST_F(HttpStreams, ReadEveryFixtureByteForByte) {
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.label);
        CFReadStreamRef s = http_stream(http("/" + escape(f.name)));
        CFIndex status = 0;
        std::string length;
        Recording r;
        r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
            // An empty fixture never announces bytes, so End is the one chance to look at its
            // response. For the others the header is read at the first bytes, when status is still
            // 0, and once more at End, which shows that it is still available then.
            if (type == kCFStreamEventEndEncountered || (type == kCFStreamEventHasBytesAvailable && status == 0)) {
                status = response_status(st);
                auto resp = (CFHTTPMessageRef)CFReadStreamCopyProperty(st, kCFStreamPropertyHTTPResponseHeader);
                ASSERT_NE(resp, nullptr);
                CFStringRef v = CFHTTPMessageCopyHeaderFieldValue(resp, CFSTR("content-LENGTH"));
                if (v != nullptr) {
                    // The pointer refers to storage that belongs to the CFString, so the text has
                    // to be copied into length before the release below.
                    length = CFStringGetCStringPtr(v, kCFStringEncodingUTF8);
                    CFRelease(v);
                }
                CFRelease(resp);
            }
        };
        ASSERT_TRUE(read_into(s, r, 20));
        r.expect_well_ordered();
        EXPECT_TRUE(r.ended()) << r.error.domain << " " << r.error.error;
        EXPECT_EQ(status, 200);
        EXPECT_EQ(length, std::to_string(f.bytes.size()));
        // Compares inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
        // binary bodies, as EXPECT_EQ would.
        EXPECT_TRUE(r.data == f.bytes) << "got " << r.data.size() << " bytes of " << f.bytes.size();
    }
}

TEST_F(HttpStreams, StatusCodesAndBodyFramingsAreData) {
    struct Case {
        std::string url;
        CFIndex status;
        std::string body;
    } cases[] = {
        {fault("/status/404"), 404, "status 404\n"},
        {fault("/status/500"), 500, "status 500\n"},
        {fault("/status/204"), 204, ""},  // no body: the header is there before End
        {fault("/status/401"), 401, "status 401\n"},
        {fault("/nolen/5000"), 200, pattern(5000)},             // ends when the server closes
        {fault("/chunked?len=100000&chunk=3000"), 200, pattern(100000)},
        {fault("/malformed-header?kind=fold"), 200, "hello"},  // a folded line is one field
        // Repeated Content-Length values that agree frame the body alike.
        {fault("/malformed-header?kind=samelengths"), 200, "hello"},
        {fault("/malformed-header?kind=lengthlist-same"), 200, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CFReadStreamRef s = http_stream(c.url);
        // -1 stands for not looked at yet. The hook takes the status at the first event after
        // OpenCompleted and leaves it alone afterwards; for the 204 row, which has no body, that
        // first event is End.
        CFIndex seen = -1;
        Recording r;
        r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
            if (seen < 0 && type != kCFStreamEventOpenCompleted) {
                seen = response_status(st);
            }
        };
        ASSERT_TRUE(read_into(s, r, 10));
        r.expect_well_ordered();
        EXPECT_TRUE(r.ended());
        EXPECT_EQ(seen, c.status);
        EXPECT_EQ(r.data, c.body);
    }
}

TEST_F(HttpStreams, ErrorsAreMappedToTheDocumentedCodes) {
    // Matters for the stall row: its server stays quiet for far longer than the 15 s that read_all
    // is given, so without a short stall timeout that row would never see its -1001.
    ScopedEnv stall("CF_STALL_TIMEOUT", "1");
    struct Case {
        const char* label;
        std::string url;
        SInt32 code;
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", -1004},
        {"unknown host", "http://no-such-host.invalid/", -1003},
        {"closed mid-body", fault("/close-mid-body?len=100000&at=30000"), -1005},
        {"reset mid-body", fault("/close-mid-body?len=100000&at=30000&reset=1"), -1005},
        {"short of Content-Length", fault("/length-longer?len=1000&sent=500"), -1005},
        {"chunked body cut", fault("/chunked-cut?len=100000&at=50000"), -1005},
        {"closed before the status", fault("/close-before-status"), -1005},
        {"closed in the headers", fault("/close-in-headers"), -1005},
        {"stall", fault("/stall?len=100000&after=0&hold=30"), -1001},
        {"oversized header", fault("/huge-header?size=300000"), -1011},
        {"oversized header block", fault("/huge-header?size=20000&count=20"), -1011},
        {"not HTTP", fault("/malformed-header?kind=garbage"), -1011},
        {"bad status line", fault("/malformed-header?kind=badstatus"), -1011},
        {"header without colon", fault("/malformed-header?kind=nocolon"), -1011},
        {"NUL in a header", fault("/malformed-header?kind=nul"), -1011},
        // The end of the body is in doubt: a length past 2^63-1 (which curl
        // would read as none), lengths that differ (curl would take the last).
        {"Content-Length past 2^63-1", fault("/malformed-header?kind=hugelength"), -1011},
        {"two different lengths, the last fits", fault("/malformed-header?kind=twolengths-lastfits"), -1011},
        {"two different lengths, the first fits", fault("/malformed-header?kind=twolengths"), -1011},
        {"a list of different lengths", fault("/malformed-header?kind=lengthlist-differ"), -1011},
        {"redirect loop", fault("/redirect-loop"), -1007},
        {"redirect to ftp", fault("/redirect-ftp"), -1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        double t0 = now();
        Recording r = read_all(http_stream(c.url), 15);
        r.expect_well_ordered();
        // Has to be fatal, since back() on an empty event list in the next check would be
        // undefined.
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.events.back(), kCFStreamEventErrorOccurred);
        EXPECT_EQ(r.error.domain, kCFStreamErrorDomainNetwork);
        EXPECT_EQ(r.error.error, c.code);
        EXPECT_LT(now() - t0, 10);
    }
}

TEST_F(HttpStreams, AStalledTransferCostsNoCpuAndTimesOut) {
    ScopedEnv stall("CF_STALL_TIMEOUT", "2");
    // The server promises 100000 bytes, sends 1000 and goes quiet, so the transfer can end neither
    // by completion nor by a closed connection while the 2 s timeout runs.
    CFReadStreamRef s = http_stream(fault("/stall?len=100000&after=1000&hold=30"));
    double cpu0 = cpu_seconds(), t0 = now();
    Recording r = read_all(s, 20);
    double took = now() - t0;
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error.error, -1001);
    EXPECT_EQ(r.data, pattern(1000));
    EXPECT_GE(took, 2.0);
    // The allowance is a fixed 0.05 s plus one percent of the waiting time. A wait of 2 s may
    // therefore cost 0.07 s of processor time, which a loop that polls without sleeping would
    // exceed many times over.
    EXPECT_LT(cpu_seconds() - cpu0, 0.05 + took * 0.01) << "the wait for data used the CPU";
}

// The stall timeout means no byte for that long, fractions included: the
// error comes within 0.3 s of that deadline after the last byte, also on a
// connection kept from an earlier transfer (curl reports no connect time
// for it). Once the last byte is in, the test jumps the framework's clock to
// 0.1 s before the deadline instead of waiting for it; the times are on that
// clock.
TEST_F(HttpStreams, AStallEndsByItsDeadlineAfterTheLastByte) {
    // The timeout is kept as text because the same value goes into the environment variable and,
    // through atof, into the expected deadline.
    struct Case {
        const char* seconds;
        bool reused;
    };
    for (const Case& c : {Case{"1", false}, Case{"2", false}, Case{"1.5", true}}) {
        const char* seconds = c.seconds;
        SCOPED_TRACE(seconds);
        ScopedEnv stall("CF_STALL_TIMEOUT", seconds);
        if (c.reused) {
            // Leaves an idle connection to the same server behind for the stalled request to pick
            // up. The first transfer has to end normally, or there would be no connection worth
            // keeping and the reused case would test a fresh one.
            Recording first = read_all(http_stream(fault("/len/1000")), 10);
            ASSERT_TRUE(first.ended());
        }
        Recording r;
        double last_data = 0, failed = 0, jumped_at = 0;
        // Any event other than bytes stamps failed, so OpenCompleted sets it first and the final
        // Error overwrites it. Only the last stamp is used below, after r.done has shown that the
        // stream finished.
        r.after = [&](CFReadStreamRef, CFStreamEventType type) {
            if (type != kCFStreamEventHasBytesAvailable) {
                failed = cf::monotonic_now();
                return;
            }
            last_data = cf::monotonic_now();
            // The 1000 bytes may arrive in several events, so the jump waits for the total.
            // last_data is stamped before the jump, which makes the skipped time part of the
            // measured gap. With 1.5 the clock moves 1.4 s, about 0.1 s is left to wait in real
            // time, and the gap must come out between 1.48 and 1.8 s.
            if (r.data.size() == 1000) {  // all the server sends before it goes quiet
                jumped_at = now();
                cf::clock_jump(atof(seconds) - 0.1);
            }
        };
        read_into(http_stream(fault("/stall?len=100000&after=1000&hold=30")), r, 10);
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.error.error, -1001);
        EXPECT_EQ(r.data, pattern(1000));
        double after_last = failed - last_data;
        EXPECT_GE(after_last, atof(seconds) - 0.02);
        EXPECT_LE(after_last, atof(seconds) + 0.3);
        // now() is not moved by the jump, so this bounds the real wait. Without it the test would
        // also pass if the jump had no effect and the full timeout had been sat through.
        EXPECT_LT(now() - jumped_at, 1.0) << "the jump did not shorten the wait";
    }
}

// The connect timeout counts from the start of the transfer: against a port
// whose handshake never completes, 1 s ends it within 1.2 s, once waited for
// in real time and once with the framework's clock jumped over most of it
// (the times are on that clock).
TEST_F(HttpStreams, AConnectTimeoutFiresByItsDeadline) {
    ScopedEnv connect("CF_CONNECT_TIMEOUT", "1");
    UnansweredPort never;
    // The first round proves the timeout in real time, and the second that the deadline follows
    // the framework's clock: after a jump of 0.8 s only about 0.2 s of real waiting remains.
    for (double jump : {0.0, 0.8}) {
        SCOPED_TRACE(jump);
        Recording r;
        double failed = 0;
        r.after = [&](CFReadStreamRef, CFStreamEventType type) {
            if (type == kCFStreamEventErrorOccurred) {
                failed = cf::monotonic_now();
            }
        };
        // Both clocks are read before the stream exists, so that the measured span cannot come out
        // shorter than the timeout itself.
        double started = cf::monotonic_now(), real_start = now();
        CFReadStreamRef s = http_stream("http://127.0.0.1:" + std::to_string(never.port()) + "/x");
        attach(s, &r);
        ASSERT_TRUE(CFReadStreamOpen(s));
        if (jump > 0) {
            // Must come after Open, because the timeout counts from the start of the transfer. A
            // jump made before it would be added to the full second: failed - started would be
            // about 1.8 s and break the upper bound of 1.2 s.
            cf::clock_jump(jump);
        }
        run_until([&] { return r.done; }, 5);
        terminate(s);
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.error.domain, kCFStreamErrorDomainNetwork);
        EXPECT_EQ(r.error.error, -1001);
        EXPECT_GE(failed - started, 1.0);
        EXPECT_LE(failed - started, 1.2);
        if (jump > 0) {
            EXPECT_LT(now() - real_start, 1.0) << "the jump did not shorten the wait";
        } else {
            EXPECT_LE(now() - real_start, 1.2);
        }
    }
}

TEST_F(HttpStreams, ReadBeforeAnyDataSaysAgainAndKeepsTheStatus) {
    CFReadStreamRef s = http_stream(fault("/drip?bytes=3&delay=200"));
    Recording r;
    attach(s, &r);
    ASSERT_TRUE(CFReadStreamOpen(s));
    UInt8 b[8];
    // No run loop has run since Open and the server delays its bytes, so there is nothing to read
    // yet. Read reports this as -1 with EAGAIN. That is not a failure of the stream: the status
    // must stay Open and the transfer must still deliver all three bytes.
    EXPECT_EQ(CFReadStreamRead(s, b, sizeof b), -1);
    CFStreamError e = CFReadStreamGetError(s);
    EXPECT_EQ(e.domain, kCFStreamErrorDomainPOSIX);
    EXPECT_EQ(e.error, EAGAIN);
    EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusOpen);
    ASSERT_TRUE(run_until([&] { return r.done; }, 10));
    r.expect_well_ordered();
    EXPECT_EQ(r.data, pattern(3));
    terminate(s);
}

TEST_F(HttpStreams, RedirectsAreFollowedOnlyWhenAskedAndOnlyWithinLimits) {
    struct Case {
        const char* label;
        std::string url;
        bool follow;
        CFIndex status;
        std::string body;
    } cases[] = {
        {"followed", fault("/redirect/3"), true, 200, pattern(100)},
        {"ten hops", fault("/redirect/9"), true, 200, pattern(100)},
        {"not followed", fault("/redirect/1"), false, 302, "redirecting\n"},
        {"307 followed", fault("/redirect-to?code=307&url=/len/5"), true, 200, pattern(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CFReadStreamRef s = http_stream(c.url, c.follow);
        CFIndex status = 0;
        Recording r;
        r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
            // OpenCompleted is passed over because no response has arrived by then. The status
            // taken at the next event is that of the last response in the chain, for example 200
            // after three redirects, or the 302 itself when following is off.
            if (type != kCFStreamEventOpenCompleted && status == 0) {
                status = response_status(st);
            }
        };
        ASSERT_TRUE(read_into(s, r, 10));
        r.expect_well_ordered();
        EXPECT_TRUE(r.ended());
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(r.data, c.body);
    }
    // Kept out of the table because its rows all expect End. Together with the /redirect/9 row it
    // pins the limit from both sides: 9 still succeeds and 10 fails with -1007.
    Recording eleven = read_all(http_stream(fault("/redirect/10")), 10);
    EXPECT_EQ(eleven.error.error, -1007) << "eleven hops";
}

TEST_F(HttpStreams, CredentialsAreNotSentToAnotherHost) {
    // /headers answers with what the server saw (credentials described, not shown).
    for (bool same_host : {true, false}) {
        SCOPED_TRACE(same_host ? "same host" : "other host");
        CFURLRef u = make_url(fault(same_host ? "/redirect-same-host" : "/redirect-other-host"));
        CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
        CFHTTPMessageSetHeaderFieldValue(req, CFSTR("Authorization"), CFSTR("Basic eGZlcnVzZXI6c2VjcmV0"));
        // A control header: it has to arrive in both rounds. That shows the request's own headers
        // survive the redirect, so a missing Authorization on the other host means that this
        // header was singled out, not that all of them were lost.
        CFHTTPMessageSetHeaderFieldValue(req, CFSTR("X-Test"), CFSTR("passed through"));
        CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, req);
        CFReadStreamSetProperty(s, kCFStreamPropertyHTTPShouldAutoredirect, kCFBooleanTrue);
        Recording r = read_all(s, 10);
        EXPECT_TRUE(r.ended());
        EXPECT_NE(r.data.find("\"x-test\": \"passed through\""), std::string::npos) << r.data;
        // The server reports a header it did not receive as null, so the credentials count as sent
        // when that text is absent from the answer.
        bool sent = r.data.find("\"authorization\": null") == std::string::npos;
        EXPECT_EQ(sent, same_host) << r.data;
        // The redirect on the way does not count as a response of its own: one transfer gives one
        // response, and the last one is the final 200. The request is released only after these
        // checks, because they reach the response through it.
        EXPECT_EQ(cf_http_request_response_count(req), 1);
        ASSERT_NE(cf_http_request_last_response(req), nullptr);
        EXPECT_EQ(CFHTTPMessageGetResponseStatusCode(cf_http_request_last_response(req)), 200);
        CFRelease(req);
        CFRelease(u);
    }
}

TEST_F(HttpStreams, AProxyFromTheEnvironmentIsUsedAndGetsItsOwnCredentials) {
    // The fault server is the proxy: the origin's name need not resolve.
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(fault_->port()));
    ScopedEnv no_proxy("no_proxy", "");
    std::string url = "http://origin.invalid/len/100";
    Recording challenged;
    CFReadStreamRef s = http_stream(url);
    CFIndex status = 0;
    bool asks = false;
    challenged.after = [&](CFReadStreamRef st, CFStreamEventType type) {
        // A 407 from the proxy arrives as an ordinary response with a header and a body, not as a
        // stream error, so the caller can read Proxy-Authenticate and ask for credentials.
        if (type == kCFStreamEventHasBytesAvailable && status == 0) {
            status = response_status(st);
            auto resp = (CFHTTPMessageRef)CFReadStreamCopyProperty(st, kCFStreamPropertyHTTPResponseHeader);
            CFStringRef v = CFHTTPMessageCopyHeaderFieldValue(resp, CFSTR("proxy-authenticate"));
            asks = v != nullptr;
            if (v != nullptr) {
                CFRelease(v);
            }
            CFRelease(resp);
        }
    };
    ASSERT_TRUE(read_into(s, challenged, 10));
    EXPECT_EQ(status, 407);
    EXPECT_TRUE(asks);

    std::string token = fault_->json("user") + ":" + fault_->json("password");
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Encodes three bytes at a time as four characters of six bits. The casts to unsigned char
    // keep bytes above 127 from being sign-extended into the other positions. Missing bytes count
    // as zero and their characters become '='. With 4 bytes the second round has i = 3, finds
    // neither a second nor a third byte, and ends in two characters and "==".
    for (size_t i = 0; i < token.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(token[i]) << 16;
        if (i + 1 < token.size()) v |= static_cast<unsigned char>(token[i + 1]) << 8;
        if (i + 2 < token.size()) v |= static_cast<unsigned char>(token[i + 2]);
        encoded += b64[(v >> 18) & 63];
        encoded += b64[(v >> 12) & 63];
        encoded += i + 1 < token.size() ? b64[(v >> 6) & 63] : '=';
        encoded += i + 2 < token.size() ? b64[v & 63] : '=';
    }
    CFURLRef u = make_url(url);
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
    CFStringRef value = str("Basic " + encoded);
    CFHTTPMessageSetHeaderFieldValue(req, CFSTR("Proxy-Authorization"), value);
    CFRelease(value);
    // The same URL as before, now with credentials for the proxy. The origin's name cannot be
    // resolved, so the 100 bytes can come only through the proxy.
    Recording r = read_all(CFReadStreamCreateForHTTPRequest(nullptr, req));
    CFRelease(req);
    CFRelease(u);
    EXPECT_TRUE(r.ended());
    EXPECT_EQ(r.data, pattern(100));
}

TEST_F(HttpStreams, SuccessiveTransfersReuseTheConnection) {
    // The server is shared by the suite, so requests of earlier tests are in its log. They have to
    // be cleared first, or the count of three below would not hold.
    read_all(http_stream(fault("/_log/clear")));
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(read_all(http_stream(fault("/len/1000"))).ended());
    }
    Recording log = read_all(http_stream(fault("/_log")));
    // Every entry names the client's address and port: one port, one connection.
    std::vector<std::string> peers;
    // Cuts out the text from each "peer" key up to the next closing bracket, which covers address
    // and port. The search resumes one character further on so that it does not find the same key
    // again.
    for (size_t at = log.data.find("\"peer\""); at != std::string::npos; at = log.data.find("\"peer\"", at + 1)) {
        peers.push_back(log.data.substr(at, log.data.find(']', at) - at));
    }
    // Fatal because the loop below uses peers[0]. An exact count also catches a request that was
    // sent twice.
    ASSERT_EQ(peers.size(), 3u) << log.data;
    for (const auto& p : peers) {
        EXPECT_EQ(p, peers[0]);
    }
}

// The network runs on threads below the host's main thread in priority, so
// that a busy engine never holds the main thread's core for a time slice.
TEST_F(HttpStreams, EngineThreadsYieldToTheMainThread) {
    // One transfer first, so that an engine thread exists by the time the threads are listed.
    EXPECT_TRUE(read_all(http_stream(fault("/len/1000"))).ended());
    // Returns field n of a thread's stat file, counted from 1 as in the proc manual. The thread
    // name in field 2 may itself hold blanks or parentheses, so parsing starts after the last ')'.
    // Skipping that and the blank leaves field 3 first; for n = 19 the loop reads 17 values and
    // keeps the last.
    auto field = [](const std::string& task, int n) {
        std::ifstream in(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));  // fields after the name
        std::string value;
        for (int i = 3; i <= n; i++) rest >> value;
        return std::stoi(value);
    };
    const int kNice = 19;
    // On Linux the main thread's id equals the process id, so this is the nice value of the main
    // thread whichever thread asks.
    int main_nice = field("/proc/self/task/" + std::to_string(getpid()), kNice);
    int engines = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "cf-engine") continue;
        engines++;
        // The expected value is relative, because the test itself may run at a raised nice value,
        // and capped, because Linux stops at 19. A main thread at 0 gives 5, and one at 16 gives
        // 19, not 21.
        EXPECT_EQ(field(task.path(), kNice), std::min(main_nice + 5, 19)) << task.path();
    }
    // Without this the test would pass without checking anything if no thread carried the name.
    EXPECT_GE(engines, 1);
}

TEST_F(HttpStreams, ManyStreamsRunAtOnce) {
    constexpr int kStreams = 12;
    // Sized once and never grown, because each stream keeps a pointer to its element; a
    // reallocation would leave those pointers dangling.
    std::vector<Recording> recs(kStreams);
    std::vector<CFReadStreamRef> streams;
    for (int i = 0; i < kStreams; i++) {
        CFReadStreamRef s = http_stream(i % 2 ? http("/big.bin") : fault("/len/300000"));
        attach(s, &recs[i]);
        ASSERT_TRUE(CFReadStreamOpen(s));
        streams.push_back(s);
    }
    // All twelve are opened before the loop runs, so the transfers overlap. Odd ones come from
    // nginx and even ones from the fault server, which mixes two hosts and two bodies; data
    // delivered to the wrong stream would fail the comparison below.
    ASSERT_TRUE(run_until([&] { return all_done(recs); }, 30));
    std::string big = binary_bytes(1 << 20);
    for (int i = 0; i < kStreams; i++) {
        recs[i].expect_well_ordered();
        EXPECT_TRUE(recs[i].data == (i % 2 ? big : pattern(300000))) << i;
        terminate(streams[i]);
    }
}

TEST_F(HttpStreams, AConsumerThatStopsReadingHoldsTheMemoryBounded) {
    CFReadStreamRef s = http_stream(http("/large.bin"));
    bool reading = false;
    int events_while_idle = 0;
    size_t received = 0;
    Recording r;
    r.read_size = 0;  // reads are done below
    r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
        if (type != kCFStreamEventHasBytesAvailable) {
            return;
        }
        // While reading is false the hook just counts the announcement and leaves the bytes where
        // they are, which makes this consumer one that has stopped.
        if (!reading) {
            events_while_idle++;
            return;
        }
        std::vector<UInt8> buf(32768);
        CFIndex n = CFReadStreamRead(st, buf.data(), buf.size());
        if (n > 0) {
            received += n;
        }
    };
    attach(s, &r);
    long rss0 = rss_kib();
    ASSERT_TRUE(CFReadStreamOpen(s));
    // Bytes are announced once until the consumer reads, however many
    // arrivals fill the ring (it counts as full once no event has come for
    // 0.3 s). Once the transfer is paused it costs no processor time.
    int seen = -1;
    double quiet_since = now();
    // A new announcement restarts the quiet period. Since seen starts at -1, the first pass always
    // takes a fresh time stamp, and the wait cannot finish before at least one event has come. The
    // 10 s are an upper limit, not the expected duration.
    run_until([&] {
        if (events_while_idle != seen) {
            seen = events_while_idle;
            quiet_since = now();
        }
        return seen > 0 && now() - quiet_since >= 0.3;
    }, 10.0);
    int events_when_full = events_while_idle;
    double cpu0 = cpu_seconds();
    run_until([] { return false; }, 0.5);
    double idle_cpu = cpu_seconds() - cpu0;
    long growth = rss_kib() - rss0;
    // The file has 48 MiB, so a stream that went on buffering without a reader would go far past 6
    // MiB. The baseline was taken before Open and so includes none of the stream's own buffers.
    EXPECT_LT(growth, 6 * 1024) << "KiB of RSS while nobody read";
    EXPECT_GE(events_when_full, 1);
    EXPECT_EQ(events_when_full, 1) << "bytes announced again before a read";
    EXPECT_EQ(events_while_idle, events_when_full) << "bytes-available events repeated without reads";
    EXPECT_LT(idle_cpu, 0.1);
    // Set before the Read below, so that the events it sets off are consumed by the hook and not
    // counted as idle ones.
    reading = true;
    // One Read restarts the flow.
    std::vector<UInt8> buf(32768);
    // Needed because the waiting bytes have already been announced and are not announced again
    // before a read. Waiting for the next event instead would never end. The bytes read here count
    // towards the exact total of 48 MiB checked at the end.
    received += CFReadStreamRead(s, buf.data(), buf.size());
    ASSERT_TRUE(run_until([&] { return r.done; }, 30));
    EXPECT_TRUE(r.ended());
    EXPECT_EQ(received, size_t(48) << 20);
    terminate(s);
}

// Readers that all fall behind at once share one budget for ring growth:
// each holds little more than its first block, not its own bound.
TEST_F(HttpStreams, ManyConsumersThatStopReadingHoldTheMemoryBoundedTogether) {
    constexpr int kStreams = 24;
    std::vector<Recording> recs(kStreams);
    std::vector<CFReadStreamRef> streams;
    long rss0 = rss_kib();
    for (int i = 0; i < kStreams; i++) {
        recs[i].read_size = 0;  // nobody reads
        CFReadStreamRef s = http_stream(http("/large.bin"));
        attach(s, &recs[i]);
        ASSERT_TRUE(CFReadStreamOpen(s));
        streams.push_back(s);
    }
    // Nothing is awaited here: the loop simply runs for 1.5 s, in which all the streams receive
    // data that nobody takes.
    run_until([] { return false; }, 1.5);
    long growth = rss_kib() - rss0;
    // Each its own 1 MiB ring would be 24 MiB and more.
    EXPECT_LE(cf::CurlReader::ring_growth(), cf::CurlReader::kRingBudget);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers keep freed blocks a while.)
    EXPECT_LT(growth, 18 * 1024) << "KiB of RSS while nobody read";
#else
    (void)growth;
#endif
    // The last one drains to the end once its reader reads again.
    Recording& last = recs.back();
    size_t received = 0;
    // The hook is installed only now, after the idle phase, and the single Read below gets the
    // flow going again. The other 23 streams stay unread, so this also shows that a reader can
    // finish while the others still hold their share of the memory.
    last.after = [&](CFReadStreamRef st, CFStreamEventType type) {
        if (type == kCFStreamEventHasBytesAvailable) {
            std::vector<UInt8> buf(32768);
            CFIndex n = CFReadStreamRead(st, buf.data(), buf.size());
            if (n > 0) {
                received += n;
            }
        }
    };
    std::vector<UInt8> buf(32768);
    received += CFReadStreamRead(streams.back(), buf.data(), buf.size());
    ASSERT_TRUE(run_until([&] { return last.done; }, 30));
    EXPECT_TRUE(last.ended());
    EXPECT_EQ(received, size_t(48) << 20);
    for (CFReadStreamRef s : streams) {
        terminate(s);
    }
}

TEST_F(HttpStreams, CloseWhileRunningStopsEverything) {
    CFReadStreamRef s = http_stream(http("/large.bin"));
    Recording r;
    r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
        if (type == kCFStreamEventHasBytesAvailable) {
            // Closes the stream from inside its own callback, with most of the file still to come.
            // The run below leaves time for stray events, but the list must stay at two:
            // OpenCompleted and this first announcement of bytes.
            CFReadStreamClose(st);
            EXPECT_EQ(CFReadStreamGetStatus(st), kCFStreamStatusClosed);
        }
    };
    attach(s, &r);
    ASSERT_TRUE(CFReadStreamOpen(s));
    run_until([] { return false; }, 0.5);
    EXPECT_EQ(r.events.size(), 2u);
    terminate(s);
    // CFRunLoopRunInMode returns Finished at once when the mode has no sources or timers left. A
    // source that the stream had left behind would keep the loop waiting, and the result would be
    // TimedOut after 0.5 s.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, false), kCFRunLoopRunFinished);
}

// Cancel ends a transfer whose server never answers at once, with one
// Error (-128) as the next event; on a stream that has ended it does nothing.
TEST_F(HttpStreams, CancelEndsATransferAtOnceWhateverTheServerDoes) {
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so bind lets the kernel pick a free one and getsockname reads
    // it back for the URL.
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(silent, 4), 0);  // never accepted: the connection hangs in the kernel
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    CFReadStreamRef s = http_stream("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
    Recording r;
    attach(s, &r);
    ASSERT_TRUE(CFReadStreamOpen(s));
    // Lets OpenCompleted be delivered and the request get under way, so that Cancel meets a
    // running transfer. The check after it makes sure that nothing else has happened yet.
    run_until([] { return false; }, 0.3);
    ASSERT_EQ(r.events, std::vector<CFStreamEventType>{kCFStreamEventOpenCompleted});
    double t0 = now();
    CFReadStreamCancel(s);
    EXPECT_TRUE(r.events.size() == 1) << "no event from inside Cancel";
    // Cancel itself delivers nothing; the Error comes once the run loop runs again. A client that
    // cancels from its own code is therefore not called back in the middle of that call.
    ASSERT_TRUE(run_until([&] { return r.done; }, 1));
    EXPECT_LT(now() - t0, 0.1);
    r.expect_well_ordered();
    EXPECT_EQ(r.events.back(), kCFStreamEventErrorOccurred);
    EXPECT_EQ(r.error.domain, kCFStreamErrorDomainNetwork);
    EXPECT_EQ(r.error.error, -128);
    EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusError);
    // The stream is already in error here. A second Cancel must not report again, so the count of
    // events stays at two.
    CFReadStreamCancel(s);
    run_until([] { return false; }, 0.1);
    EXPECT_EQ(r.events.size(), 2u);
    terminate(s);
    // The listening socket stays open until the stream is gone. Closing it earlier could break the
    // connection by itself, and the error would no longer prove anything about Cancel.
    close(silent);

    CFReadStreamRef done = http_stream(http("/small.txt"));
    Recording whole;
    attach(done, &whole);
    ASSERT_TRUE(CFReadStreamOpen(done));
    ASSERT_TRUE(run_until([&] { return whole.done; }, 10));
    CFReadStreamCancel(done);
    EXPECT_EQ(CFReadStreamGetStatus(done), kCFStreamStatusAtEnd);
    run_until([] { return false; }, 0.1);
    EXPECT_TRUE(whole.ended());
    whole.expect_well_ordered();
    terminate(done);
}

// Fixture with one HTTPS server per kind of certificate, all serving the same folder. The servers
// are kept by certificate name, and url() must be given one of the three names started here, since
// looking up another would add an empty entry to the map.
class HttpsStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        root_->write("big.bin", binary_bytes(1 << 20));
        for (const char* cert : {"good", "untrusted", "wronghost"}) {
            servers_[cert] = new TestServer;
            ASSERT_TRUE(servers_[cert]->start("https", {"--root", root_->path(), "--cert", cert})) << cert;
        }
    }
    static void TearDownTestSuite() {
        for (auto& [name, s] : servers_) {
            delete s;
        }
        servers_.clear();
        delete root_;
    }
    static std::string url(const char* cert, const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(servers_[cert]->port()) + path;
    }
    static TempDir* root_;
    static std::map<std::string, TestServer*> servers_;
};
TempDir* HttpsStreams::root_;
std::map<std::string, TestServer*> HttpsStreams::servers_;

// A tunnelling proxy for https that answers CONNECT with 407 until the
// Proxy-Authorization is Basic puser:ppass. Prints its port.

std::string base64_of(const std::string& text) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends. Ten bytes need 4 * 4 + 1 = 17; the call returns 16, without the NUL, and the string
    // is cut to that length.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Builds the GET by hand so that a Proxy-Authorization header can be added to the request. A null
// proxy_auth leaves the header out altogether, which is the case of a client that has not been
// asked yet.
CFReadStreamRef https_stream(const std::string& url, const char* proxy_auth) {
    CFURLRef u = make_url(url);
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
    if (proxy_auth != nullptr) {
        CFStringRef v = str(proxy_auth);
        CFHTTPMessageSetHeaderFieldValue(req, CFSTR("Proxy-Authorization"), v);
        CFRelease(v);
    }
    CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, req);
    CFRelease(req);
    CFRelease(u);
    return s;
}

TEST_F(HttpsStreams, ATunnelThatAsksForCredentialsIsAChallengeNotAFailure) {
    TestServer proxy("fault");
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    std::string right = "Basic " + base64_of(proxy.user() + ":" + proxy.password());
    std::string wrong = "Basic " + base64_of(proxy.user() + ":wrong");
    ScopedEnv no_proxy("no_proxy", "");
    // The row with the right credentials gets through the tunnel and then does a TLS handshake
    // with the real server, which needs the test CA. The 407 rows end before that.
    ScopedEnv ca("SSL_CERT_FILE", servers_["good"]->json("ca_file"));
    struct Case {
        const char* label;
        const char* proxy_auth;
        CFIndex status;
        bool body;
    } cases[] = {
        {"no credentials", nullptr, 407, false},
        {"wrong credentials", wrong.c_str(), 407, false},
        {"right credentials", right.c_str(), 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CFReadStreamRef s = https_stream(url("good", "/big.bin"), c.proxy_auth);
        CFIndex status = 0;
        std::string asks;
        Recording r;
        r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
            // Looks once, at the first event after OpenCompleted. For a refused tunnel that event
            // is End, because no body is delivered, and the proxy's status and headers still have
            // to be readable there.
            if (type == kCFStreamEventOpenCompleted || status != 0) {
                return;
            }
            status = response_status(st);
            auto resp = (CFHTTPMessageRef)CFReadStreamCopyProperty(st, kCFStreamPropertyHTTPResponseHeader);
            CFStringRef v = resp ? CFHTTPMessageCopyHeaderFieldValue(resp, CFSTR("Proxy-Authenticate")) : nullptr;
            if (v != nullptr) {
                asks = CFStringGetCStringPtr(v, kCFStringEncodingUTF8);
                CFRelease(v);
            }
            if (resp != nullptr) {
                CFRelease(resp);
            }
        };
        ASSERT_TRUE(read_into(s, r, 20));
        r.expect_well_ordered();
        // Holds for the refused rows too: a 407 to CONNECT ends the stream normally, so that the
        // caller sees a response it can answer and not a connection error.
        EXPECT_TRUE(r.ended()) << r.error.domain << " " << r.error.error;
        EXPECT_EQ(status, c.status);
        if (c.body) {
            EXPECT_TRUE(r.data == binary_bytes(1 << 20));
        } else {
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test; the realm's text is left open.
            EXPECT_EQ(asks.rfind("Basic realm=", 0), 0u) << asks;
            EXPECT_TRUE(r.data.empty()) << "the proxy's 407 body is not the file";
        }
    }
}

TEST_F(HttpsStreams, ReadWithTheTrustedCA) {
    ScopedEnv ca("SSL_CERT_FILE", servers_["good"]->json("ca_file"));
    Recording r = read_all(http_stream(url("good", "/big.bin")));
    r.expect_well_ordered();
    EXPECT_TRUE(r.ended()) << r.error.error;
    EXPECT_TRUE(r.data == binary_bytes(1 << 20));
}

TEST_F(HttpsStreams, UntrustedPeersFail) {
    struct Case {
        const char* cert;
        bool with_ca;
        SInt32 code;
    } cases[] = {
        {"good", false, -1202},       // the test CA is not in the system store
        {"untrusted", true, -1202},   // signed by another CA
        {"wronghost", true, -1202},   // trusted chain, wrong name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        // Always the CA of the good server, whichever certificate the row uses. The untrusted row
        // therefore fails because of its signer, and the wronghost row fails on the name although
        // its chain is accepted.
        std::string ca_file = servers_["good"]->json("ca_file");
        ScopedEnv ca("SSL_CERT_FILE", c.with_ca ? ca_file : "/etc/ssl/certs/ca-certificates.crt");
        Recording r = read_all(http_stream(url(c.cert, "/big.bin")));
        r.expect_well_ordered();
        EXPECT_EQ(r.error.domain, kCFStreamErrorDomainNetwork);
        EXPECT_EQ(r.error.error, c.code);
        // The peer is checked before any of the response is handed on, so a rejected server must
        // not get a single byte through to the reader.
        EXPECT_TRUE(r.data.empty());
    }
}

TEST_F(HttpsStreams, TlsAgainstAPlainPortFails) {
    TestServer plain;
    ASSERT_TRUE(plain.start("http", {"--root", root_->path()}));
    Recording r = read_all(http_stream("https://127.0.0.1:" + std::to_string(plain.port()) + "/len/10"));
    // The handshake itself fails because the other side does not speak TLS. That has its own code,
    // distinct from the -1202 for a certificate that was received and rejected.
    EXPECT_EQ(r.error.error, -1200);
}

}  // namespace

namespace {

// A request of method to url with body (from memory unless file is given),
// read to its end with the method's redirects followed. CanAcceptBytes (the
// body's progress) is counted, not recorded as an event.
struct BodyResult {
    Recording r;
    CFIndex status = 0;
    int progress_events = 0;
    // Stays -1 until a progress event has supplied a count, so that no report at all can be told
    // from a report of 0 bytes.
    int64_t sent = -1;
};

// With file the body is streamed from a file stream; otherwise a given body is set on the message,
// and with neither the request goes out without one. If both are passed, file wins and body is
// ignored. The result of the read is not checked here, so callers look at r.done, r.ended() or
// r.error themselves.
BodyResult send_body(const std::string& url, const char* method, const std::string* body,
                     const std::string* file = nullptr) {
    BodyResult out;
    CFURLRef u = make_url(url);
    CFStringRef m = str(method);
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, m, u, kCFHTTPVersion1_1);
    CFReadStreamRef s = nullptr;
    if (file != nullptr) {
        CFURLRef f = make_url("file://" + *file);
        CFReadStreamRef fs = CFReadStreamCreateWithFile(nullptr, f);
        s = CFReadStreamCreateForStreamedHTTPRequest(nullptr, req, fs);
        CFRelease(fs);
        CFRelease(f);
    } else {
        if (body != nullptr) {
            CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(body->data()), body->size());
            CFHTTPMessageSetBody(req, d);
            CFRelease(d);
        }
        s = CFReadStreamCreateForHTTPRequest(nullptr, req);
    }
    CFRelease(req);
    CFRelease(m);
    CFRelease(u);
    CFReadStreamSetProperty(s, kCFStreamPropertyHTTPShouldAutoredirect, kCFBooleanTrue);
    // The hook refers to the local out, so it is meant to run only during read_into below, not
    // after this function has returned.
    out.r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
        if (type == kCFStreamEventCanAcceptBytes) {
            // The recording has already added this event by the time the hook runs. Taking it off
            // again leaves the order of the read events alone, which expect_well_ordered then
            // checks.
            out.r.events.pop_back();
            out.progress_events++;
            CFNumberRef n = (CFNumberRef)CFReadStreamCopyProperty(st, kCFStreamPropertyHTTPRequestBytesWrittenCount);
            if (n != nullptr) {
                // Overwritten at each progress event, so after the transfer it holds the last
                // count, which for a complete upload is the size of the body.
                CFNumberGetValue(n, kCFNumberSInt64Type, &out.sent);
                CFRelease(n);
            }
        } else if (type != kCFStreamEventOpenCompleted && out.status == 0) {
            out.status = response_status(st);
        }
    };
    read_into(s, out.r, 20);
    return out;
}

// The echo's answer split into its request line, header block and body.
struct Echoed {
    std::string request_line;
    std::string headers;
    std::string body;
};

// Splits at the first line end and the first blank line; a body that contains blank lines itself
// stays whole. An answer without either gives three empty strings, which then fail the caller's
// comparisons.
Echoed split_echo(const std::string& data) {
    Echoed e;
    size_t line_end = data.find("\r\n");
    size_t head_end = data.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) {
        return e;
    }
    e.request_line = data.substr(0, line_end);
    // Starts after the first line end, and the length of head_end - line_end takes in the line end
    // of the last header. For "A\r\nB: 1\r\n\r\nxy" line_end is 1 and head_end is 7, so the
    // headers are the 6 characters "B: 1\r\n" and the body "xy" starts at 11.
    e.headers = data.substr(line_end + 2, head_end - line_end);
    e.body = data.substr(head_end + 4);
    return e;
}

}  // namespace

TEST_F(HttpStreams, MethodsAndBodiesGoAsGiven) {
    std::string binary = binary_bytes(70000, 11);  // NUL and CR LF bytes included, past one POST buffer
    std::string file = root_->file("body.bin");
    root_->write("body.bin", binary);
    std::string text = "{\"a\": 1}";
    struct Case {
        const char* method;
        const std::string* body;
        const std::string* file;
        std::string line;
        std::string expected;
    } cases[] = {
        {"POST", &text, nullptr, "POST /echo HTTP/1.1", text},
        {"POST", &binary, nullptr, "POST /echo HTTP/1.1", binary},
        {"PUT", &binary, nullptr, "PUT /echo HTTP/1.1", binary},
        {"PATCH", &text, nullptr, "PATCH /echo HTTP/1.1", text},
        {"POST", nullptr, &file, "POST /echo HTTP/1.1", binary},
        {"PUT", nullptr, &file, "PUT /echo HTTP/1.1", binary},
        {"DELETE", nullptr, nullptr, "DELETE /echo HTTP/1.1", ""},
        {"POST", nullptr, nullptr, "POST /echo HTTP/1.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.file ? " file" : c.body ? " data" : " none"));
        BodyResult res = send_body(fault("/echo"), c.method, c.body, c.file);
        res.r.expect_well_ordered();
        EXPECT_TRUE(res.r.ended()) << res.r.error.error;
        EXPECT_EQ(res.status, 200);
        Echoed e = split_echo(res.r.data);
        EXPECT_EQ(e.request_line, c.line);
        EXPECT_EQ(e.body.size(), c.expected.size());
        EXPECT_TRUE(e.body == c.expected);
        bool has_body = c.body != nullptr || c.file != nullptr;
        // Both sides are yes or no: a Content-Length is expected with any body and also for the
        // POST without one, which must say 0. Just the DELETE without a body has to go out with no
        // such header.
        EXPECT_EQ(e.headers.find("Content-Length: " + std::to_string(c.expected.size())) != std::string::npos,
                  has_body || strcmp(c.method, "DELETE") != 0)
            << e.headers;
        EXPECT_EQ(e.headers.find("Content-Type"), std::string::npos) << "curl's form type";
        if (has_body) {
            EXPECT_GE(res.progress_events, 1);
            // The last progress report must cover the whole body, whether it came from memory or
            // from the file.
            EXPECT_EQ(res.sent, static_cast<int64_t>(c.expected.size()));
        }
    }
}

TEST_F(HttpStreams, RedirectsAfterABodyGoAsBrowsersDo) {
    std::string text = "form=1";
    struct Case {
        const char* method;
        int code;
        std::string line;
        std::string body;
    } cases[] = {
        {"POST", 301, "GET /echo HTTP/1.1", ""},   {"POST", 302, "GET /echo HTTP/1.1", ""},
        {"POST", 303, "GET /echo HTTP/1.1", ""},   {"POST", 307, "POST /echo HTTP/1.1", text},
        {"POST", 308, "POST /echo HTTP/1.1", text}, {"PATCH", 303, "GET /echo HTTP/1.1", ""},
        {"PATCH", 302, "PATCH /echo HTTP/1.1", text}, {"PUT", 307, "PUT /echo HTTP/1.1", text},
        {"DELETE", 303, "GET /echo HTTP/1.1", ""},
    };
    // The rows follow one rule: 303 turns each of these methods into a GET without a body, 301 and
    // 302 do so for POST but leave PATCH as it is at 302, and 307 and 308 repeat method and body
    // unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
        BodyResult res = send_body(fault("/redirect-to?code=" + std::to_string(c.code) + "&url=/echo"), c.method,
                                   strcmp(c.method, "DELETE") == 0 ? nullptr : &text);
        EXPECT_TRUE(res.r.ended()) << res.r.error.error;
        Echoed e = split_echo(res.r.data);
        EXPECT_EQ(e.request_line, c.line);
        EXPECT_EQ(e.body, c.body);
    }
    // The file is read again from its start for the repeat.
    std::string file = root_->file("again.bin");
    root_->write("again.bin", binary_bytes(300000, 5));
    // The first request already uses up the file, and the 307 asks for the same body again. A
    // stream that merely went on from its current position would send nothing the second time.
    BodyResult res = send_body(fault("/redirect-to?code=307&url=/echo"), "POST", nullptr, &file);
    EXPECT_TRUE(res.r.ended()) << res.r.error.error;
    EXPECT_TRUE(split_echo(res.r.data).body == binary_bytes(300000, 5));
}

TEST_F(HttpStreams, ABodyFileThatCannotBeReadFailsTheOpenNamingIt) {
    std::string missing = root_->file("no-such-body");
    std::string folder = root_->path();
    std::string fifo = root_->file("body.fifo");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The error therefore has to come from looking at the kind of file, or the test would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        SInt32 error;
    } cases[] = {{missing, kCFStreamErrorFileNotFound},
                 {folder, kCFStreamErrorFileNotFound},
                 {fifo, kCFStreamErrorNotRegularFile}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        BodyResult res = send_body(fault("/echo"), "POST", nullptr, &c.path);
        // Open itself fails, so no End or Error event is delivered and done stays false; the
        // reason is found in the stream's error. The URL is one that works, which leaves the body
        // file as the cause.
        EXPECT_FALSE(res.r.done);
        EXPECT_EQ(res.r.error.error, c.error);
    }
    unlink(fifo.c_str());
    // Not a file stream: no streamed request.
    CFURLRef u = make_url(fault("/echo"));
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("POST"), u, kCFHTTPVersion1_1);
    CFReadStreamRef other = CFReadStreamCreateForHTTPRequest(nullptr, req);
    // The refusal comes when the stream is created, not at Open as for an unreadable file. Since
    // nothing is returned, the test has just the HTTP stream, the request and the URL to release.
    EXPECT_EQ(CFReadStreamCreateForStreamedHTTPRequest(nullptr, req, other), nullptr);
    CFRelease(other);
    CFRelease(req);
    CFRelease(u);
}
