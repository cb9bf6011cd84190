// Pointers and handles: zero-filled, resizable keeping their bytes, growing
// geometrically, and failing cleanly under the allocation limit.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "norv.h"

namespace {

// Allows extra bytes beyond what is in use now, for the length of a scope. The runtime's limit is
// an absolute total, so the current use is added; -1 lifts it again.
struct AllocLimit {
    explicit AllocLimit(long extra) { norv_set_alloc_limit(norv_alloc_in_use() + extra); }
    ~AllocLimit() { norv_set_alloc_limit(-1); }
};

}  // namespace

TEST(Memory, PointersAreZeroFilledAndCopy) {
    char* p = static_cast<char*>(sysmem_newptrclear(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(p[i], 0);
    char* q = static_cast<char*>(trell_getbytes(8));
    ASSERT_NE(q, nullptr);
    // Eight bytes cover the seven letters and the terminating zero, which the string comparison
    // below needs.
    sysmem_copyptr("abcdefg", p, 8);  // source first
    trell_copy_bytes(q, p, 8);        // destination first
    EXPECT_STREQ(q, "abcdefg");
    trell_freebytes(q);
    sysmem_freeptr(p);
    sysmem_freeptr(nullptr);
}

TEST(Memory, HandleResizeKeepsLeadingBytes) {
    norv_handle h = trell_handle_new(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(trell_handle_size_get(h), 0);
    ASSERT_EQ(trell_handle_size_set(h, 5), 0);
    memcpy(*h, "hello", 5);
    // Growing may move the block, so *h has to be read again after each resize; h itself stays
    // valid.
    ASSERT_EQ(trell_handle_size_set(h, 100000), 0);
    EXPECT_EQ(memcmp(*h, "hello", 5), 0);
    EXPECT_EQ((*h)[99999], 0) << "grown bytes are zero";
    ASSERT_EQ(trell_handle_size_set(h, 3), 0);
    EXPECT_EQ(trell_handle_size_get(h), 3);
    EXPECT_EQ(memcmp(*h, "hel", 3), 0);
    // Size 0 is a valid size and leaves a usable handle, while a negative size is refused.
    ASSERT_EQ(trell_handle_size_set(h, 0), 0);
    EXPECT_EQ(trell_handle_size_get(h), 0);
    EXPECT_NE(trell_handle_size_set(h, -1), 0);
    trell_handle_free(h);
}

TEST(Memory, HandleLockReturnsPreviousStateAndShrinkKeepsBytesInPlace) {
    norv_handle h = trell_handle_new(4096);
    EXPECT_EQ(trell_handle_lock(h, 1), 0);
    EXPECT_EQ(trell_handle_lock(h, 1), 1);
    char* before = *h;
    memcpy(*h, "text", 4);
    ASSERT_EQ(trell_handle_size_set(h, 2), 0);  // what a locked caller shortens stays put
    EXPECT_EQ(*h, before);
    EXPECT_EQ(trell_handle_lock(h, 0), 1);
    trell_handle_free(h);
}

// Grows a handle by 32 KiB at a time. Growing by a fixed step could cost up to 1024 reallocations;
// doubling from 16 bytes to 32 MiB takes log2(2^21) = 21, and the bound of 25 leaves a little
// slack.
TEST(Memory, AppendingInChunksReallocatesLogarithmically) {
    const long chunk = 32768, chunks = 1024;  // 32 MiB in all
    norv_handle h = trell_handle_new(0);
    long before = norv_handle_reallocations();
    for (long i = 0; i < chunks; i++) {
        long old = trell_handle_size_get(h);
        ASSERT_EQ(trell_handle_size_set(h, old + chunk), 0);
        (*h)[old] = (char)i;
    }
    long reallocations = norv_handle_reallocations() - before;
    EXPECT_LE(reallocations, 25) << "doubling: about log2(32 MiB / 16) reallocations";
    // Checks the first byte of each chunk, which shows that the moves kept the contents. The cast
    // wraps at 256 in the same way as when writing.
    for (long i = 0; i < chunks; i++)
        ASSERT_EQ((*h)[i * chunk], (char)i);
    trell_handle_free(h);
}

TEST(Memory, FailuresUnderTheLimitLeaveTheHandleUnchanged) {
    norv_handle h = trell_handle_new(10);
    memcpy(*h, "0123456789", 10);
    {
        // The inner scope ends the limit before the final resize, so the request for 1 MiB that
        // failed here must succeed there on the same handle.
        AllocLimit limit(1000);
        EXPECT_NE(trell_handle_size_set(h, 1 << 20), 0);
        EXPECT_EQ(trell_handle_size_get(h), 10);
        EXPECT_EQ(memcmp(*h, "0123456789", 10), 0);
        EXPECT_EQ(trell_handle_new(1 << 20), nullptr);
        EXPECT_EQ(sysmem_newptrclear(1 << 20), nullptr);
        EXPECT_EQ(trell_getbytes(1 << 20), nullptr);
        EXPECT_EQ(trell_handle_size_set(h, 500), 0) << "what fits still works";
    }
    EXPECT_EQ(trell_handle_size_set(h, 1 << 20), 0);
    EXPECT_EQ(memcmp(*h, "0123456789", 10), 0);
    trell_handle_free(h);
}

TEST(Memory, FreedBytesReturnToTheCount) {
    // Compares with a starting value instead of 0, since other allocations may be alive in this
    // process.
    long start = norv_alloc_in_use();
    norv_handle h = trell_handle_new(1000);
    trell_handle_size_set(h, 50000);
    void* p = sysmem_newptrclear(300);
    // The handle's 50000 bytes and the pointer's 300 are both counted, so the total must exceed
    // the handle's share alone.
    EXPECT_GT(norv_alloc_in_use(), start + 50000);
    trell_handle_free(h);
    sysmem_freeptr(p);
    EXPECT_EQ(norv_alloc_in_use(), start);
}

namespace {

// The VmFlags of the mapping that holds address p ("" when none does).
std::string mapping_flags(const void* p) {
    FILE* f = fopen("/proc/self/smaps", "r");
    if (!f)
        return "";
    char line[512];
    bool inside = false;
    std::string flags;
    auto at = reinterpret_cast<uintptr_t>(p);
    while (fgets(line, sizeof line, f)) {
        unsigned long from, to;
        // A line that starts with a hexadecimal range opens a new mapping, and the lines after it
        // belong to that mapping until the next range. The end address is exclusive.
        if (sscanf(line, "%lx-%lx ", &from, &to) == 2) {  // a mapping's first line
            inside = at >= from && at < to;
        } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            // Skips the 8 characters of "VmFlags:" but keeps the space after it, so a search for "
            // hg" also finds the flag in first place.
            flags = line + 8;
            break;
        }
    }
    fclose(f);
    return flags;
}

}  // namespace

// Large blocks (a downloaded text, its matrix) ask for huge pages, which cut
// their page faults about tenfold; small ones do not.
TEST(Memory, LargeBlocksAskForHugePages) {
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    void* big = trell_getbytes(16L << 20);
    ASSERT_NE(big, nullptr);
    // Looks at the middle of the block, because advice on part of a range can split it into
    // several mappings and the edges may lie in another one.
    EXPECT_NE(mapping_flags(static_cast<char*>(big) + (8L << 20)).find(" hg"), std::string::npos);
    trell_freebytes(big);

    norv_handle h = trell_handle_new(0);
    // Reaches 32 MiB in 1024 small steps, so the advice has to hold for a block that grew and not
    // only for one allocated large.
    for (long size = 32768; size <= (32L << 20); size += 32768)
        ASSERT_EQ(trell_handle_size_set(h, size), 0);
    EXPECT_NE(mapping_flags(*h + (16L << 20)).find(" hg"), std::string::npos);
    trell_handle_free(h);

    void* small = trell_getbytes(64 * 1024);
    // The flag must be absent from a 64 KiB block, which shows that the request depends on size.
    EXPECT_EQ(mapping_flags(small).find(" hg"), std::string::npos);
    trell_freebytes(small);
}
