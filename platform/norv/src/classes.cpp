// Classes: the registry, wrapper classes (setup, addmess, the class
// extension) and inner classes (trell_class_*), their methods and attributes.
#include <stdarg.h>

#include <unordered_map>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

// Allocated on the first call and never deleted, so the registry stays usable while other statics
// are being destroyed at exit. Symbols are hashed and compared as pointers, so a lookup finds a
// class only with the symbol that gensym gave for its name.
std::unordered_map<norv_symbol*, norv_class*>& registry() {
    static auto* classes = new std::unordered_map<norv_symbol*, norv_class*>();
    return *classes;
}

// The class that setup made last: addmess and norv_trell_classex_setup add to it.
norv_class* g_current_class = nullptr;

// Longest type-code list read from a variadic call before giving up on a
// missing closing NORV_ARG_END.
constexpr int kMaxTypeCodes = 16;

// Type codes arrive as promoted ints (a short or an int literal); read as
// int, a code passed as a long is read correctly too on the platforms we
// build for (little-endian, one register or stack word per argument).
std::vector<int> read_type_codes(int first, va_list ap) {
    // The closing NORV_ARG_END is consumed but not stored: NORV_ARG_LONG, NORV_ARG_SYM,
    // NORV_ARG_END gives two codes. At kMaxTypeCodes stored codes the loop stops even without a
    // terminator.
    std::vector<int> codes;
    int code = first;
    while (code != NORV_ARG_END && (int)codes.size() < kMaxTypeCodes) {
        codes.push_back(code);
        code = va_arg(ap, int);
    }
    return codes;
}

}  // namespace

namespace norv_rt {

// The new class is in no registry yet: the caller must pass it to class_register for class_find to
// see it, or delete it.
norv_class* class_make(const char* name, norv_method newfn, norv_method freefn, long size) {
    norv_class* cls = new norv_class();
    cls->name = gensym(name);
    cls->newfn = newfn;
    cls->freefn = freefn;
    // Objects start with a norv_object header, so a smaller size, zero or negative included, is
    // raised to fit one.
    cls->size = size < (long)sizeof(norv_object) ? (long)sizeof(norv_object) : size;
    return cls;
}

// Sorts a code list into a calling kind and its word arguments. An empty list is valid and means
// Words with no arguments. On a false return *kind is Words and *args may be partly filled, so
// callers must drop or clear them.
bool parse_arg_types(const std::vector<int>& codes, MethodKind* kind, std::vector<short>* args) {
    args->clear();
    // Gimme and Cant are recognised only as the first code, and whatever follows them is ignored.
    // Later in the list they fail the check in the loop below.
    if (!codes.empty() && codes[0] == NORV_ARG_GIMME) {
        *kind = MethodKind::Gimme;
        return true;
    }
    if (!codes.empty() && codes[0] == NORV_ARG_CANT) {
        *kind = MethodKind::Cant;
        return true;
    }
    *kind = MethodKind::Words;
    for (int c : codes) {
        if (c != NORV_ARG_LONG && c != NORV_ARG_SYM)
            return false;  // floats travel in other registers than words: not supported
        args->push_back((short)c);
    }
    // Eight words are accepted; with nine codes the list is refused, although args already holds
    // all nine.
    return args->size() <= 8;
}

// Adding a name twice replaces the earlier entry in place, its kind and argument types included,
// so class_method never has to choose between two methods of one name added here.
void class_add_method(norv_class* cls, norv_method fn, const char* name, MethodKind kind,
                      std::vector<short> args) {
    norv_symbol* sel = gensym(name);
    for (Method& m : cls->methods) {
        if (m.name == sel) {
            m = Method{sel, fn, kind, std::move(args)};
            return;
        }
    }
    cls->methods.push_back(Method{sel, fn, kind, std::move(args)});
}

void class_register(norv_class* cls) {
    // The last registration of a name wins: the map entry is overwritten, and an earlier class of
    // that name still exists but is no longer found by name. Only setup looks for a duplicate
    // first.
    cls->registered = true;
    registry()[cls->name] = cls;
}

norv_class* class_find(norv_symbol* name) {
    // Must come before the lookup, so that a class registered by this call can already be found.
    ensure_builtin_classes();
    auto found = registry().find(name);
    return found == registry().end() ? nullptr : found->second;
}

// Searches this class alone, without turning to a wrapped inner class. The result points into the
// class's own method list, so the caller must not free it.
const Method* class_method(norv_class* cls, norv_symbol* sel) {
    if (!cls)
        return nullptr;
    for (const Method& m : cls->methods)
        if (m.name == sel)
            return &m;
    return nullptr;
}

// A null class is accepted and gives null, so find_attr can pass on the result of class_of
// unchecked. Attributes are appended without a duplicate check, so of two with the same name the
// one added first is found.
Attribute* class_attr(norv_class* cls, norv_symbol* name) {
    if (!cls)
        return nullptr;
    for (Attribute* a : cls->attrs)
        if (a->name == name)
            return a;
    return nullptr;
}

}  // namespace norv_rt

// Runs from a module's main, while norv_load_module (or
// norv_register_module) names the module. Outside that, or when a class of
// that name exists already, posts an error and leaves *cls null.
void setup(struct norv_class** cls, norv_method newfn, norv_method freefn, long size, norv_method menufn,
           short argtype, ...) EXPORT_MAIN_THREAD {
    (void)menufn;
    if (cls)
        *cls = nullptr;
    // The class takes its name from the module being loaded, as no argument of setup carries one.
    const std::string& module = loading_module_name();
    if (module.empty()) {
        console_text(nullptr, true, "setup: no module is being loaded");
        return;
    }
    if (class_find(gensym(module.c_str()))) {
        console_printf(nullptr, true, "setup: class %s exists already", module.c_str());
        return;
    }
    va_list ap;
    va_start(ap, argtype);
    std::vector<int> codes = read_type_codes(argtype, ap);
    va_end(ap);
    norv_class* c = class_make(module.c_str(), newfn, freefn, size);
    // A Cant list parses but is refused for creation. The class is not registered until after this
    // check, so deleting it here leaves no dangling entry in the registry.
    if (!parse_arg_types(codes, &c->new_kind, &c->new_args) || c->new_kind == MethodKind::Cant) {
        console_printf(nullptr, true, "setup: %s: unsupported creation argument types", module.c_str());
        delete c;
        return;
    }
    class_register(c);
    // From here on addmess and norv_trell_classex_setup act on this class, so a module must call
    // setup before either of them.
    g_current_class = c;
    if (cls)
        *cls = c;
} EXPORT_END(setup)

void addmess(norv_method m, const char* name, short argtype, ...) EXPORT_MAIN_THREAD {
    // The variadic list is read and closed before any check can return, so va_start is matched by
    // va_end on each path.
    va_list ap;
    va_start(ap, argtype);
    std::vector<int> codes = read_type_codes(argtype, ap);
    va_end(ap);
    if (!g_current_class || !name)
        return;
    MethodKind kind;
    std::vector<short> args;
    if (!parse_arg_types(codes, &kind, &args)) {
        console_printf(nullptr, true, "addmess: %s: unsupported argument types", name);
        return;
    }
    class_add_method(g_current_class, m, name, kind, std::move(args));
} EXPORT_END(addmess)

void* norv_trell_classex_setup(long offset) EXPORT_MAIN_THREAD {
    if (!g_current_class)
        return nullptr;
    // The extension is created once per class. A repeated call returns the same one with the
    // wrapped classes already recorded in it, and changes only the offset.
    if (!g_current_class->classex)
        g_current_class->classex = new ClassEx{g_current_class, offset, nullptr, 0, nullptr};
    g_current_class->classex->obex_offset = offset;
    return g_current_class->classex;
} EXPORT_END(norv_trell_classex_setup, nullptr)

void norv_trell_classex_mop_wrap(void* classex, void* trellclass, long flags) EXPORT_MAIN_THREAD {
    ClassEx* cx = static_cast<ClassEx*>(classex);
    if (!cx)
        return;
    // Kept apart from std_inner, so one extension can record both kinds of wrapping; find_attr
    // consults only std_inner.
    cx->mop_inner = static_cast<norv_class*>(trellclass);
    cx->mop_flags = flags;
} EXPORT_END(norv_trell_classex_mop_wrap)

void norv_trell_classex_standard_wrap(void* classex, void* trellclass, long flags) EXPORT_MAIN_THREAD {
    (void)flags;
    ClassEx* cx = static_cast<ClassEx*>(classex);
    // A non-null std_inner is what lets find_attr go on to the attributes of the inner object; the
    // class stored here serves it only as that switch.
    if (cx)
        cx->std_inner = static_cast<norv_class*>(trellclass);
} EXPORT_END(norv_trell_classex_standard_wrap)

void norv_trell_classex_addattr(void* classex, void* attr) EXPORT_MAIN_THREAD {
    ClassEx* cx = static_cast<ClassEx*>(classex);
    // The attribute joins the wrapper class itself, which find_attr searches first, so it hides an
    // inner object's attribute of the same name.
    if (cx && attr)
        cx->cls->attrs.push_back(static_cast<Attribute*>(attr));
} EXPORT_END(norv_trell_classex_addattr)

void norv_addmethod_usurp_low(void* classex, norv_method m, const char* name) EXPORT_MAIN_THREAD {
    ClassEx* cx = static_cast<ClassEx*>(classex);
    // Takes no type codes: the kind alone marks the method. As with addmess, an earlier method of
    // that name is replaced.
    if (cx && name)
        class_add_method(cx->cls, m, name, MethodKind::Usurp, {});
} EXPORT_END(norv_addmethod_usurp_low)

void norv_addmethod_defer_low(void* classex, norv_method m, const char* name) EXPORT_MAIN_THREAD {
    ClassEx* cx = static_cast<ClassEx*>(classex);
    if (cx && name)
        class_add_method(cx->cls, m, name, MethodKind::Defer, {});
} EXPORT_END(norv_addmethod_defer_low)

// The creation function takes the words of the closing list (usually none).
void* trell_class_new(const char* name, norv_method newfn, norv_method freefn, long size, ...) EXPORT_MAIN_THREAD {
    va_list ap;
    va_start(ap, size);
    // No named parameter holds the first code here, unlike in setup, so the caller must pass at
    // least NORV_ARG_END after size.
    int first = va_arg(ap, int);
    std::vector<int> codes = read_type_codes(first, ap);
    va_end(ap);
    norv_class* c = class_make(name ? name : "", newfn, freefn, size);
    // A list that does not parse is not an error here: the kind is already Words, and clearing the
    // partial arguments leaves a creation function called with no words.
    if (!parse_arg_types(codes, &c->new_kind, &c->new_args))
        c->new_args.clear();
    return c;
} EXPORT_END(trell_class_new, nullptr)

void* trell_class_findbyname(norv_symbol* name) EXPORT_MAIN_THREAD {
    return class_find(name);
} EXPORT_END(trell_class_findbyname, nullptr)

struct norv_class* norv_class_findbyname(const char* name) EXPORT_MAIN_THREAD {
    return class_find(gensym(name));
} EXPORT_END(norv_class_findbyname, nullptr)

long trell_class_addadornment(void* cls, void* adornment) EXPORT_MAIN_THREAD {
    if (!cls || !adornment)
        return 1;
    // This list belongs to the class; find_attr walks the one in the object's Obex instead.
    static_cast<norv_class*>(cls)->adornments.push_back(adornment);
    return 0;
} EXPORT_END(trell_class_addadornment, 1)

long trell_class_addattr(void* cls, void* attr) EXPORT_MAIN_THREAD {
    if (!cls || !attr)
        return 1;
    static_cast<norv_class*>(cls)->attrs.push_back(static_cast<Attribute*>(attr));
    return 0;
} EXPORT_END(trell_class_addattr, 1)

long trell_class_addmethod(void* cls, norv_method m, const char* name, ...) EXPORT_MAIN_THREAD {
    va_list ap;
    va_start(ap, name);
    int first = va_arg(ap, int);
    std::vector<int> codes = read_type_codes(first, ap);
    va_end(ap);
    if (!cls || !name)
        return 1;
    MethodKind kind;
    std::vector<short> args;
    // Reports the refusal only through the return value, whereas addmess posts an error to the
    // console.
    if (!parse_arg_types(codes, &kind, &args))
        return 1;
    class_add_method(static_cast<norv_class*>(cls), m, name, kind, std::move(args));
    return 0;
} EXPORT_END(trell_class_addmethod, 1)

long trell_class_register(void* cls) EXPORT_MAIN_THREAD {
    if (!cls)
        return 1;
    class_register(static_cast<norv_class*>(cls));
    return 0;
} EXPORT_END(trell_class_register, 1)
