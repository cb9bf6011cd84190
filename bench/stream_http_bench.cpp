// Reads a large file over loopback HTTP (nginx from tests/support/serve.py)
// with the stream layer in 32768-byte reads, and the same URL with
// `curl -s -o /dev/null`, alternately, and prints the throughput of each,
// their ratio, and the peak RSS of each side. The layer runs a small file
// first and the large one after it: its peak RSS must not grow between the
// two.
//
//   stream_http_bench [SIZE_MIB [RUNS]]     (default 1024 MiB, 3 runs)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "../tests/cf/first_line.h"
#include "cf.h"
#include "test_servers.h"

namespace {

using streamtest::now;

// User plus system time used by this process so far, over all its threads. The total only grows,
// so main subtracts a reading taken before a run from one taken after it.
double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// The highest resident size the process has reached, not its present size. It never falls, so a
// reading covers everything done before it, and main must read the small file before the large one
// for the two to be compared.
long peak_rss_kib() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Writes mib blocks of 1 MiB each; false when the file cannot be opened, written or closed.
bool make_file(const std::string& path, size_t mib) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::vector<unsigned char> block(1 << 20);
    // A fixed seed gives the same bytes in every run. Bits 16 to 23 are taken because the low bits
    // of such a generator repeat after short periods.
    unsigned x = 12345;
    for (auto& b : block) {
        x = x * 1103515245 + 12345;
        b = static_cast<unsigned char>(x >> 16);
    }
    for (size_t i = 0; i < mib; i++) {
        // The flips stay in the block: the first MiB differs from the random block in byte 0, the
        // second in bytes 0 and 1.
        block[i % block.size()] ^= 0x5a;  // no two MiB alike
        if (fwrite(block.data(), 1, block.size(), f) != block.size()) {
            fclose(f);
            return false;
        }
    }
    // On disk before the runs: background writeback would be measured too.
    fflush(f);
    fdatasync(fileno(f));
    return fclose(f) == 0;
}

// The state of one transfer, shared by read_with_layer and its callback. Each read overwrites buf,
// so the memory held here does not depend on the file's size.
struct Reader {
    UInt8 buf[32768];
    size_t received = 0;
    bool done = false;
    bool ok = false;
    double ended_at = 0;
};

// Called from within the run loop that read_with_layer turns. A read that gives no bytes is not
// counted; only the end or error event finishes the transfer.
void on_event(CFReadStreamRef s, CFStreamEventType type, void* info) {
    auto* r = static_cast<Reader*>(info);
    if (type == kCFStreamEventHasBytesAvailable) {
        CFIndex n = CFReadStreamRead(s, r->buf, sizeof r->buf);
        if (n > 0) {
            r->received += n;
        }
    } else if (type == kCFStreamEventEndEncountered || type == kCFStreamEventErrorOccurred) {
        r->done = true;
        r->ok = type == kCFStreamEventEndEncountered;
        r->ended_at = now();
    }
}

// Seconds to read url to its end with the layer; < 0 on failure.
double read_with_layer(const std::string& url, size_t expected) {
    CFStringRef text = CFStringCreateWithCString(nullptr, url.c_str(), kCFStringEncodingUTF8);
    CFURLRef u = CFURLCreateWithString(nullptr, text, nullptr);
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
    CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, req);
    Reader r;
    // The stream gets a bare pointer to r, with no retain or release callbacks, so r must outlive
    // the stream's use of it.
    CFStreamClientContext ctx{0, &r, nullptr, nullptr, nullptr};
    CFReadStreamSetClient(s, 31, on_event, &ctx);
    CFReadStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    double t0 = now();
    CFReadStreamOpen(s);
    // With true as the last argument the loop returns after handling one source, so done is
    // checked soon after the last event. Ten minutes is the limit.
    while (!r.done && now() - t0 < 600) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true);
    }
    // After a timeout ended_at is still 0 and this is negative, but ok is then false and -1 is
    // returned.
    double took = r.ended_at - t0;
    CFReadStreamSetClient(s, 0, nullptr, nullptr);
    CFReadStreamUnscheduleFromRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    CFReadStreamClose(s);
    CFRelease(s);
    CFRelease(req);
    CFRelease(u);
    CFRelease(text);
    // The exact byte count is required too, so a body cut short does not pass as a fast run.
    return r.ok && r.received == expected ? took : -1;
}

// Seconds for `curl -s -o /dev/null url`, and its peak RSS; < 0 on failure.
double read_with_curl(const std::string& url, long* rss_kib) {
    // The clock starts before the fork, so curl's time includes starting its process.
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 gives the usage of this one child, so each run has its own peak.
    wait4(pid, &status, 0, &ru);
    double took = now() - t0;
    *rss_kib = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    if (mib == 0 || runs <= 0) {
        fprintf(stderr, "usage: stream_http_bench [SIZE_MIB [RUNS]]\n");
        return 2;
    }
    char tmpl[] = "/tmp/stream-http-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Never larger than the large file: with SIZE_MIB 4 both are 4 MiB.
    size_t small_mib = std::min<size_t>(16, mib);
    if (!make_file(dir + "/small.bin", small_mib) || !make_file(dir + "/large.bin", mib)) {
        fprintf(stderr, "cannot write the files in %s\n", dir.c_str());
        return 1;
    }
    TestServer server("http", {"--root", dir});
    int port = server.port();
    if (!server.ok()) {
        fprintf(stderr, "the HTTP server did not start: %s\n", server.error().c_str());
        return 1;
    }
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    int rc = 0;

    long rss_before = peak_rss_kib();
    if (read_with_layer(base + "/small.bin", small_mib << 20) < 0) {
        fprintf(stderr, "layer: reading the small file failed\n");
        rc = 1;
    }
    long rss_small = peak_rss_kib();

    std::vector<double> layer, curl;
    long curl_rss = 0;
    double layer_cpu = 0;
    for (int i = 0; i < runs && rc == 0; i++) {
        double cpu0 = cpu_seconds();
        double a = read_with_layer(base + "/large.bin", mib << 20);
        layer_cpu += cpu_seconds() - cpu0;
        long r = 0;
        double b = read_with_curl(base + "/large.bin", &r);
        if (a < 0 || b < 0) {
            fprintf(stderr, "run %d failed (layer %.3f s, curl %.3f s)\n", i, a, b);
            rc = 1;
            break;
        }
        layer.push_back(a);
        curl.push_back(b);
        curl_rss = std::max(curl_rss, r);
        printf("run %d: layer %.0f MB/s, curl %.0f MB/s\n", i, (mib << 20) / a / 1e6, (mib << 20) / b / 1e6);
    }
    long rss_large = peak_rss_kib();

    if (rc == 0) {
        std::sort(layer.begin(), layer.end());
        std::sort(curl.begin(), curl.end());
        // The upper middle for an even count: index 1 of 3 runs, index 2 of 4.
        double lm = layer[layer.size() / 2], cm = curl[curl.size() / 2];
        printf("file %zu MiB over loopback HTTP, %d runs, medians:\n", mib, runs);
        printf("  layer (32768-byte reads): %.0f MB/s\n", (mib << 20) / lm / 1e6);
        printf("  curl -s -o /dev/null:     %.0f MB/s\n", (mib << 20) / cm / 1e6);
        // Throughput is the inverse of time, so curl's time is on top: 2 s for the layer and 1 s
        // for curl give 0.50.
        printf("  throughput ratio layer/curl: %.2f\n", cm / lm);
        printf("  layer CPU time: %.0f%% of its wall time\n",
               100 * layer_cpu / std::accumulate(layer.begin(), layer.end(), 0.0));
        printf("  peak RSS, layer process: %ld KiB before, %ld KiB after a %zu MiB file, %ld KiB after the %zu MiB file\n",
               rss_before, rss_small, small_mib, rss_large, mib);
        printf("  peak RSS, curl: %ld KiB\n", curl_rss);
    }

    server.stop();
    // rmdir removes only an empty directory, so the files go first.
    unlink((dir + "/small.bin").c_str());
    unlink((dir + "/large.bin").c_str());
    rmdir(dir.c_str());
    return rc;
}
