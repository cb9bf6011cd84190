// Memory: pointers, byte blocks and handles. Every block carries a small
// header with its size, so that the bytes in use can be counted and held under
// the test limit of norv_set_alloc_limit; out of memory is a null or non-zero
// result, never an abort.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "runtime.h"
#include "export_boundary.h"

namespace {

struct alignas(16) BlockHeader {
    long size;
};

long g_in_use = 0;
long g_limit = -1;
long g_handle_reallocations = 0;

bool over_limit(long more) {
    return g_limit >= 0 && (more > g_limit || g_in_use > g_limit - more);
}

BlockHeader* header_of(const void* p) {
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(BlockHeader));
}

// A handle: *h is the bytes pointer, the first member, so that the handle
// the plug-in sees is the address of this record.
struct HandleRecord {
    char* bytes;  // never null: at least one byte of capacity
    long size;
    long capacity;
    long locked;
};

HandleRecord* record_of(norv_handle h) {
    return reinterpret_cast<HandleRecord*>(h);
}

// Smallest capacity kept by a handle, so that its bytes pointer is never null.
constexpr long kHandleMinCapacity = 16;

// Blocks this large (a downloaded text, its matrix) ask for huge pages where
// the system gives them on request, which cuts their page faults about
// tenfold (47000 to 5600 for a 64 MiB text into a matrix, the rest being
// the smaller blocks). Only the 2 MiB-aligned inside of a block is advised,
// and the advice is a hint: where huge pages are off, or none are free,
// small ones serve.
constexpr long kHugePageBlock = 4L << 20;
constexpr uintptr_t kHugePage = 2UL << 20;

void advise_huge_pages(void* raw, long bytes) {
    if (bytes < kHugePageBlock)
        return;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t from = (start + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t to = (start + static_cast<uintptr_t>(bytes)) & ~(kHugePage - 1);
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

namespace norv_rt {

void* mem_alloc(long size, bool zero) {
    if (size < 0 || size > __LONG_MAX__ - (long)sizeof(BlockHeader) || over_limit(size))
        return nullptr;
    void* raw = zero ? calloc(1, sizeof(BlockHeader) + size) : malloc(sizeof(BlockHeader) + size);
    if (!raw)
        return nullptr;
    advise_huge_pages(raw, (long)sizeof(BlockHeader) + size);
    BlockHeader* h = static_cast<BlockHeader*>(raw);
    h->size = size;
    g_in_use += size;
    return h + 1;
}

void* mem_realloc(void* p, long size) {
    if (!p)
        return mem_alloc(size, false);
    BlockHeader* h = header_of(p);
    long old = h->size;
    if (size < 0 || size > __LONG_MAX__ - (long)sizeof(BlockHeader))
        return nullptr;
    if (size > old && over_limit(size - old))
        return nullptr;
    void* raw;
    if (size > old && size >= kHugePageBlock) {
        // Not realloc: it would move a mapped block with mremap, and memory
        // moved by other than a multiple of 2 MiB can never hold a huge page
        // again, so every page of the growth would fault on its own. A fresh
        // block and one copy cost less (the copies of a doubling handle add
        // up to its size once).
        raw = malloc(sizeof(BlockHeader) + size);
        if (!raw)
            return nullptr;
        advise_huge_pages(raw, (long)sizeof(BlockHeader) + size);
        memcpy(raw, h, sizeof(BlockHeader) + (size_t)old);
        free(h);
    } else {
        raw = realloc(h, sizeof(BlockHeader) + size);
        if (!raw)
            return nullptr;
    }
    h = static_cast<BlockHeader*>(raw);
    h->size = size;
    g_in_use += size - old;
    return h + 1;
}

void mem_free(void* p) {
    if (!p)
        return;
    BlockHeader* h = header_of(p);
    g_in_use -= h->size;
    free(h);
}

long mem_block_size(const void* p) {
    return p ? header_of(p)->size : 0;
}

}  // namespace norv_rt

using namespace norv_rt;

void norv_set_alloc_limit(long bytes) EXPORT_MAIN_THREAD {
    g_limit = bytes < 0 ? -1 : bytes;
} EXPORT_END(norv_set_alloc_limit)

long norv_alloc_in_use(void) EXPORT_MAIN_THREAD {
    return g_in_use;
} EXPORT_END(norv_alloc_in_use, 0)

long norv_handle_reallocations(void) EXPORT_MAIN_THREAD {
    return g_handle_reallocations;
} EXPORT_END(norv_handle_reallocations, 0)

void* sysmem_newptrclear(long size) EXPORT_MAIN_THREAD {
    return mem_alloc(size, true);
} EXPORT_END(sysmem_newptrclear, nullptr)

void sysmem_freeptr(void* p) EXPORT_MAIN_THREAD {
    mem_free(p);
} EXPORT_END(sysmem_freeptr)

void sysmem_copyptr(const void* src, void* dst, long n) EXPORT_MAIN_THREAD {
    if (src && dst && n > 0)
        memmove(dst, src, (size_t)n);
} EXPORT_END(sysmem_copyptr)

// Zero-filled as well, so that no plug-in ever reads stale bytes.
void* trell_getbytes(long size) EXPORT_MAIN_THREAD {
    return mem_alloc(size, true);
} EXPORT_END(trell_getbytes, nullptr)

void trell_freebytes(void* p) EXPORT_MAIN_THREAD {
    mem_free(p);
} EXPORT_END(trell_freebytes)

void trell_copy_bytes(void* dst, const void* src, long n) EXPORT_MAIN_THREAD {
    if (src && dst && n > 0)
        memmove(dst, src, (size_t)n);
} EXPORT_END(trell_copy_bytes)

// Null when size is negative or out of memory. New bytes are zero.
norv_handle trell_handle_new(long size) EXPORT_MAIN_THREAD {
    if (size < 0)
        return nullptr;
    HandleRecord* r = static_cast<HandleRecord*>(mem_alloc(sizeof(HandleRecord), true));
    if (!r)
        return nullptr;
    long capacity = size > kHandleMinCapacity ? size : kHandleMinCapacity;
    r->bytes = static_cast<char*>(mem_alloc(capacity, true));
    if (!r->bytes) {
        mem_free(r);
        return nullptr;
    }
    g_handle_reallocations++;
    r->size = size;
    r->capacity = capacity;
    return reinterpret_cast<norv_handle>(r);
} EXPORT_END(trell_handle_new, nullptr)

void trell_handle_free(norv_handle h) EXPORT_MAIN_THREAD {
    if (!h)
        return;
    HandleRecord* r = record_of(h);
    mem_free(r->bytes);
    mem_free(r);
} EXPORT_END(trell_handle_free)

long trell_handle_lock(norv_handle h, long lock) EXPORT_MAIN_THREAD {
    if (!h)
        return 0;
    HandleRecord* r = record_of(h);
    long previous = r->locked;
    r->locked = lock ? 1 : 0;
    return previous;
} EXPORT_END(trell_handle_lock, 0)

long trell_handle_size_get(norv_handle h) EXPORT_MAIN_THREAD {
    return h ? record_of(h)->size : 0;
} EXPORT_END(trell_handle_size_get, 0)

// Growth doubles the capacity (at least to the size asked), so appending n
// bytes in chunks reallocates O(log n) times and copies O(n) bytes. Bytes
// added are zero. Shrinking keeps the leading bytes in place; a handle
// shrunk below a quarter of its capacity while unlocked gives the rest back.
// Non-zero (and the handle unchanged) when out of memory or size < 0.
long trell_handle_size_set(norv_handle h, long size) EXPORT_MAIN_THREAD {
    if (!h || size < 0)
        return 1;
    HandleRecord* r = record_of(h);
    if (size > r->capacity) {
        long capacity = r->capacity > __LONG_MAX__ / 2 ? size : r->capacity * 2;
        if (capacity < size)
            capacity = size;
        char* bytes = static_cast<char*>(mem_realloc(r->bytes, capacity));
        if (!bytes && capacity > size) {
            capacity = size;  // the doubled block may be what does not fit
            bytes = static_cast<char*>(mem_realloc(r->bytes, capacity));
        }
        if (!bytes)
            return 1;
        g_handle_reallocations++;
        r->bytes = bytes;
        r->capacity = capacity;
    } else if (!r->locked && size < r->capacity / 4 && r->capacity > kHandleMinCapacity) {
        long capacity = size > kHandleMinCapacity ? size : kHandleMinCapacity;
        char* bytes = static_cast<char*>(mem_realloc(r->bytes, capacity));
        if (bytes) {  // a failed shrink keeps the larger block; the size still changes
            g_handle_reallocations++;
            r->bytes = bytes;
            r->capacity = capacity;
        }
    }
    if (size > r->size)
        memset(r->bytes + r->size, 0, (size_t)(size - r->size));
    r->size = size;
    return 0;
} EXPORT_END(trell_handle_size_set, 1)
