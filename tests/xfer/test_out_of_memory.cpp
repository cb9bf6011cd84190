// Out of memory anywhere below the object: every C++ allocation that the
// host runtime and the stream framework make for it (records, texts,
// tables, streams) fails in turn, one per run, while an object is made, set
// up, downloads to disk and into the matrix, and goes; and every one of an
// HTTP and of an FTP download over loopback, on the main thread and on the
// engine thread that runs the transfer (counted apart: the two run at once).
// Each failure must end in the caller's ordinary error path - no exception
// through the C entry points or curl, no abort, no hang, no partial file,
// and (in the sanitizer build) no leak - and nothing else is asked of it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "cf.h"
#include "host_capture.h"
#include "norv_trell_xfer.h"
#include "temp_dir.h"
#include "test_servers.h"

namespace {

// The threads whose allocations are counted, each side apart.
enum Side { kMainThread, kEngineThread, kOtherThread };

Side this_side() {
    thread_local int side = -1;
    if (side < 0) {
        char name[16] = "";
        pthread_getname_np(pthread_self(), name, sizeof name);
        side = gettid() == getpid() ? kMainThread : strcmp(name, "cf-engine") == 0 ? kEngineThread : kOtherThread;
    }
    return static_cast<Side>(side);
}

// The allocation that fails: the one numbered fail_at (from 0) on the side
// g_fail_side after arming.
std::atomic<long> g_fail_at{-1};
std::atomic<int> g_fail_side{kMainThread};
std::atomic<long> g_count{0};
std::atomic<bool> g_failed{false};
thread_local int g_paused = 0;  // the test's own bookkeeping never fails

bool should_fail() {
    if (g_fail_at < 0 || g_paused > 0 || this_side() != g_fail_side)
        return false;
    if (g_count++ != g_fail_at)
        return false;
    g_failed = true;
    return true;
}

void* allocate(size_t n) {
    return should_fail() ? nullptr : malloc(n ? n : 1);
}

void* allocate_or_throw(size_t n) {
    void* p = allocate(n);
    if (!p)
        throw std::bad_alloc();
    return p;
}

}  // namespace

// The whole process's C++ allocations go through here, the shared host and
// stream libraries included.
void* operator new(size_t n) {
    return allocate_or_throw(n);
}
void* operator new[](size_t n) {
    return allocate_or_throw(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}

namespace {

struct Pause {
    Pause() { g_paused++; }
    ~Pause() { g_paused--; }
};

// What the object sent, recorded without ever failing an allocation.
std::vector<std::string>* g_lines = nullptr;

void record_outlet(void*, void*, int, int dumpout, norv_symbol* sel, long argc, const norv_atom* argv) {
    Pause p;
    if (dumpout && g_lines)
        g_lines->push_back((sel ? sel->s_name : "(null)") + format_atoms(argc, argv));
}

void record_console(void*, void*, int is_error, const char* text) {
    Pause p;
    if (g_lines)
        g_lines->push_back(std::string(is_error ? "error: " : "post: ") + text);
}

void run_until_idle(norv_trell_xfer* x) {
    for (int i = 0; i < 200 && x->active; i++)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
}

void download(norv_trell_xfer* x, const std::string& url, const char* destination) {
    norv_atom args[2];
    trell_atom_setsym(&args[0], gensym(url.c_str()));
    if (destination)
        trell_atom_setsym(&args[1], gensym(destination));
    norv_object_send(x, gensym("download"), destination ? 2 : 1, args);
    norv_queue_run();
    run_until_idle(x);
}

// One run: everything the object does here, with allocation number fail_at
// failing (or none, for -1). Fills lines with what the object sent.
void one_run(long fail_at, const TempDir& src, std::vector<std::string>* lines) {
    TempDir dest;  // a new folder each run: new folder ids, paths and symbols
    std::string text_url = "file://" + src.file("t.txt");
    std::string data_url = "file://" + src.file("data.bin");
    g_lines = lines;
    g_count = 0;
    g_failed = false;
    g_fail_at = fail_at;
    norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
    if (x) {
        norv_atom a;
        trell_atom_setsym(&a, gensym(dest.path().c_str()));
        norv_object_send(x, gensym("defaultdir"), 1, &a);
        trell_atom_setlong(&a, 1000 + fail_at);  // a number: its text is a new symbol
        norv_object_send(x, gensym("username"), 1, &a);
        download(x, data_url, nullptr);
        download(x, text_url, "matrix");
        freeobject(x);
    }
    g_fail_at = -1;
    g_lines = nullptr;

    // A download to disk left its whole file or none at all.
    Pause p;
    for (const auto& entry : std::filesystem::directory_iterator(dest.path())) {
        EXPECT_EQ(entry.path().filename(), "data.bin") << "allocation " << fail_at;
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 100000u) << "allocation " << fail_at;
    }
}

TEST(OutOfMemory, EveryAllocationBelowTheObjectFailsThroughItsCallersErrorPath) {
    register_trell_xfer();
    norv_set_outlet_handler(record_outlet, nullptr);
    norv_set_console_handler(record_console, nullptr);
    TempDir src;
    src.write("t.txt", "one\ntwo\n");
    src.write("data.bin", std::string(100000, 'd'));

    std::vector<std::string> clean;
    one_run(-1, src, &clean);
    // The notice of the numeric user name, then the two reports.
    ASSERT_EQ(clean.size(), 3u) << ::testing::PrintToString(clean);
    EXPECT_EQ(clean[0].rfind("post: trell.xfer: username was read as a number", 0), 0u) << clean[0];
    EXPECT_EQ(clean[2], "download 1 matrix");

    long runs = 0;
    for (long fail_at = 0; fail_at < 100000; fail_at++) {
        std::vector<std::string> lines;
        try {
            one_run(fail_at, src, &lines);
        } catch (const std::exception& e) {
            g_fail_at = -1;
            ADD_FAILURE() << "allocation " << fail_at << ": " << e.what() << " escaped to the test";
            continue;
        }
        if (!g_failed)
            break;  // every allocation of a run has failed once
        runs++;
        Pause p;
        for (const std::string& line : lines) {
            if (line.rfind("download ", 0) == 0) {
                EXPECT_TRUE(line.rfind("download 0", 0) == 0 || line.rfind("download 1", 0) == 0) << line;
            }
        }
    }
    EXPECT_GT(runs, 20);
    printf("%ld runs, each with one more allocation failing\n", runs);
    norv_set_outlet_handler(nullptr, nullptr);
    norv_set_console_handler(nullptr, nullptr);
}

// One download of url into a new folder with allocation fail_at of side
// failing; true when an allocation failed. The object ends it with one
// report, leaves the whole file or none, and a failure on the engine says
// why.
bool one_network_run(const std::string& url, Side side, long fail_at) {
    TempDir dest;
    std::vector<std::string> lines;
    g_lines = &lines;
    norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
    bool ended = true;
    if (x) {
        norv_atom a;
        trell_atom_setsym(&a, gensym(dest.path().c_str()));
        norv_object_send(x, gensym("defaultdir"), 1, &a);
        norv_atom args[2];
        trell_atom_setsym(&args[0], gensym(url.c_str()));
        trell_atom_setsym(&args[1], gensym("got.bin"));
        // Armed for the object's download alone: the object's set-up has
        // its sweep above, and the host's queueing of the message is the
        // host's.
        g_count = 0;
        g_failed = false;
        g_fail_side = side;
        g_fail_at = fail_at;
        {
            Pause host;
            norv_object_send(x, gensym("download"), 2, args);
        }
        norv_queue_run();
        run_until_idle(x);
        ended = !x->active;
        freeobject(x);
    }
    g_fail_at = -1;
    g_lines = nullptr;
    bool failed = g_failed;

    Pause p;
    std::string where = url + (side == kMainThread ? ", main thread" : ", engine") + ", allocation " +
                        std::to_string(fail_at);
    EXPECT_TRUE(ended) << where << ": the download did not end";
    int reports = 0;
    bool report_failed = false;
    for (const std::string& line : lines) {
        if (line.rfind("download ", 0) == 0) {
            reports++;
            report_failed = line.rfind("download 0", 0) == 0;
        }
    }
    if (x) {
        EXPECT_EQ(reports, 1) << where << ": " << ::testing::PrintToString(lines);
    }
    if (side == kEngineThread && report_failed) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "post: trell.xfer: out of memory"), lines.end())
            << where << ": " << ::testing::PrintToString(lines);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dest.path())) {
        EXPECT_EQ(entry.path().filename(), "got.bin") << where;
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 100000u) << where << ": " << ::testing::PrintToString(lines);
    }
    return failed;
}

TEST(OutOfMemory, EveryAllocationOfAnHttpAndAnFtpDownloadFailsOnlyThatDownload) {
    register_trell_xfer();
    norv_set_outlet_handler(record_outlet, nullptr);
    norv_set_console_handler(record_console, nullptr);
    TempDir root;
    root.write("data.bin", std::string(100000, 'd'));
    TestServer http("http", {"--root", root.path()});
    TestServer ftp("ftp", {"--root", root.path()});
    ASSERT_TRUE(http.ok()) << http.error();
    ASSERT_TRUE(ftp.ok()) << ftp.error();
    for (const std::string& url : {http.url("/data.bin"), ftp.url("/data.bin")}) {
        // A first download unarmed: what a process makes once (constant
        // strings, the engine and its tables) is made.
        ASSERT_FALSE(one_network_run(url, kMainThread, -1));
        for (Side side : {kMainThread, kEngineThread}) {
            long runs = 0;
            for (long fail_at = 0; fail_at < 20000; fail_at++) {
                try {
                    if (!one_network_run(url, side, fail_at))
                        break;  // every allocation of a run has failed once
                } catch (const std::exception& e) {
                    g_fail_at = -1;
                    ADD_FAILURE() << url << " allocation " << fail_at << ": " << e.what() << " escaped to the test";
                }
                runs++;
            }
            EXPECT_GE(runs, 1) << url << (side == kMainThread ? " main thread" : " engine");
            printf("%s, %s: %ld runs\n", url.c_str(), side == kMainThread ? "main thread" : "engine", runs);
        }
    }
    // Once memory is back, the same downloads succeed.
    for (const std::string& url : {http.url("/data.bin"), ftp.url("/data.bin")}) {
        std::vector<std::string> lines;
        TempDir dest;
        g_lines = &lines;
        norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
        ASSERT_NE(x, nullptr);
        norv_atom a;
        trell_atom_setsym(&a, gensym(dest.path().c_str()));
        norv_object_send(x, gensym("defaultdir"), 1, &a);
        download(x, url, "got.bin");
        freeobject(x);
        g_lines = nullptr;
        EXPECT_EQ(lines.back(), "download 1 " + dest.file("got.bin")) << ::testing::PrintToString(lines);
    }
    norv_set_outlet_handler(nullptr, nullptr);
    norv_set_console_handler(nullptr, nullptr);
}

}  // namespace
