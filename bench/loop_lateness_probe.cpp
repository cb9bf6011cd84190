// How long the run loop of the host's main thread is held up while streams
// transfer: a 1 ms periodic tick on the run loop records how late each tick
// comes, while N read streams of URL run at once (their bytes discarded).
// Run by bench/responsiveness_bench.py, which starts the servers.
//
//   loop_lateness_probe COUNT URL [USER PASSWORD]
//
// Prints one line: "ticks T max_ms M p999_ms P wall_s W ok K failed F".
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../tests/cf/first_line.h"
#include "cf.h"

namespace {

using streamtest::now;

struct Reader {
    CFReadStreamRef stream = nullptr;
    bool done = false;
    bool ok = false;
};

UInt8 sink[65536];

void on_event(CFReadStreamRef s, CFStreamEventType type, void* info) {
    auto* r = static_cast<Reader*>(info);
    if (type == kCFStreamEventHasBytesAvailable) {
        CFReadStreamRead(s, sink, sizeof sink);
    } else if (type == kCFStreamEventEndEncountered || type == kCFStreamEventErrorOccurred) {
        r->done = true;
        r->ok = type == kCFStreamEventEndEncountered;
        // Closed and released at once, from inside its callback, as the
        // object does: the connection goes back to the cache or is closed.
        CFReadStreamSetClient(s, 0, nullptr, nullptr);
        CFReadStreamUnscheduleFromRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        CFReadStreamClose(s);
        CFRelease(s);
        r->stream = nullptr;
    }
}

CFReadStreamRef make_stream(const std::string& url, const char* user, const char* password) {
    CFStringRef text = CFStringCreateWithCString(nullptr, url.c_str(), kCFStringEncodingUTF8);
    CFURLRef u = CFURLCreateWithString(nullptr, text, nullptr);
    CFRelease(text);
    CFReadStreamRef s = nullptr;
    if (url.rfind("ftp:", 0) == 0) {
        s = CFReadStreamCreateWithFTPURL(nullptr, u);
        if (user != nullptr) {
            CFStringRef cu = CFStringCreateWithCString(nullptr, user, kCFStringEncodingUTF8);
            CFStringRef cp = CFStringCreateWithCString(nullptr, password, kCFStringEncodingUTF8);
            CFReadStreamSetProperty(s, kCFStreamPropertyFTPUserName, cu);
            CFReadStreamSetProperty(s, kCFStreamPropertyFTPPassword, cp);
            CFRelease(cu);
            CFRelease(cp);
        }
    } else {
        CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
        s = CFReadStreamCreateForHTTPRequest(nullptr, req);
        CFRelease(req);
    }
    CFRelease(u);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: loop_lateness_probe COUNT URL [USER PASSWORD]\n");
        return 2;
    }
    int count = atoi(argv[1]);
    std::string url = argv[2];
    const char* user = argc == 5 ? argv[3] : nullptr;
    const char* password = argc == 5 ? argv[4] : nullptr;
    std::vector<Reader> readers(static_cast<size_t>(std::max(count, 0)));

    double t0 = now();
    for (Reader& r : readers) {
        r.stream = make_stream(url, user, password);
        if (r.stream == nullptr) {
            fprintf(stderr, "cannot make a stream for %s\n", url.c_str());
            return 1;
        }
        CFStreamClientContext ctx{0, &r, nullptr, nullptr, nullptr};
        CFReadStreamSetClient(r.stream, 31, on_event, &ctx);
        CFReadStreamScheduleWithRunLoop(r.stream, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        CFReadStreamOpen(r.stream);
    }

    // The tick: each turn asks the loop to run for 1 ms; what it takes
    // beyond that is the tick's lateness.
    std::vector<double> late;
    late.reserve(1 << 20);
    auto all_done = [&] {
        return std::all_of(readers.begin(), readers.end(), [](const Reader& r) { return r.done; });
    };
    while (!all_done() && now() - t0 < 300) {
        double before = now();
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.001, false);
        late.push_back(std::max(0.0, now() - before - 0.001));
    }
    double wall = now() - t0;
    int ok = 0;
    for (Reader& r : readers) {
        ok += r.ok ? 1 : 0;
        if (r.stream != nullptr) {
            CFReadStreamClose(r.stream);
            CFRelease(r.stream);
        }
    }
    std::sort(late.begin(), late.end());
    double max = late.empty() ? 0 : late.back();
    double p999 = late.empty() ? 0 : late[std::min(late.size() - 1, late.size() * 999 / 1000)];
    printf("ticks %zu max_ms %.2f p999_ms %.2f wall_s %.3f ok %d failed %d\n", late.size(), max * 1000,
           p999 * 1000, wall, ok, count - ok);
    return ok == count ? 0 : 1;
}
