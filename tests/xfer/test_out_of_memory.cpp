// Out of memory anywhere below the object: every C++ allocation that the
// host runtime and the stream framework make for it (records, texts,
// tables, streams) fails in turn, one per run, while an object is made, set
// up, downloads to disk and into the matrix, and goes. Each failure must end
// in the caller's ordinary error path - no exception through the C entry
// points, no abort, no partial file - and nothing else is asked of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "cf.h"
#include "host_capture.h"
#include "norv_trell_xfer.h"
#include "temp_dir.h"

namespace {

// The allocation that fails: the one numbered fail_at (from 0) after arming.
long g_fail_at = -1;
long g_count = 0;
bool g_failed = false;
int g_paused = 0;  // the test's own bookkeeping never fails

bool should_fail() {
    if (g_fail_at < 0 || g_paused > 0)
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

}  // namespace
