// The patch being loaded: a "patcher" object with the symbol attribute
// filepath, bound to the symbol "#P" from norv_patch_new to norv_patch_free,
// so that objects created meanwhile find their patch (and its folder).
#include <stddef.h>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

struct Patch {
    norv_object ob;
    norv_symbol* filepath;
};

}  // namespace

namespace norv_rt {

norv_class* patcher_class() {
    static norv_class* cls = [] {
        norv_class* c = class_make("patcher", nullptr, nullptr, sizeof(Patch));
        c->attrs.push_back(attr_make("filepath", _trell_sym_symbol, 0, nullptr, nullptr, offsetof(Patch, filepath)));
        class_register(c);
        return c;
    }();
    return cls;
}

}  // namespace norv_rt

// filepath: the patch file, or a folder for a patch that has no file (the
// prompt). Null when out of memory.
void* norv_patch_new(const char* filepath) EXPORT_MAIN_THREAD {
    Patch* p = static_cast<Patch*>(trell_object_alloc(patcher_class()));
    if (!p)
        return nullptr;
    p->filepath = gensym(filepath ? filepath : "");
    norv_symbol* bound = gensym("#P");
    if (!p->filepath || !bound) {
        object_destroy(p);
        return nullptr;
    }
    bound->s_thing = p;
    return p;
} EXPORT_END(norv_patch_new, nullptr)

void norv_patch_free(void* patch) EXPORT_MAIN_THREAD {
    if (!patch)
        return;
    norv_symbol* bound = gensym("#P");
    if (bound && bound->s_thing == patch)
        bound->s_thing = nullptr;
    object_destroy(patch);
} EXPORT_END(norv_patch_free)
