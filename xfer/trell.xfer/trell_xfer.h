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

long trell_xfer_init(void);
trell_xfer* trell_xfer_new(void);
void trell_xfer_free(trell_xfer* x);
long trell_xfer_tomatrix_adapt(trell_xfer* x, void* inputs, void* outputs);
void trell_xfer_packmatrix(trell_xfer* x, long dimcount, long* dim, trell_matrix_info* info, char* bp);
long trell_xfer_read_char(trell_xfer* x, long* dim, trell_matrix_info* info, char* bp);
