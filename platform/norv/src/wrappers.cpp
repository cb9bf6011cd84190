// Wrapper objects: the extension record (inner object, adornments, outlets),
// the dump outlet, outlets and attribute arguments.
#include <string.h>

#include <new>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

void no_output(void*, void*, int, int, norv_symbol*, long, const norv_atom*) {}

norv_outlet_fn g_outlet = no_output;
void* g_outlet_ctx = nullptr;

// The extension pointer also goes into the record's obex field, when the
// class extension names one inside the record.
void store_obex_field(void* x, Obex* ex) {
    norv_class* cls = class_of(x);
    ClassEx* cx = cls ? cls->classex : nullptr;
    if (!cx || cx->obex_offset < (long)sizeof(norv_object) ||
        cx->obex_offset > cls->size - (long)sizeof(void*))
        return;
    memcpy(static_cast<char*>(x) + cx->obex_offset, &ex, sizeof ex);
}

bool is_attr_name(const norv_atom& a) {
    return a.a_type == NORV_ATOM_SYM && a.a_w.w_sym && a.a_w.w_sym->s_name[0] == '@';
}

}  // namespace

namespace norv_rt {

void outlet_send(Outlet* o, norv_symbol* sel, long argc, const norv_atom* argv) {
    if (!o)
        return;
    g_outlet(g_outlet_ctx, o->owner, o->index, o->dumpout ? 1 : 0, sel ? sel : _trell_sym_nothing, argc, argv);
}

// Objects without a dump outlet report with index -1.
void report_to_dumpout(void* obj, norv_symbol* sel, long argc, norv_atom* argv) {
    Obex* ex = obex_of(obj);
    if (ex && ex->dumpout) {
        outlet_send(ex->dumpout, sel, argc, argv);
        return;
    }
    g_outlet(g_outlet_ctx, obj, -1, 1, sel ? sel : _trell_sym_nothing, argc, argv);
}

}  // namespace norv_rt

// A null fn restores the default, which prints nothing.
void norv_set_outlet_handler(norv_outlet_fn fn, void* ctx) EXPORT_MAIN_THREAD {
    g_outlet = fn ? fn : no_output;
    g_outlet_ctx = fn ? ctx : nullptr;
} EXPORT_END(norv_set_outlet_handler)

// The record is zero-filled; its outlets exist at once: one matrix outlet per
// output of the matrix operator it wraps (none when it wraps none), then the
// dump outlet. Null when out of memory.
void* norv_trell_obex_new(struct norv_class* cls, norv_symbol* innerclass) EXPORT_MAIN_THREAD {
    (void)innerclass;
    if (!cls)
        return nullptr;
    norv_object* x = static_cast<norv_object*>(trell_object_alloc(cls));
    if (!x)
        return nullptr;
    long matrix_outlets = cls->classex && cls->classex->mop_inner ? mop_class_outputs(cls->classex->mop_inner) : 0;
    Obex* ex = nullptr;
    try {
        ex = new Obex();
        ex->outlets.reserve((size_t)matrix_outlets + 1);  // the pushes below cannot fail
        for (long i = 0; i < matrix_outlets; i++)
            ex->outlets.push_back(new Outlet{x, (int)i, false});
        ex->dumpout = new Outlet{x, (int)matrix_outlets, true};
        ex->outlets.push_back(ex->dumpout);
    } catch (const std::bad_alloc&) {
        if (ex) {
            for (Outlet* o : ex->outlets)
                delete o;
            delete ex;
        }
        mem_free(x);  // never made: no free function runs
        return nullptr;
    }
    x->o_runtime = ex;
    store_obex_field(x, ex);
    return x;
} EXPORT_END(norv_trell_obex_new, nullptr)

// Frees the outlets and the adornments still attached (the matrix
// operator, unless norv_trell_mop_free ran). Not the inner object, not the record.
void norv_trell_obex_free(void* x) EXPORT_MAIN_THREAD {
    Obex* ex = obex_of(x);
    if (!ex)
        return;
    std::vector<void*> adornments;
    adornments.swap(ex->adornments);
    for (void* ad : adornments)
        object_destroy(ad);
    for (Outlet* o : ex->outlets)
        delete o;
    delete ex;
    static_cast<norv_object*>(x)->o_runtime = nullptr;
    store_obex_field(x, nullptr);
} EXPORT_END(norv_trell_obex_free)

void* norv_trell_obex_trellob_get(void* x) EXPORT_MAIN_THREAD {
    Obex* ex = obex_of(x);
    return ex ? ex->inner : nullptr;
} EXPORT_END(norv_trell_obex_trellob_get, nullptr)

void* norv_trell_obex_adornment_get(void* x, norv_symbol* classname) EXPORT_MAIN_THREAD {
    Obex* ex = obex_of(x);
    if (!ex)
        return nullptr;
    for (void* ad : ex->adornments)
        if (class_of(ad) && class_of(ad)->name == classname)
            return ad;
    return nullptr;
} EXPORT_END(norv_trell_obex_adornment_get, nullptr)

void norv_trell_obex_dumpout(void* x, norv_symbol* sel, long argc, norv_atom* argv) EXPORT_MAIN_THREAD {
    report_to_dumpout(x, sel, argc, argv);
} EXPORT_END(norv_trell_obex_dumpout)

// Returns null.
void* outlet_anything(void* outlet, norv_symbol* sel, short argc, norv_atom* argv) EXPORT_MAIN_THREAD {
    outlet_send(static_cast<Outlet*>(outlet), sel, argc, argv);
    return nullptr;
} EXPORT_END(outlet_anything, nullptr)

// Applies "@name v1 v2 ... @other ..." in order; atoms before the first
// "@name" are left to the matrix operator's setup. An unknown name posts
// "NAME: no such attribute" on the object and the rest still applies.
// Returns the number of unknown names (0: all applied).
long norv_trell_attr_args(void* x, long argc, norv_atom* argv) EXPORT_MAIN_THREAD {
    if (!x || !argv || argc <= 0)
        return 0;
    long i = 0;
    while (i < argc && !is_attr_name(argv[i]))
        i++;
    long unknown = 0;
    while (i < argc) {
        const char* name = argv[i].a_w.w_sym->s_name + 1;
        long j = i + 1;
        while (j < argc && !is_attr_name(argv[j]))
            j++;
        void* owner = nullptr;
        norv_symbol* sym = name[0] ? gensym(name) : nullptr;
        Attribute* a = sym ? find_attr(x, sym, &owner) : nullptr;
        if (a) {
            attr_set(owner, a, j - i - 1, argv + i + 1);
        } else {
            trell_object_error(x, "%s: no such attribute", name);
            unknown++;
        }
        i = j;
    }
    return unknown;
} EXPORT_END(norv_trell_attr_args, 0)
