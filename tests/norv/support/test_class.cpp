/*
 * Defines a matrix class and a wrapper class around it, and records their handler calls as text.
 * ensure_test_class hands test_main to the runtime under a module name; test_main describes the
 * inner class first, since the wrapper looks it up by name. Creating an object then goes through
 * new_test_obj to obj_new, which joins a wrapper, an inner object and the matrix operator. The
 * handlers append to the global test_calls, which outlives any one object, so tests have to clear
 * it themselves.
 */
#include "support/test_class.h"

#include <stddef.h>

#include "support/recorder.h"

std::vector<std::string> test_calls;
long test_again_runs = 0;

namespace {

norv_class* g_class = nullptr;
void* g_inner_class = nullptr;

// Goes through a plain function pointer type so that handlers of any signature fit the one type
// the registration calls take. The compiler no longer checks the signature, so it must match the
// kind given at registration.
template <typename F>
norv_method as_method(F fn) {
    return reinterpret_cast<norv_method>(reinterpret_cast<void (*)(void)>(fn));
}

void record(norv_symbol* s, long argc, norv_atom* argv) {
    test_calls.push_back(format_message(s, argc, argv));
}

void* inner_new() {
    test_inner* x = static_cast<test_inner*>(trell_object_alloc(g_inner_class));
    return x;
}

void inner_free(test_inner*) {}

// Records which of the two pointers were non-null, as in "adapt - out", and returns a fixed 42 so
// that a caller can check the return value too.
long inner_adapt(test_inner* x, void* inputs, void* outputs) {
    (void)x;
    test_calls.push_back(std::string("adapt ") + (inputs ? "in" : "-") + " " + (outputs ? "out" : "-"));
    return 42;
}

void obj_later(test_obj*, norv_symbol* s, long argc, norv_atom* argv) { record(s, argc, argv); }
void obj_latest(test_obj*, norv_symbol* s, long argc, norv_atom* argv) { record(s, argc, argv); }
void obj_now(test_obj*, norv_symbol* s, long argc, norv_atom* argv) { record(s, argc, argv); }

// "selfdestruct" frees its own object from inside the handler, as a patch
// may do in reaction to a message.
void obj_selfdestruct(test_obj* x, norv_symbol* s, long argc, norv_atom* argv) {
    // Recorded before the free, because x must not be used once freeobject has run.
    record(s, argc, argv);
    freeobject(x);
}

// Sends its own selector again on each run. It is registered with defer_low, so the new call is
// queued instead of recursing here.
void obj_again(test_obj* x, norv_symbol* s, long, norv_atom*) {
    test_again_runs++;
    norv_object_send(x, s, 0, nullptr);
}

void obj_assist(test_obj*, void* box, long kind, long index, char* text) {
    snprintf(text, 64, "%s %ld%s", kind == 1 ? "in" : "out", index, box ? " box" : "");
}

// Serves both ways of asking for a value. With no array given it allocates one atom, which the
// caller must release with trell_freebytes; otherwise it writes into the caller's array. A stored
// 40 is reported as 4, and a failed allocation returns 1 with *argc untouched.
long scaled_get(test_obj* x, void*, long* argc, norv_atom** argv) {
    if (*argc == 0 || !*argv) {
        *argv = static_cast<norv_atom*>(trell_getbytes(sizeof(norv_atom)));
        if (!*argv)
            return 1;
    }
    *argc = 1;
    trell_atom_setlong(*argv, x->scaled / 10);
    return 0;
}

long scaled_set(test_obj* x, void*, long argc, norv_atom* argv) {
    // Without a value the field keeps its content and the call still succeeds.
    if (argc > 0 && argv)
        x->scaled = trell_atom_getlong(argv) * 10;
    return 0;
}

// Builds the object in a fixed order: wrapper, inner object, operator, default values, and
// attribute arguments last so that they override the defaults. If the inner object can't be made,
// the wrapper is released and creation returns null.
void* obj_new(norv_symbol*, long argc, norv_atom* argv) {
    test_obj* x = static_cast<test_obj*>(norv_trell_obex_new(g_class, gensym("test_inner")));
    if (!x)
        return nullptr;
    void* inner = trell_object_new(gensym("test_inner"));
    if (!inner) {
        freeobject(x);
        return nullptr;
    }
    norv_trell_mop_setup_simple(x, inner, argc, argv);
    x->flag = 1;
    x->count = 7;
    x->name = gensym("default");
    x->gain = 0.5f;
    // The symbol "#P" points to a patch only while one is bound; without one, patch_file stays
    // null.
    void* patch = gensym("#P")->s_thing;
    x->patch_file = patch ? object_attr_getsym(patch, gensym("filepath")) : nullptr;
    norv_trell_attr_args(x, argc, argv);
    return x;
}

// The extension data goes last, because the inner object is fetched through it one step earlier.
void obj_free(test_obj* x) {
    norv_trell_mop_free(x);
    trell_object_free(norv_trell_obex_trellob_get(x));
    norv_trell_obex_free(x);
}

void add_attr(void* target, bool wrapper, const char* name, norv_symbol* type, norv_method get, norv_method set,
              long offset) {
    // A null getter and setter select the standard accessors, which work on the field at offset.
    // Custom accessors, as for "scaled", find the field themselves and pass offset 0.
    void* attr = trell_object_new(_trell_sym_trell_attr_offset, name, type, 0L, get, set, offset);
    if (wrapper)
        norv_trell_classex_addattr(target, attr);
    else
        trell_class_addattr(target, attr);
}

int test_main() {
    g_inner_class = trell_class_new("test_inner", as_method(inner_new), as_method(inner_free),
                                    (long)sizeof(test_inner), 0);
    // Describes an operator with no matrix inputs and one output, restricted to char data below.
    void* mop = trell_object_new(_trell_sym_trell_mop, 0L, 1L);
    trell_mop_single_type(mop, _trell_sym_char);
    trell_class_addadornment(g_inner_class, mop);
    add_attr(g_inner_class, false, "dlsize", _trell_sym_long, nullptr, nullptr, (long)offsetof(test_inner, dlsize));
    trell_class_addmethod(g_inner_class, as_method(inner_adapt), "matrix_adapt", NORV_ARG_CANT, 0);
    trell_class_register(g_inner_class);

    setup(&g_class, as_method(obj_new), as_method(obj_free), (long)sizeof(test_obj), nullptr, NORV_ARG_GIMME, 0);
    void* cx = norv_trell_classex_setup((long)offsetof(test_obj, obex));
    void* inner = trell_class_findbyname(gensym("test_inner"));
    norv_trell_classex_mop_wrap(cx, inner, NORV_MOP_FLAG_NO_MATRIX_INLETS);  // the runtime answers outputmatrix
    norv_trell_classex_standard_wrap(cx, inner, 0L);
    add_attr(cx, true, "flag", _trell_sym_char, nullptr, nullptr, (long)offsetof(test_obj, flag));
    // Shares the offset of "flag", so a write through either name is seen through the other.
    add_attr(cx, true, "flagalias", _trell_sym_char, nullptr, nullptr, (long)offsetof(test_obj, flag));
    add_attr(cx, true, "count", _trell_sym_long, nullptr, nullptr, (long)offsetof(test_obj, count));
    add_attr(cx, true, "name", _trell_sym_symbol, nullptr, nullptr, (long)offsetof(test_obj, name));
    add_attr(cx, true, "gain", _trell_sym_float32, nullptr, nullptr, (long)offsetof(test_obj, gain));
    add_attr(cx, true, "scaled", _trell_sym_long, as_method(scaled_get), as_method(scaled_set), 0);
    norv_addmethod_defer_low(cx, as_method(obj_later), "later");
    norv_addmethod_usurp_low(cx, as_method(obj_latest), "latest");
    norv_addmethod_defer_low(cx, as_method(obj_selfdestruct), "selfdestruct");
    norv_addmethod_defer_low(cx, as_method(obj_again), "again");
    addmess(as_method(obj_now), "now", NORV_ARG_GIMME, 0);
    addmess(as_method(obj_assist), "assist", NORV_ARG_CANT, 0);
    return 0;
}

}  // namespace

void ensure_test_class() {
    static bool done = false;
    if (done)
        return;
    // Later calls return early, so the module is registered once per process.
    done = true;
    norv_register_module("test.obj", test_main);
}

// Takes the vector by value because the runtime wants a pointer to non-const atoms.
test_obj* new_test_obj(std::vector<norv_atom> args) {
    ensure_test_class();
    return static_cast<test_obj*>(norv_object_create("test.obj", (long)args.size(), args.data()));
}

norv_atom long_atom(long v) {
    norv_atom a;
    trell_atom_setlong(&a, v);
    return a;
}

norv_atom float_atom(double v) {
    norv_atom a;
    trell_atom_setfloat(&a, v);
    return a;
}

norv_atom sym_atom(const char* s) {
    norv_atom a;
    trell_atom_setsym(&a, gensym(s));
    return a;
}
