// Matrices: objects of class "trell_matrix", named by a unique symbol, with
// the methods getinfo(info*), setinfo(info*) -> 0 or non-zero,
// getdata(void**), lock(long) -> previous state, clear().
//
// Layout: dimstride[0] = planecount * the type's size (char 1, long 8,
// float32 4, float64 8); dimstride[1] = dimstride[0] * dim[0] rounded up to a
// multiple of 16 bytes (rows are padded, so code that ignores the strides is
// caught); dimstride[i] = dimstride[i-1] * dim[i-1] for i >= 2. size =
// dimstride[last] * dim[last]. A dimension of size 0 gives no data:
// getdata then gives null. Entries past dimcount are 0.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

struct Matrix {
    norv_object ob;
    trell_matrix_info info;
    char* data;  // null when size is 0
    long locked;
    bool has_max;  // test hook: setinfo keeps at most max_w x max_h
    long max_w, max_h;
    norv_symbol* name;
};

constexpr long kRowAlign = NORV_MATRIX_ROW_ALIGN;
constexpr long kMaxPlanes = 32;

long type_size(norv_symbol* type) {
    if (type == _trell_sym_char)
        return 1;
    if (type == _trell_sym_long)
        return 8;
    if (type == _trell_sym_float32)
        return 4;
    if (type == _trell_sym_float64)
        return 8;
    return 0;
}

Matrix* as_matrix(void* m) {
    return class_of(m) == matrix_class() ? static_cast<Matrix*>(m) : nullptr;
}

// Fills strides and size for the geometry in info; false when it is invalid
// or its size does not fit a long.
bool layout(trell_matrix_info* info) {
    long ts = type_size(info->type);
    if (!ts || info->planecount < 1 || info->planecount > kMaxPlanes || info->dimcount < 1 ||
        info->dimcount > NORV_MATRIX_MAXDIMS)
        return false;
    long stride = ts * info->planecount;  // bytes of one cell, then of one step of each dimension
    long size = 0;
    for (long i = 0; i < NORV_MATRIX_MAXDIMS; i++) {
        if (i >= info->dimcount) {
            info->dim[i] = 0;
            info->dimstride[i] = 0;
            continue;
        }
        if (info->dim[i] < 0)
            return false;
        info->dimstride[i] = stride;
        if (__builtin_mul_overflow(stride, info->dim[i], &size))
            return false;
        stride = size;
        if (i == 0) {  // rows are padded
            if (__builtin_add_overflow(stride, kRowAlign - 1, &stride))
                return false;
            stride = stride / kRowAlign * kRowAlign;
        }
    }
    // A zero dimension empties the whole matrix.
    for (long i = 0; i < info->dimcount; i++)
        if (info->dim[i] == 0)
            size = 0;
    info->size = size;
    return true;
}

void* matrix_getinfo(void* m, trell_matrix_info* out) {
    Matrix* x = as_matrix(m);
    if (!x || !out)
        return reinterpret_cast<void*>(1L);
    *out = x->info;
    return nullptr;
}

// Takes type, planecount, dimcount and dims from in (flags too); strides and
// size are the matrix's own. The data is zero-filled (a block of the same
// size is reused). Non-zero (and
// the matrix unchanged) for an invalid geometry or when out of memory.
void* matrix_setinfo(void* m, const trell_matrix_info* in) {
    Matrix* x = as_matrix(m);
    if (!x || !in)
        return reinterpret_cast<void*>(1L);
    trell_matrix_info info = *in;
    if (x->has_max) {
        if (x->max_w >= 0 && info.dimcount >= 1 && info.dim[0] > x->max_w)
            info.dim[0] = x->max_w;
        if (x->max_h >= 0 && info.dimcount >= 2 && info.dim[1] > x->max_h)
            info.dim[1] = x->max_h;
    }
    if (!layout(&info))
        return reinterpret_cast<void*>(1L);
    // A matrix that keeps its size keeps its block: clearing resident pages
    // is far cheaper than faulting in a new block of the same size.
    if (x->data && info.size == x->info.size) {
        memset(x->data, 0, (size_t)info.size);
        x->info = info;
        return nullptr;
    }
    char* data = nullptr;
    if (info.size > 0) {
        data = static_cast<char*>(mem_alloc(info.size, true));
        if (!data)
            return reinterpret_cast<void*>(1L);
    }
    mem_free(x->data);
    x->data = data;
    x->info = info;
    return nullptr;
}

void* matrix_getdata(void* m, void** out) {
    Matrix* x = as_matrix(m);
    if (!out)
        return reinterpret_cast<void*>(1L);
    *out = x ? x->data : nullptr;
    return nullptr;
}

void* matrix_lock(void* m, long lock) {
    Matrix* x = as_matrix(m);
    if (!x)
        return nullptr;
    long previous = x->locked;
    x->locked = lock;
    return reinterpret_cast<void*>(previous);
}

void* matrix_clear(void* m) {
    Matrix* x = as_matrix(m);
    if (x && x->data)
        memset(x->data, 0, (size_t)x->info.size);
    return nullptr;
}

// "u" + three digits of the process id + a six-digit counter, e.g. u123000001.
norv_symbol* unique_name() {
    static long counter = 0;
    for (;;) {
        char name[32];
        snprintf(name, sizeof name, "u%03d%06ld", (int)(getpid() % 1000), ++counter);
        norv_symbol* s = gensym(name);
        if (!s || !s->s_thing)
            return s;  // null: out of memory
    }
}

void* matrix_new_default() {
    return matrix_new(_trell_sym_char, 1, 1, 1);
}

void matrix_free(void* m) {
    Matrix* x = as_matrix(m);
    if (!x)
        return;
    mem_free(x->data);
    x->data = nullptr;
    if (x->name && x->name->s_thing == x)
        x->name->s_thing = nullptr;
}

}  // namespace

namespace norv_rt {

norv_class* matrix_class() {
    static norv_class* cls = [] {
        norv_class* c = class_make("trell_matrix", as_method(matrix_new_default), as_method(matrix_free),
                                   sizeof(Matrix));
        class_add_method(c, as_method(matrix_getinfo), "getinfo", MethodKind::Cant, {});
        class_add_method(c, as_method(matrix_setinfo), "setinfo", MethodKind::Cant, {});
        class_add_method(c, as_method(matrix_getdata), "getdata", MethodKind::Cant, {});
        class_add_method(c, as_method(matrix_lock), "lock", MethodKind::Cant, {});
        class_add_method(c, as_method(matrix_clear), "clear", MethodKind::Cant, {});
        class_register(c);
        return c;
    }();
    return cls;
}

// A new 2-dimensional matrix bound to its unique name, or null when out of
// memory. trell_object_new(_trell_sym_trell_matrix) makes a 1x1 char one.
void* matrix_new(norv_symbol* type, long planecount, long width, long height) {
    Matrix* x = static_cast<Matrix*>(trell_object_alloc(matrix_class()));
    if (!x)
        return nullptr;
    trell_matrix_info info;
    memset(&info, 0, sizeof info);
    info.type = type;
    info.planecount = planecount;
    info.dimcount = 2;
    info.dim[0] = width;
    info.dim[1] = height;
    if (matrix_setinfo(x, &info) != nullptr) {
        mem_free(x);
        return nullptr;
    }
    x->name = unique_name();
    if (!x->name) {
        matrix_free(x);
        mem_free(x);
        return nullptr;
    }
    x->name->s_thing = x;
    return x;
}

}  // namespace norv_rt

norv_symbol* norv_matrix_name(void* m) EXPORT_MAIN_THREAD {
    Matrix* x = as_matrix(m);
    return x ? x->name : _trell_sym_nothing;
} EXPORT_END(norv_matrix_name, nullptr)

void norv_matrix_set_max_dims(void* m, long width, long height) EXPORT_MAIN_THREAD {
    Matrix* x = as_matrix(m);
    if (!x)
        return;
    x->has_max = width >= 0 || height >= 0;
    x->max_w = width;
    x->max_h = height;
} EXPORT_END(norv_matrix_set_max_dims)
