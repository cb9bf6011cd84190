// The inner class "trell_xfer": registration and creation. The class
// declares the matrix operator's shape (no input, one char output), holds the
// text to pack in two long attributes and packs it with matrix_adapt
// (packing.cpp).
#include "trell_xfer.h"

#include <stddef.h>

void* _trell_xfer_class = nullptr;

static void trell_xfer_addattr_long(void* cls, const char* name, long offset) {
    void* attr = trell_object_new(_trell_sym_trell_attr_offset, name, _trell_sym_long, 0x300L,
                                  (norv_method) nullptr, (norv_method) nullptr, offset);
    trell_class_addattr(cls, attr);
}

// Runs once, as the first step of the plug-in's main, so that the wrapper
// class can be built around this class. Examines no result; returns 0.
long trell_xfer_init(void) {
    _trell_xfer_class = trell_class_new("trell_xfer", as_norv_method(trell_xfer_new),
                                        as_norv_method(trell_xfer_free), (long)sizeof(trell_xfer),
                                        (int)NORV_ARG_END);

    void* mop = trell_object_new(_trell_sym_trell_mop, 0L, 1L);
    trell_mop_single_type(mop, _trell_sym_char);
    trell_class_addadornment(_trell_xfer_class, mop);

    trell_xfer_addattr_long(_trell_xfer_class, "dlbuffer", (long)offsetof(trell_xfer, dlbuffer));
    trell_xfer_addattr_long(_trell_xfer_class, "dlsize", (long)offsetof(trell_xfer, dlsize));

    trell_class_addmethod(_trell_xfer_class, as_norv_method(trell_xfer_tomatrix_adapt), "matrix_adapt",
                          (int)NORV_ARG_CANT, (int)NORV_ARG_END);
    trell_class_register(_trell_xfer_class);
    return 0;
}

// The class's creation function; the wrapper makes one inner object at its
// own creation. Returns null when the host cannot allocate the record.
trell_xfer* trell_xfer_new(void) {
    trell_xfer* x = (trell_xfer*)trell_object_alloc(_trell_xfer_class);
    if (x) {
        x->dlbuffer = 0;
        x->dlsize = 0;
    }
    return x;
}

// The record owns nothing: the text handle is only lent to it.
void trell_xfer_free(trell_xfer* x) {
    (void)x;
}
