// FTP read streams against the loopback FTP server (pyftpdlib): files in
// passive and active mode, raw folder listings, the resource size, reply
// codes as errors, and many transfers in a row (the curl 7.88.1 stall).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cf.h"
#include "objects/core.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

// Runs FTP streams against a server process on the loopback address and checks data, sizes, errors
// and the commands sent. ftp_stream makes a stream with its login and asks for the resource size,
// and the tests then read it with read_all or read_into, or attach Recordings and turn the loop
// with run_until. The folder, server and login of FtpStreams are shared by its tests, so a test
// must not change the files there. Tests that need faults or special replies start a TestServer of
// their own, and a command log shows what reached it.
CFReadStreamRef ftp_stream(const std::string& url, const Login& login) {
    CFURLRef u = make_url(url);
    CFReadStreamRef s = CFReadStreamCreateWithFTPURL(nullptr, u);
    CFRelease(u);
    if (s == nullptr) {
        return s;
    }
    // The setter is passed in so that the same helper serves write streams too, as the
    // escaped-path test below does.
    set_ftp_login(s, login, CFReadStreamSetProperty);
    EXPECT_TRUE(CFReadStreamSetProperty(s, kCFStreamPropertyFTPFetchResourceInfo, kCFBooleanTrue));
    return s;
}

// The resource size property, or -1 when the stream has none.
SInt64 resource_size(CFReadStreamRef s) {
    // Copy hands over a reference, which is why the number is released once its value is out.
    auto n = (CFNumberRef)CFReadStreamCopyProperty(s, kCFStreamPropertyFTPResourceSize);
    if (n == nullptr) {
        return -1;
    }
    SInt64 v = -1;
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberLongLongType, &v));
    CFRelease(n);
    return v;
}

// One server and one folder serve the whole suite, which saves a server start per test. The
// members are static because gtest makes a new fixture object for each test.
class FtpStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        // The folder is filled before the server starts, so everything is in place for the first
        // listing.
        write_fixtures(*root_);
        // A blank and a two-byte UTF-8 letter in the name check the escaping of paths and how
        // names come back in a listing.
        mkdir((root_->path() + "/sub dir \xc3\xbc").c_str(), 0755);
        root_->write("sub dir \xc3\xbc/inner file.txt", "inner\n");
        server_ = new TestServer;
        ASSERT_TRUE(server_->start("ftp", {"--root", root_->path()}));
        // The server itself reports the account to use. The last field selects passive mode.
        user_ = {server_->json("user"), server_->json("password"), true};
    }
    static void TearDownTestSuite() {
        // The server goes first, since it serves files from the folder.
        delete server_;
        delete root_;
    }
    // The path is inserted as it is, so a caller has to escape it first.
    static std::string url(const std::string& path) {
        return "ftp://127.0.0.1:" + std::to_string(server_->port()) + path;
    }

    static TempDir* root_;
    static TestServer* server_;
    static Login user_;
};
TempDir* FtpStreams::root_;
TestServer* FtpStreams::server_;
Login FtpStreams::user_;

TEST_F(FtpStreams, ReadEveryFixtureByteForByteInBothModes) {
    Login anonymous;
    Login active = user_;
    // In active mode the server opens the data connection to the client, the reverse of passive
    // mode.
    active.passive = false;
    struct Mode {
        const char* label;
        Login login;
    } modes[] = {{"user, passive", user_}, {"user, active", active}, {"anonymous", anonymous}};
    for (const auto& m : modes) {
        for (const auto& f : fixtures()) {
            SCOPED_TRACE(std::string(m.label) + ": " + f.label);
            CFReadStreamRef s = ftp_stream(url("/" + escape(f.name)), m.login);
            ASSERT_NE(s, nullptr);
            // -2 means that the callback never took a sample, which keeps it apart from the -1 of
            // a stream without a size.
            SInt64 size_at_first_data = -2, size_at_end = -2;
            Recording r;
            r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
                // Taken at the first data event only, to show that the size is known before the
                // data has been read.
                if (type == kCFStreamEventHasBytesAvailable && size_at_first_data == -2) {
                    size_at_first_data = resource_size(st);
                }
                if (type == kCFStreamEventEndEncountered) {
                    size_at_end = resource_size(st);
                }
            };
            ASSERT_TRUE(read_into(s, r, 20));
            r.expect_well_ordered();
            EXPECT_TRUE(r.ended()) << r.error.domain << " " << r.error.error;
            EXPECT_TRUE(r.data == f.bytes) << "got " << r.data.size() << " of " << f.bytes.size();
            // An empty file has no data event, so its first sample stays at -2 and is not looked
            // at; its size of 0 is checked at the end event.
            if (!f.bytes.empty()) {
                EXPECT_EQ(size_at_first_data, static_cast<SInt64>(f.bytes.size()));
            } else {
                EXPECT_EQ(r.events.size(), 2u) << "an empty file ends without data";
            }
            EXPECT_EQ(size_at_end, static_cast<SInt64>(f.bytes.size()));
        }
    }
}

TEST_F(FtpStreams, AFolderURLGivesTheRawListing) {
    struct Case {
        std::string path;
        std::vector<std::string> names;
    } cases[] = {
        {"/", {"small.txt", "name with blanks.txt", "\xc3\xbcnic\xc3\xb8" "de \xe2\x82\xac.txt", "sub dir \xc3\xbc"}},
        {"/" + escape("sub dir \xc3\xbc") + "/", {"inner file.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CFReadStreamRef s = ftp_stream(url(c.path), user_);
        // Has to change from -2 to -1, which proves that the end event was seen and that it found
        // no size.
        SInt64 size = -2;
        Recording r;
        r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
            if (type == kCFStreamEventEndEncountered) {
                size = resource_size(st);
            }
        };
        ASSERT_TRUE(read_into(s, r, 20));
        r.expect_well_ordered();
        ASSERT_TRUE(r.ended());
        EXPECT_EQ(size, -1) << "a listing has no resource size";
        // LIST lines as the server sent them ("-rw-r--r--   1 owner group size
        // date name"), except that curl turns the CRLF of ASCII mode into LF.
        for (const auto& name : c.names) {
            // The blank before and the line break after the name tie the match to the end of a
            // line, so a longer name that merely begins the same way does not count.
            EXPECT_NE(r.data.find(" " + name + "\n"), std::string::npos) << name << " in\n" << r.data;
        }
        // A search from the back limited to position 0 is a test for how the text starts. A file
        // or a folder may come first, since the order of the entries is not fixed here.
        EXPECT_TRUE(r.data.rfind("-rw", 0) == 0 || r.data.rfind("drw", 0) == 0) << r.data;
    }
}

TEST_F(FtpStreams, RefusalsAndConnectionFailuresAreErrors) {
    struct Case {
        const char* label;
        std::string url;
        Login login;
        CFStreamErrorDomain domain;
        SInt32 code;
    } cases[] = {
        {"wrong password", url("/small.txt"), {user_.user, "wrong", true}, kCFStreamErrorDomainFTP, 530},
        {"missing file", url("/no-such-file.txt"), user_, kCFStreamErrorDomainFTP, 550},
        {"missing folder", url("/no-such-dir/"), user_, kCFStreamErrorDomainFTP, 550},
        {"file in a missing folder", url("/no-such-dir/x.txt"), user_, kCFStreamErrorDomainFTP, 550},
        {"refused", "ftp://127.0.0.1:" + std::to_string(closed_port()) + "/x", user_,
         kCFStreamErrorDomainNetwork, -1004},
        {"unknown host", "ftp://no-such-host.invalid/x", user_, kCFStreamErrorDomainNetwork, -1003},
    };
    // When the server answers, its reply number is the code in the FTP domain, such as 550 for a
    // missing file. When no server answers, the error is in the network domain: -1004 for a
    // refused connection and -1003 for an unknown host.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Recording r = read_all(ftp_stream(c.url, c.login), 20);
        r.expect_well_ordered();
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.events.back(), kCFStreamEventErrorOccurred);
        EXPECT_EQ(r.error.domain, c.domain);
        EXPECT_EQ(r.error.error, c.code);
    }
}

TEST_F(FtpStreams, ATransferCutByTheServerIsAnError) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        CFStreamErrorDomain domain;
        SInt32 code;
    } cases[] = {
        // The data connection ends and the server's final reply says the
        // transfer failed (the size it gave is not what ends the data).
        {"451 after part of the file", {"--fail-retr", "451"}, kCFStreamErrorDomainFTP, 451},
        {"426 after part of the file", {"--fail-retr", "426"}, kCFStreamErrorDomainFTP, 426},
        {"control connection closed", {"--close-control-after-150"}, kCFStreamErrorDomainNetwork, -1005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row starts its own server, because the fault is chosen by the options at its start
        // and must not reach the shared one.
        TestServer faulty;
        std::vector<std::string> args = {"--root", root_->path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(faulty.start("ftp", args));
        std::string u = "ftp://127.0.0.1:" + std::to_string(faulty.port()) + "/big.bin";
        // user_ came from the suite's server, so this relies on every test server accepting the
        // same account.
        Recording r = read_all(ftp_stream(u, user_), 20);
        r.expect_well_ordered();
        ASSERT_TRUE(r.done);
        // The error has to be the last event: data may come before it, but no normal end.
        EXPECT_EQ(r.events.back(), kCFStreamEventErrorOccurred);
        EXPECT_EQ(r.error.domain, c.domain);
        EXPECT_EQ(r.error.error, c.code);
    }
}

TEST_F(FtpStreams, ManyTransfersInARowNeverStall) {
    // curl 7.88.1 sometimes parks an FTP transfer on a reused connection
    // with no socket and no timer to wake it; the engine's watchdog must
    // rescue it. Rounds of transfers at once and in a row on the connections
    // the previous rounds left behind.
    const char* paths[] = {"/small.txt", "/", "/big.bin", "/empty.bin"};
    for (int round = 0; round < 25; round++) {
        double t = now();
        // Sized before the streams get pointers to the elements; if the vector grew later, those
        // pointers would dangle.
        std::vector<Recording> recs(4);
        std::vector<CFReadStreamRef> streams;
        for (int i = 0; i < 4; i++) {
            streams.push_back(ftp_stream(url(paths[i]), user_));
            attach(streams.back(), &recs[i]);
            ASSERT_TRUE(CFReadStreamOpen(streams.back()));
        }
        // The result is kept and checked only after the streams are torn down. An assertion that
        // failed here would leave the function with live streams pointing into recs.
        bool all = run_until([&] { return all_done(recs); }, 10);
        for (auto* s : streams) {
            terminate(s);
        }
        ASSERT_TRUE(all) << "round " << round;
        // Two more transfers, one after the other, once the four at the same time are over.
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(read_all(ftp_stream(url(paths[i]), user_), 10).ended()) << "round " << round;
        }
        // A round can pass the 10 s waits and still have stalled for a while; this tighter limit
        // shows it.
        EXPECT_LT(now() - t, 3.0) << "round " << round;
    }
}

TEST_F(FtpStreams, SeveralAtOnce) {
    constexpr int kStreams = 6;
    // Full size from the start, because the streams keep pointers to the elements.
    std::vector<Recording> recs(kStreams);
    std::vector<CFReadStreamRef> streams;
    for (int i = 0; i < kStreams; i++) {
        CFReadStreamRef s = ftp_stream(url("/big.bin"), user_);
        attach(s, &recs[i]);
        ASSERT_TRUE(CFReadStreamOpen(s));
        streams.push_back(s);
    }
    // The text is built only when the wait fails, and shows done, bytes and events for each
    // stream.
    ASSERT_TRUE(run_until([&] { return all_done(recs); }, 30)) << [&] { std::string o; for (auto& r : recs) o += std::to_string(r.done) + "/" + std::to_string(r.data.size()) + "/" + std::to_string(r.events.size()) + " "; return o; }();
    // The shared big.bin holds the same 1 << 20, or 1048576, generated bytes.
    std::string big = binary_bytes(1 << 20);
    for (int i = 0; i < kStreams; i++) {
        EXPECT_TRUE(recs[i].ended()) << i;
        EXPECT_TRUE(recs[i].data == big) << i;
        terminate(streams[i]);
    }
}

TEST_F(FtpStreams, ASizeThatLiesNeitherCutsNorEndsTheData) {
    // The size only tells the resource size; the data connection and the
    // server's 226 end the data.
    for (const char* lie : {"3", "5000000"}) {
        SCOPED_TRACE(lie);
        TestServer liar;
        ASSERT_TRUE(liar.start("ftp", {"--root", root_->path(), "--size-reply", lie}));
        CFReadStreamRef s = ftp_stream("ftp://127.0.0.1:" + std::to_string(liar.port()) + "/big.bin", user_);
        SInt64 size = -1;
        Recording r;
        r.after = [&](CFReadStreamRef st, CFStreamEventType type) {
            // Stops sampling once a size has been seen, so the value checked is the earliest one.
            if (type == kCFStreamEventHasBytesAvailable && size < 0) {
                size = resource_size(st);
            }
        };
        ASSERT_TRUE(read_into(s, r, 20));
        EXPECT_TRUE(r.ended()) << r.error.domain << " " << r.error.error;
        EXPECT_TRUE(r.data == binary_bytes(1 << 20)) << "got " << r.data.size() << " bytes";
        // The property repeats what the server claimed, not the number of bytes that arrived.
        EXPECT_EQ(size, std::stoll(lie));
    }
}

// A user name or password is sent on the USER and PASS lines: with a line
// break it would end that line and send the rest as a command of its own.
TEST(FtpLogin, LineBreaksOrNulInTheUserOrPasswordAreRefused) {
    // The streams are never opened, so nothing connects to this port.
    CFURLRef u = make_url("ftp://127.0.0.1:1/file.txt");
    CFReadStreamRef rs = CFReadStreamCreateWithFTPURL(nullptr, u);
    CFWriteStreamRef ws = CFWriteStreamCreateWithFTPURL(nullptr, u);
    CFRelease(u);
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(ws, nullptr);
    // The last text is given with its length, 4 + 1 + 11 = 16 characters, because a std::string
    // made from the bare literal would stop at the NUL.
    const std::string bad[] = {"user\r\nDELE victim", "user\nDELE victim", "user\rDELE victim",
                               std::string("user\0DELE victim", 16)};
    for (CFStringRef key : {kCFStreamPropertyFTPUserName, kCFStreamPropertyFTPPassword}) {
        for (const std::string& text : bad) {
            SCOPED_TRACE(text);
            // Made from a pointer and a length, so the NUL and what follows it reach the property.
            CFStringRef value = CFStringCreateWithUTF8Bytes(text.data(), text.size());
            ASSERT_NE(value, nullptr);
            EXPECT_FALSE(CFReadStreamSetProperty(rs, key, value));
            EXPECT_FALSE(CFWriteStreamSetProperty(ws, key, value));
            CFRelease(value);
        }
        // Blanks, a colon and a non-ASCII letter are accepted, which shows that the check refuses
        // no more than it has to.
        CFStringRef good = str("user name: with blanks and \xc3\xbc");
        EXPECT_TRUE(CFReadStreamSetProperty(rs, key, good));
        EXPECT_TRUE(CFWriteStreamSetProperty(ws, key, good));
        CFRelease(good);
    }
    CFRelease(rs);
    CFRelease(ws);
}

// curl decodes an ftp path into its CWD, RETR and STOR lines: an escaped
// line break or NUL there is a bad URL, and nothing reaches the server.
TEST_F(FtpStreams, APathWithAnEscapedLineBreakSendsNothing) {
    // The log has a folder of its own, so it does not appear among the files being served.
    TempDir logs;
    std::string log = logs.path() + "/commands.log";
    TestServer server;
    ASSERT_TRUE(server.start("ftp", {"--root", root_->path(), "--command-log", log}));
    std::string base = "ftp://127.0.0.1:" + std::to_string(server.port());
    // Decoded, the first path would hold a line break followed by "DELE small.txt", a complete
    // command.
    for (const char* path : {"/a%0D%0ADELE%20small.txt", "/dir%0A/small.txt", "/small%00.txt"}) {
        SCOPED_TRACE(path);
        Recording r = read_all(ftp_stream(base + path, user_), 10);
        EXPECT_EQ(r.error.domain, kCFStreamErrorDomainNetwork);
        EXPECT_EQ(r.error.error, -1000);

        CFURLRef u = make_url(base + path);
        CFWriteStreamRef ws = CFWriteStreamCreateWithFTPURL(nullptr, u);
        CFRelease(u);
        ASSERT_NE(ws, nullptr);
        set_ftp_login(ws, user_, CFWriteStreamSetProperty);
        // The write stream fails in Open itself, so its error can be read at once, without turning
        // the loop.
        EXPECT_FALSE(CFWriteStreamOpen(ws));
        EXPECT_EQ(CFWriteStreamGetError(ws).error, -1000);
        CFRelease(ws);
    }
    std::ifstream in(log);
    std::stringstream seen;
    seen << in.rdbuf();
    // An empty log means that not even the login was sent, so the path was refused before the
    // session began.
    EXPECT_EQ(seen.str(), "") << "the server got commands";
    struct stat st;
    EXPECT_EQ(stat((root_->path() + "/small.txt").c_str(), &st), 0);
}

// The listing command of a folder: which commands reach the server of each
// kind (MLSD offered in FEAT, withheld, refused), and whose bytes come.
TEST_F(FtpStreams, AFolderIsListedWithTheCommandAskedFor) {
    TempDir root;
    mkdir((root.path() + "/raw").c_str(), 0755);
    // The two bodies differ on purpose: the name inside tells which command the received bytes
    // belong to.
    root.write("raw/.raw-listing", "-rw-r--r-- 1 u g 1 Jan 15  2009 by-list\r\n");
    root.write("raw/.raw-mlsd", "type=file;size=1;modify=20090115000000; by-mlsd\r\n");
    struct Case {
        std::vector<std::string> server;
        // The value given to the list command property; "AUTO" shows that its case does not
        // matter.
        const char* command;
        const char* sent;  // the listing commands, in order
        const char* data;  // "by-list", "by-mlsd", or "" for an error
        SInt32 error;
    } cases[] = {
        {{}, "list", "LIST", "by-list", 0},
        {{}, "mlsd", "MLSD", "by-mlsd", 0},
        {{}, "auto", "FEAT MLSD", "by-mlsd", 0},
        {{}, "AUTO", "FEAT MLSD", "by-mlsd", 0},
        {{"--feat-without-mlst"}, "auto", "FEAT LIST", "by-list", 0},
        {{"--feat-without-mlst"}, "mlsd", "MLSD", "by-mlsd", 0},
        {{"--refuse-mlsd", "500"}, "mlsd", "MLSD LIST", "by-list", 0},
        {{"--refuse-mlsd", "502"}, "auto", "FEAT MLSD LIST", "by-list", 0},
        {{"--refuse-mlsd", "550"}, "mlsd", "MLSD", "", 550},
    };
    // With "auto" FEAT is sent first, and MLSD is used only if the reply offers it; "mlsd" skips
    // FEAT and tries at once. A 500 or 502 to MLSD leads on to LIST, while a 550 is taken as the
    // answer for the folder and becomes the error.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.server.empty() ? "" : " " + c.server[0]));
        TempDir logs;
        std::string log = logs.path() + "/commands.log";
        std::vector<std::string> args = {"--root", root.path(), "--command-log", log};
        args.insert(args.end(), c.server.begin(), c.server.end());
        TestServer server;
        ASSERT_TRUE(server.start("ftp", args));
        CFReadStreamRef s =
            ftp_stream("ftp://127.0.0.1:" + std::to_string(server.port()) + "/raw/", user_);
        CFStringRef command = CFStringCreateWithCString(nullptr, c.command, kCFStringEncodingUTF8);
        // Set before read_all opens the stream, as the command has to be known when the transfer
        // starts.
        EXPECT_TRUE(CFReadStreamSetProperty(s, kCFStreamPropertyFTPListCommand, command));
        CFRelease(command);
        Recording r = read_all(s, 20);
        r.expect_well_ordered();
        if (c.error == 0) {
            EXPECT_TRUE(r.ended());
            EXPECT_NE(r.data.find(c.data), std::string::npos) << r.data;
            // The other body must be absent as well, so that a fallback does not mix two listings.
            EXPECT_EQ(r.data.find(std::string(c.data) == "by-list" ? "by-mlsd" : "by-list"), std::string::npos);
        } else {
            EXPECT_EQ(r.error.domain, kCFStreamErrorDomainFTP);
            EXPECT_EQ(r.error.error, c.error);
        }
        std::ifstream in(log);
        std::string line, sent;
        while (std::getline(in, line)) {
            // A command without arguments, such as FEAT, has no blank; find then gives npos and
            // substr takes the whole line.
            std::string verb = line.substr(0, line.find(' '));
            // Login and path commands are left out. NLST is kept although no row expects it, so
            // that an unwanted one would make the comparison fail.
            if (verb == "FEAT" || verb == "MLSD" || verb == "LIST" || verb == "NLST")
                sent += (sent.empty() ? "" : " ") + verb;
        }
        EXPECT_EQ(sent, c.sent);
    }
    CFReadStreamRef s = ftp_stream(url("/"), user_);
    // Only known values are taken: another listing command, an empty text and the similar MLST are
    // refused when the property is set.
    for (const char* bad : {"nlst", "", "MLST"}) {
        CFStringRef value = CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8);
        EXPECT_FALSE(CFReadStreamSetProperty(s, kCFStreamPropertyFTPListCommand, value)) << bad;
        CFRelease(value);
    }
    // The value must be a string; a boolean is refused too.
    EXPECT_FALSE(CFReadStreamSetProperty(s, kCFStreamPropertyFTPListCommand, kCFBooleanTrue));
    CFRelease(s);
}

// The scheme is checked when the stream is made, for reading and writing alike, so a wrong URL
// gives null and not a stream that fails in Open.
TEST(FtpStreamCreation, OnlyFtpURLsMakeFtpStreams) {
    for (const char* u : {"http://127.0.0.1/x", "file:///tmp/x"}) {
        CFURLRef url = make_url(u);
        EXPECT_EQ(CFReadStreamCreateWithFTPURL(nullptr, url), nullptr) << u;
        EXPECT_EQ(CFWriteStreamCreateWithFTPURL(nullptr, url), nullptr) << u;
        CFRelease(url);
    }
}

}  // namespace
