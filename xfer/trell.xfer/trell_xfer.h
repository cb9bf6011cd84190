// The inner matrix object: holds the text to show and packs it into the
// output matrix, one line per row (a CR ends a line).
#pragma once

#include "norv.h"

struct trell_xfer {
    norv_object ob;
    long dlbuffer;  // the wrapper's text handle, lent for one matrix_adapt call
    long dlsize;    // bytes of that text
};

extern void* _trell_xfer_class;

// Four-character result codes: bytes from the most significant down.
enum : long {
    kResultINVP = 0x494E5650,  // missing object or output matrix
    kResultINVO = 0x494E564F,  // output matrix without data
    kResultEROR = 0x45524F52,  // no matrix operator
    kResultOMEM = 0x4F4D454D,  // out of memory
};

// The host keeps every handler as a norv_method and calls it through a cast
// back to its real signature; the detour through void(*)(void) says so.
template <typename F>
inline norv_method as_norv_method(F fn) {
    return reinterpret_cast<norv_method>(reinterpret_cast<void (*)(void)>(fn));
}

long trell_xfer_init(void);
trell_xfer* trell_xfer_new(void);
void trell_xfer_free(trell_xfer* x);
long trell_xfer_tomatrix_adapt(trell_xfer* x, void* inputs, void* outputs);
void trell_xfer_packmatrix(trell_xfer* x, long dimcount, long* dim, trell_matrix_info* info, char* bp);
long trell_xfer_read_char(trell_xfer* x, long* dim, trell_matrix_info* info, char* bp);
