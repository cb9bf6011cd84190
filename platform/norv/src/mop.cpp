// The matrix operator. An inner class declares one with
// trell_object_new(_trell_sym_trell_mop, inputs, outputs) as an adornment (a
// description); each wrapper object gets its own instance of the same class
// "trell_mop" from norv_trell_mop_setup_simple, with one matrix and one io
// object per input and output.
//
// The instance: attribute outputmode (long, 1; 0 stops norv_trell_mop_bang);
// methods getinputlist(), getoutputlist() (lists whose getindex(i) gives the
// i-th matrix, 0 first, or null), getinput(i), getoutput(i) (io objects,
// 1 first, or null). An io object: attribute matrixname (symbol, read-only),
// method getmatrix(), its outlet through norv_trell_mop_io_getoutlet.
#include <stddef.h>
#include <new>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

struct Io {
    norv_object ob;
    norv_symbol* matrixname;
    void* matrix;
    void* outlet;  // the wrapper's matrix outlet for an output; null for an input
};

struct MopList {
    norv_object ob;
    long count;
    Io** ios;  // borrowed from the operator
};

struct Mop {
    norv_object ob;
    long inputs;
    long outputs;
    norv_symbol* type;  // the one type of its matrices
    long outputmode;
    // An instance only:
    Io** in_io;
    Io** out_io;
    MopList* in_list;
    MopList* out_list;
};

constexpr long kMaxIo = 32;

norv_class* io_class();
norv_class* list_class();

template <typename T>
T* as(void* obj, norv_class* cls) {
    return class_of(obj) == cls ? static_cast<T*>(obj) : nullptr;
}

void* list_getindex(void* list, long i) {
    MopList* l = as<MopList>(list, list_class());
    if (!l || i < 0 || i >= l->count || !l->ios[i])
        return nullptr;
    return l->ios[i]->matrix;
}

void* mop_getinputlist(void* m) {
    Mop* x = as<Mop>(m, mop_class());
    return x ? x->in_list : nullptr;
}

void* mop_getoutputlist(void* m) {
    Mop* x = as<Mop>(m, mop_class());
    return x ? x->out_list : nullptr;
}

void* mop_getinput(void* m, long i) {
    Mop* x = as<Mop>(m, mop_class());
    return x && x->in_io && i >= 1 && i <= x->inputs ? x->in_io[i - 1] : nullptr;
}

void* mop_getoutput(void* m, long i) {
    Mop* x = as<Mop>(m, mop_class());
    return x && x->out_io && i >= 1 && i <= x->outputs ? x->out_io[i - 1] : nullptr;
}

void* io_getmatrix(void* io) {
    Io* x = as<Io>(io, io_class());
    return x ? x->matrix : nullptr;
}

long io_matrixname_set(void*, void*, long, norv_atom*) {
    return 1;  // an io keeps the matrix it was made with
}

void io_free(void* io) {
    Io* x = as<Io>(io, io_class());
    if (x && x->matrix)
        object_destroy(x->matrix);
}

void destroy_ios(Io** ios, long n) {
    if (!ios)
        return;
    for (long i = 0; i < n; i++)
        object_destroy(ios[i]);
    mem_free(ios);
}

void mop_free_fn(void* m) {
    Mop* x = as<Mop>(m, mop_class());
    if (!x)
        return;
    if (x->in_list)
        object_destroy(x->in_list);
    if (x->out_list)
        object_destroy(x->out_list);
    destroy_ios(x->in_io, x->inputs);
    destroy_ios(x->out_io, x->outputs);
}

norv_class* io_class() {
    static norv_class* cls = [] {
        norv_class* c = class_make("trell_mop_io", nullptr, as_method(io_free), sizeof(Io));
        c->attrs.push_back(attr_make("matrixname", _trell_sym_symbol, 0, nullptr, as_method(io_matrixname_set),
                                     offsetof(Io, matrixname)));
        class_add_method(c, as_method(io_getmatrix), "getmatrix", MethodKind::Cant, {});
        class_register(c);
        return c;
    }();
    return cls;
}

norv_class* list_class() {
    static norv_class* cls = [] {
        norv_class* c = class_make("trell_mop_list", nullptr, nullptr, sizeof(MopList));
        class_add_method(c, as_method(list_getindex), "getindex", MethodKind::Cant, {});
        class_register(c);
        return c;
    }();
    return cls;
}

// One io per input or output, each with its own matrix; null when out of memory.
Io** make_ios(long n, norv_symbol* type, Obex* ex, bool outputs) {
    Io** ios = static_cast<Io**>(mem_alloc((n > 0 ? n : 1) * (long)sizeof(Io*), true));
    if (!ios)
        return nullptr;
    for (long i = 0; i < n; i++) {
        Io* io = static_cast<Io*>(trell_object_alloc(io_class()));
        void* matrix = io ? matrix_new(type, 1, 1, 1) : nullptr;
        if (!matrix) {
            mem_free(io);
            destroy_ios(ios, i);
            return nullptr;
        }
        io->matrix = matrix;
        io->matrixname = norv_matrix_name(matrix);
        if (outputs && i < (long)ex->outlets.size() && !ex->outlets[i]->dumpout)
            io->outlet = ex->outlets[i];
        ios[i] = io;
    }
    return ios;
}

MopList* make_list(Io** ios, long n) {
    MopList* l = static_cast<MopList*>(trell_object_alloc(list_class()));
    if (l) {
        l->count = n;
        l->ios = ios;
    }
    return l;
}

Mop* description_of(void* inner) {
    norv_class* cls = class_of(inner);
    if (!cls)
        return nullptr;
    for (void* ad : cls->adornments)
        if (Mop* m = as<Mop>(ad, mop_class()))
            return m;
    return nullptr;
}

}  // namespace

namespace norv_rt {

norv_class* mop_class() {
    static norv_class* cls = [] {
        norv_class* c = class_make("trell_mop", nullptr, as_method(mop_free_fn), sizeof(Mop));
        c->attrs.push_back(attr_make("outputmode", _trell_sym_long, 0, nullptr, nullptr, offsetof(Mop, outputmode)));
        class_add_method(c, as_method(mop_getinputlist), "getinputlist", MethodKind::Cant, {});
        class_add_method(c, as_method(mop_getoutputlist), "getoutputlist", MethodKind::Cant, {});
        class_add_method(c, as_method(mop_getinput), "getinput", MethodKind::Cant, {});
        class_add_method(c, as_method(mop_getoutput), "getoutput", MethodKind::Cant, {});
        class_register(c);
        return c;
    }();
    return cls;
}

// Kept by the inner class for the life of the process. Null for counts
// beyond 32 or when out of memory.
void* mop_description_new(long inputs, long outputs) {
    if (inputs < 0 || inputs > kMaxIo || outputs < 0 || outputs > kMaxIo)
        return nullptr;
    Mop* m = static_cast<Mop*>(trell_object_alloc(mop_class()));
    if (!m)
        return nullptr;
    m->inputs = inputs;
    m->outputs = outputs;
    m->type = _trell_sym_char;
    m->outputmode = 1;
    return m;
}

long mop_class_outputs(norv_class* inner) {
    if (!inner)
        return 0;
    for (void* ad : inner->adornments)
        if (Mop* m = as<Mop>(ad, mop_class()))
            return m->outputs;
    return 0;
}

void ensure_builtin_classes() {
    static bool done = false;
    if (done)
        return;
    done = true;
    attr_record_class();
    matrix_class();
    mop_class();
    io_class();
    list_class();
    patcher_class();
}

}  // namespace norv_rt

long trell_mop_single_type(void* mop, norv_symbol* type) EXPORT_MAIN_THREAD {
    Mop* m = as<Mop>(mop, mop_class());
    if (!m || !type)
        return 1;
    m->type = type;
    return 0;
} EXPORT_END(trell_mop_single_type, 0)

// Runs once at the wrapper's creation: keeps inner as the wrapper's inner
// object and builds the matrix operator from the inner class's description
// (none: no operator). Creation arguments are left to norv_trell_attr_args.
// Non-zero when out of memory (the wrapper then has no operator).
long norv_trell_mop_setup_simple(void* x, void* inner, long argc, norv_atom* argv) EXPORT_MAIN_THREAD {
    (void)argc;
    (void)argv;
    Obex* ex = obex_of(x);
    if (!ex)
        return 1;
    ex->inner = static_cast<norv_object*>(inner);
    Mop* desc = description_of(inner);
    if (!desc)
        return 0;
    norv_trell_mop_free(x);
    Mop* m = static_cast<Mop*>(trell_object_alloc(mop_class()));
    if (!m)
        return 1;
    m->inputs = desc->inputs;
    m->outputs = desc->outputs;
    m->type = desc->type;
    m->outputmode = 1;
    m->in_io = make_ios(m->inputs, m->type, ex, false);
    m->out_io = m->in_io ? make_ios(m->outputs, m->type, ex, true) : nullptr;
    m->in_list = m->out_io ? make_list(m->in_io, m->inputs) : nullptr;
    m->out_list = m->in_list ? make_list(m->out_io, m->outputs) : nullptr;
    if (!m->out_list) {
        if (!m->in_io)
            m->inputs = 0;
        if (!m->out_io)
            m->outputs = 0;
        object_destroy(m);
        return 1;
    }
    try {
        ex->adornments.push_back(m);
    } catch (const std::bad_alloc&) {
        object_destroy(m);
        return 1;
    }
    return 0;
} EXPORT_END(norv_trell_mop_setup_simple, 1)

void norv_trell_mop_free(void* x) EXPORT_MAIN_THREAD {
    Obex* ex = obex_of(x);
    if (!ex)
        return;
    for (size_t i = 0; i < ex->adornments.size(); i++) {
        if (class_of(ex->adornments[i]) == mop_class()) {
            void* m = ex->adornments[i];
            ex->adornments.erase(ex->adornments.begin() + (long)i);
            object_destroy(m);
            return;
        }
    }
} EXPORT_END(norv_trell_mop_free)

// Sends "trell_matrix NAME" from each output's outlet. Non-zero without an operator.
long norv_trell_mop_bang(void* x) EXPORT_MAIN_THREAD {
    Mop* m = static_cast<Mop*>(norv_trell_obex_adornment_get(x, _trell_sym_trell_mop));
    if (!m)
        return 1;
    if (m->outputmode == 0)
        return 0;
    for (long i = 0; i < m->outputs; i++) {
        Io* io = m->out_io[i];
        if (!io->outlet)
            continue;
        norv_atom a;
        trell_atom_setsym(&a, io->matrixname);
        outlet_anything(io->outlet, _trell_sym_trell_matrix, 1, &a);
    }
    return 0;
} EXPORT_END(norv_trell_mop_bang, 1)

void* norv_trell_mop_io_getoutlet(void* io) EXPORT_MAIN_THREAD {
    Io* x = as<Io>(io, io_class());
    return x ? x->outlet : nullptr;
} EXPORT_END(norv_trell_mop_io_getoutlet, nullptr)

void* norv_object_output_matrix(void* obj) EXPORT_MAIN_THREAD {
    Mop* m = static_cast<Mop*>(norv_trell_obex_adornment_get(obj, _trell_sym_trell_mop));
    if (!m || m->outputs < 1)
        return nullptr;
    return m->out_io[0]->matrix;
} EXPORT_END(norv_object_output_matrix, nullptr)
