// A tiny plug-in module: its main registers a class, named after the
// module's file, with one message that reports how often main ran and how
// many creation arguments the object got.
#include <stddef.h>

#include "norv.h"

namespace {

struct record {
    norv_object ob;
    void* obex;
    long argc;
};

norv_class* g_class = nullptr;
long g_mains = 0;

template <typename F>
norv_method as_method(F fn) {
    return reinterpret_cast<norv_method>(reinterpret_cast<void (*)(void)>(fn));
}

void* module_new(norv_symbol*, long argc, norv_atom*) {
    record* x = static_cast<record*>(norv_trell_obex_new(g_class, nullptr));
    if (x)
        x->argc = argc;
    return x;
}

void module_free(record* x) {
    norv_trell_obex_free(x);
}

void module_report(record* x, norv_symbol* s, long, norv_atom*) {
    norv_atom a[2];
    trell_atom_setlong(&a[0], g_mains);
    trell_atom_setlong(&a[1], x->argc);
    norv_trell_obex_dumpout(x, s, 2, a);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int main() {
    g_mains++;
    setup(&g_class, as_method(module_new), as_method(module_free), (long)sizeof(record), nullptr, NORV_ARG_GIMME, 0);
    norv_trell_classex_setup((long)offsetof(record, obex));
    addmess(as_method(module_report), "report", NORV_ARG_GIMME, 0);
    return 0;
}
