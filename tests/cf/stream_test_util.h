// Helpers of the stream tests: loopback servers started from
// tests/support/serve.py, fixture files in a temporary folder, and a client
// that reads a stream to its end through the run loop while it records the
// events it gets.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf.h"
#include "first_line.h"
#include "temp_dir.h"
#include "test_servers.h"

namespace streamtest {

// A loopback TCP port nothing listens on (bound once, then closed).
inline int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A loopback port whose TCP handshake never completes: its listener's
// queue is kept full and never accepted from, so the kernel drops every
// further SYN and a connect waits until its timeout.
class UnansweredPort {
public:
    UnansweredPort() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int& f : fillers_) {  // one fills the queue, the other waits behind it
            f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~UnansweredPort() {
        for (int f : fillers_) {
            close(f);
        }
        close(listener_);
    }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    int port() const { return port_; }

private:
    int listener_ = -1;
    int fillers_[2] = {-1, -1};
    int port_ = 0;
};

using ::TestServer;

using ::TempDir;

inline std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    fclose(f);
    return out;
}

// Deterministic binary bytes: every byte value occurs.
inline std::string binary_bytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// The fixture files every stream kind reads (name, contents).
struct Fixture {
    const char* label;
    std::string name;
    std::string bytes;
};
inline std::vector<Fixture> fixtures() {
    return {
        {"empty", "empty.bin", ""},
        {"small", "small.txt", "hello, stream\n"},
        {"binary_1MiB", "big.bin", binary_bytes(1 << 20)},
        {"blanks", "name with blanks.txt", "blanks in the name\n"},
        {"utf8", "\xc3\xbcnic\xc3\xb8" "de \xe2\x82\xac.txt", "UTF-8 name\n"},
    };
}

// Writes every fixture file into dir.
inline void write_fixtures(const TempDir& dir) {
    for (const auto& f : fixtures()) {
        dir.write(f.name, f.bytes);
    }
}

// Percent-escapes every byte a URL path may not hold as it is.
inline std::string escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline CFURLRef make_url(const std::string& text) {
    CFStringRef s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    CFURLRef u = CFURLCreateWithString(nullptr, s, nullptr);
    CFRelease(s);
    return u;
}

inline CFStringRef str(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// An FTP login: an empty user is anonymous.
struct Login {
    std::string user, password;
    bool passive = true;
};

// Sets the user and password (unless anonymous) and the mode of login on an
// FTP stream through set: CFReadStreamSetProperty or CFWriteStreamSetProperty.
template <class Stream>
void set_ftp_login(Stream s, const Login& login, Boolean (*set)(Stream, CFStreamPropertyKey, CFTypeRef)) {
    if (!login.user.empty()) {
        CFStringRef user = str(login.user), pass = str(login.password);
        EXPECT_TRUE(set(s, kCFStreamPropertyFTPUserName, user));
        EXPECT_TRUE(set(s, kCFStreamPropertyFTPPassword, pass));
        CFRelease(user);
        CFRelease(pass);
    }
    EXPECT_TRUE(set(s, kCFStreamPropertyFTPUsePassiveMode, login.passive ? kCFBooleanTrue : kCFBooleanFalse));
}

// What a client saw of a stream.
struct Recording {
    std::vector<CFStreamEventType> events;
    std::string data;
    CFStreamError error{0, 0};
    int negative_reads = 0;
    bool reentered = false;
    bool done = false;
    CFIndex read_size = 32768;  // 0: the client reads in `after` instead
    bool in_callback = false;
    // Runs at the end of every event (after the read), if set.
    std::function<void(CFReadStreamRef, CFStreamEventType)> after;

    // Checks the order of events: OpenCompleted first, data events, then
    // exactly one End or Error, last.
    void expect_well_ordered() const {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), kCFStreamEventOpenCompleted);
        int terminal = 0;
        for (size_t i = 0; i < events.size(); i++) {
            CFStreamEventType e = events[i];
            if (e == kCFStreamEventEndEncountered || e == kCFStreamEventErrorOccurred) {
                terminal++;
                EXPECT_EQ(i, events.size() - 1) << "an event followed End/Error";
            } else if (i > 0) {
                EXPECT_EQ(e, kCFStreamEventHasBytesAvailable) << "event " << i;
            }
        }
        EXPECT_EQ(terminal, 1);
        EXPECT_FALSE(reentered);
        EXPECT_EQ(negative_reads, 0) << "HasBytesAvailable without bytes";
    }

    bool ended() const { return !events.empty() && events.back() == kCFStreamEventEndEncountered; }
};

inline void record_event(CFReadStreamRef s, CFStreamEventType type, void* info) {
    auto* r = static_cast<Recording*>(info);
    if (r->in_callback) {
        r->reentered = true;
    }
    r->in_callback = true;
    r->events.push_back(type);
    if (type == kCFStreamEventHasBytesAvailable && r->read_size > 0) {
        std::vector<UInt8> buf(r->read_size);
        CFIndex n = CFReadStreamRead(s, buf.data(), r->read_size);
        if (n > 0) {
            r->data.append(reinterpret_cast<char*>(buf.data()), n);
        } else if (n < 0) {
            r->negative_reads++;
        }
    }
    if (type == kCFStreamEventEndEncountered || type == kCFStreamEventErrorOccurred) {
        r->done = true;
        r->error = CFReadStreamGetError(s);
    }
    if (r->after) {
        r->after(s, type);
    }
    r->in_callback = false;
}

// Runs the run loop until cond() holds or seconds pass; returns cond().
inline bool run_until(const std::function<bool()>& cond, double seconds) {
    double deadline = now() + seconds;
    while (!cond() && now() < deadline) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return cond();
}

inline void attach(CFReadStreamRef s, Recording* r) {
    CFStreamClientContext ctx{0, r, nullptr, nullptr, nullptr};
    CFReadStreamSetClient(s, 31, record_event, &ctx);
    CFReadStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
}

// The teardown the object uses: client cleared, unscheduled, closed, released.
inline void terminate(CFReadStreamRef s) {
    CFReadStreamSetClient(s, 0, nullptr, nullptr);
    CFReadStreamUnscheduleFromRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    CFReadStreamClose(s);
    CFRelease(s);
}

// Opens s with r as its client, runs the loop until r sees End or Error,
// and tears s down. Returns false when s does not open (r.error then holds
// why) or does not finish within seconds.
inline bool read_into(CFReadStreamRef s, Recording& r, double seconds) {
    attach(s, &r);
    if (!CFReadStreamOpen(s)) {
        r.error = CFReadStreamGetError(s);
        terminate(s);
        return false;
    }
    bool done = run_until([&] { return r.done; }, seconds);
    terminate(s);
    return done;
}

// Opens s, reads it to End or Error in read_size steps, and tears it down.
inline Recording read_all(CFReadStreamRef s, double seconds = 30, CFIndex read_size = 32768) {
    Recording r;
    r.read_size = read_size;
    read_into(s, r, seconds);
    return r;
}

// Whether every recording has seen End or Error.
inline bool all_done(const std::vector<Recording>& recs) {
    for (const auto& r : recs) {
        if (!r.done) {
            return false;
        }
    }
    return true;
}

inline CFReadStreamRef http_stream(const std::string& url, bool follow = true) {
    CFURLRef u = make_url(url);
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
    CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, req);
    CFReadStreamSetProperty(s, kCFStreamPropertyHTTPShouldAutoredirect, follow ? kCFBooleanTrue : kCFBooleanFalse);
    CFRelease(req);
    CFRelease(u);
    return s;
}

// The status of the stream's response header property, 0 when there is none.
inline CFIndex response_status(CFReadStreamRef s) {
    auto resp = (CFHTTPMessageRef)CFReadStreamCopyProperty(s, kCFStreamPropertyHTTPResponseHeader);
    if (resp == nullptr) {
        return 0;
    }
    CFIndex code = CFHTTPMessageGetResponseStatusCode(resp);
    CFRelease(resp);
    return code;
}

// Sets an environment variable for the life of this object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace streamtest
