// Objects: creation and destruction, calls by selector, and the messages
// that the embedding host sends (norv_object_create, norv_object_send,
// norv_object_assist).
#include <stdarg.h>
#include <string.h>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

using W = void*;

// Selector prefix of an attribute report request: "getNAME".
constexpr const char kGetPrefix[] = "get";


// Converts message atoms to the words of a typed method; missing arguments
// give 0 or the empty symbol.
std::vector<void*> words_for(const std::vector<short>& types, long argc, const norv_atom* argv) {
    std::vector<void*> words;
    for (size_t i = 0; i < types.size(); i++) {
        // A null atom stands for a missing argument, and a null argv makes all of them missing.
        // With types {long, symbol} and argc 1, the first word comes from argv[0] and the second
        // from a null atom. Atoms beyond the declared types are ignored.
        const norv_atom* a = (long)i < argc && argv ? &argv[i] : nullptr;
        if (types[i] == NORV_ARG_LONG)
            words.push_back(reinterpret_cast<void*>(trell_atom_getlong(a)));
        else
            words.push_back(trell_atom_getsym(a));
    }
    return words;
}

void* create_instance(norv_class* cls, norv_symbol* sel, long argc, norv_atom* argv) {
    if (!cls->newfn)
        return nullptr;
    // A Gimme constructor gets the atoms as they came, with the selector; other kinds get one word
    // per declared argument.
    if (cls->new_kind == MethodKind::Gimme)
        return fn_cast<void* (*)(norv_symbol*, long, norv_atom*)>(cls->newfn)(sel, argc, argv);
    std::vector<void*> words = words_for(cls->new_args, argc, argv);
    // No object exists yet to take the first word, so a constructor can have nine typed arguments
    // where call_words allows a method eight.
    return call_plain(cls->newfn, (int)words.size(), words.data());
}

// One level of message lookup: target's methods, then its attributes
// ("NAME values" sets, "getNAME" reports on reporter's dump outlet).
bool send_to_level(void* target, void* reporter, norv_symbol* sel, long argc, norv_atom* argv, bool methods) {
    norv_class* cls = class_of(target);
    if (!cls)
        return false;
    if (methods) {
        const Method* m = class_method(cls, sel);
        // A method that invoke_message turns down (kind Cant, no function, or not queued) does not
        // end the lookup: an attribute of the same name can still answer.
        if (m && invoke_message(target, *m, sel, argc, argv))
            return true;
    }
    if (Attribute* a = class_attr(cls, sel)) {
        // Finding the attribute settles the message. A value that its setter refuses is not passed
        // on to the next level.
        attr_set(target, a, argc, argv);
        return true;
    }
    // sizeof counts the closing NUL, so prefix is 3. "getoutputmode" looks up "outputmode", while
    // a bare "get" fails the test on s_name[3]. An attribute whose own name starts with "get" has
    // already been matched above and is set, not reported.
    const size_t prefix = sizeof kGetPrefix - 1;
    if (strncmp(sel->s_name, kGetPrefix, prefix) != 0 || sel->s_name[prefix] == '\0')
        return false;
    norv_symbol* name = gensym(sel->s_name + prefix);
    Attribute* a = name ? class_attr(cls, name) : nullptr;
    if (!a)
        return false;
    long n = 0;
    norv_atom* values = nullptr;
    // The value is read from target but reported through reporter, so an attribute of an inner
    // object or adornment comes out of the wrapper.
    if (attr_get(target, a, &n, &values) == 0)
        report_to_dumpout(reporter, name, n, values);
    trell_freebytes(values);
    return true;
}

}  // namespace

namespace norv_rt {

norv_class* class_of(void* obj) {
    // Reads the header without checking it: obj must be null or a live object whose struct starts
    // with norv_object, as Io and Mop do.
    return obj ? static_cast<norv_object*>(obj)->o_class : nullptr;
}

Obex* obex_of(void* obj) {
    return obj ? static_cast<Obex*>(static_cast<norv_object*>(obj)->o_runtime) : nullptr;
}

void* call_plain(norv_method fn, int argc, void* const* w) {
    // Each case casts fn to a signature with exactly argc pointer-sized words. Above nine the
    // function is not called, and the null result looks the same as a null returned by fn.
    switch (argc) {
    case 0: return fn_cast<W (*)()>(fn)();
    case 1: return fn_cast<W (*)(W)>(fn)(w[0]);
    case 2: return fn_cast<W (*)(W, W)>(fn)(w[0], w[1]);
    case 3: return fn_cast<W (*)(W, W, W)>(fn)(w[0], w[1], w[2]);
    case 4: return fn_cast<W (*)(W, W, W, W)>(fn)(w[0], w[1], w[2], w[3]);
    case 5: return fn_cast<W (*)(W, W, W, W, W)>(fn)(w[0], w[1], w[2], w[3], w[4]);
    case 6: return fn_cast<W (*)(W, W, W, W, W, W)>(fn)(w[0], w[1], w[2], w[3], w[4], w[5]);
    case 7: return fn_cast<W (*)(W, W, W, W, W, W, W)>(fn)(w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
    case 8: return fn_cast<W (*)(W, W, W, W, W, W, W, W)>(fn)(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    case 9:
        return fn_cast<W (*)(W, W, W, W, W, W, W, W, W)>(fn)(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7],
                                                             w[8]);
    default: return nullptr;
    }
}

void* call_words(norv_method fn, void* obj, int argc, void* const* words) {
    // Eight words plus the object fill all[9] and reach the largest case of call_plain. Raising
    // this limit means changing all three together.
    if (argc < 0 || argc > 8)
        return nullptr;
    void* all[9];
    all[0] = obj;
    for (int i = 0; i < argc; i++)
        all[i + 1] = words[i];
    return call_plain(fn, argc + 1, all);
}

void* call_gimme(norv_method fn, void* obj, norv_symbol* sel, long argc, norv_atom* argv) {
    return fn_cast<W (*)(W, norv_symbol*, long, norv_atom*)>(fn)(obj, sel, argc, argv);
}

bool invoke_message(void* obj, const Method& m, norv_symbol* sel, long argc, norv_atom* argv) {
    if (!m.fn)
        return false;
    switch (m.kind) {
    case MethodKind::Gimme:
        call_gimme(m.fn, obj, sel, argc, argv);
        return true;
    case MethodKind::Defer:
    case MethodKind::Usurp:
        // The method is not called here. The message counts as handled only if queue_post accepts
        // it.
        return queue_post(obj, m.fn, sel, argc, argv, m.kind == MethodKind::Usurp);
    case MethodKind::Words: {
        std::vector<void*> words = words_for(m.args, argc, argv);
        call_words(m.fn, obj, (int)words.size(), words.data());
        return true;
    }
    case MethodKind::Cant:
        // Not reachable by message, because its arguments are raw words rather than atoms. Code
        // calls such methods, getinputlist for example, through trell_object_method_imp.
        return false;
    }
    return false;
}

void object_destroy(void* obj) {
    norv_class* cls = class_of(obj);
    if (!cls || cls == attr_record_class())
        return;  // attributes live as long as their class
    // Comes first, so that calls posted by invoke_message are gone before the object they would
    // run on is torn down.
    queue_drop_object(obj);
    if (cls->freefn)
        fn_cast<void (*)(void*)>(cls->freefn)(obj);
    // Looked up after freefn, which may still need the Obex and may also have released it already.
    if (obex_of(obj))
        norv_trell_obex_free(obj);
    mem_free(obj);
}

}  // namespace norv_rt

// Variadic forms, by class name:
//   _trell_sym_trell_attr_offset: (const char* name, norv_symbol* type, long flags,
//       norv_method getter, norv_method setter, long offset) -> an attribute
//   _trell_sym_trell_mop: (long inputs, long outputs) -> a matrix operator description
//   any registered class: no arguments -> a new instance, or null
void* trell_object_new(norv_symbol* classname, ...) EXPORT_MAIN_THREAD {
    if (!classname)
        return nullptr;
    va_list ap;
    va_start(ap, classname);
    void* result = nullptr;
    // The two special names are tested before class_find, so the matrix operator's name gives a
    // description here although a class is registered for it.
    if (classname == _trell_sym_trell_attr_offset) {
        const char* name = va_arg(ap, const char*);
        norv_symbol* type = va_arg(ap, norv_symbol*);
        long flags = va_arg(ap, long);
        norv_method getter = va_arg(ap, norv_method);
        norv_method setter = va_arg(ap, norv_method);
        long offset = va_arg(ap, long);
        result = name ? attr_make(name, type, flags, getter, setter, offset) : nullptr;
    } else if (classname == _trell_sym_trell_mop) {
        // va_arg reads a long, so callers must pass one: 1L, not 1.
        long inputs = va_arg(ap, long);
        long outputs = va_arg(ap, long);
        result = mop_description_new(inputs, outputs);
    } else if (norv_class* cls = class_find(classname)) {
        result = create_instance(cls, classname, 0, nullptr);
    }
    va_end(ap);
    return result;
} EXPORT_END(trell_object_new, nullptr)

void* trell_object_alloc(void* cls) EXPORT_MAIN_THREAD {
    norv_class* c = static_cast<norv_class*>(cls);
    if (!c)
        return nullptr;
    // The size comes from the class and must cover the whole struct. Callers rely on cleared
    // memory: make_ios leaves an input's outlet unset and expects null. The class's newfn is not
    // run.
    norv_object* obj = static_cast<norv_object*>(mem_alloc(c->size, true));
    if (obj)
        obj->o_class = c;
    return obj;
} EXPORT_END(trell_object_alloc, nullptr)

void trell_object_free(void* obj) EXPORT_MAIN_THREAD {
    object_destroy(obj);
} EXPORT_END(trell_object_free)

void freeobject(void* obj) EXPORT_MAIN_THREAD {
    object_destroy(obj);
} EXPORT_END(freeobject)

void* trell_object_method_imp(void* obj, norv_symbol* sel, int argc, void* const* argv) EXPORT_MAIN_THREAD {
    const Method* m = class_method(class_of(obj), sel);
    // The kind is not checked, so Cant methods can be called here. The caller must pass words that
    // match the method's real parameters.
    if (!m || !m->fn || argc < 0 || argc > 8)
        return nullptr;
    return call_words(m->fn, obj, argc, argv);
} EXPORT_END(trell_object_method_imp, nullptr)

void* norv_object_create(const char* classname, long argc, norv_atom* argv) EXPORT_MAIN_THREAD {
    norv_class* cls = class_find(gensym(classname));
    // object_destroy ignores attribute records, so one created here could not be released.
    if (!cls || cls == attr_record_class())
        return nullptr;
    return create_instance(cls, cls->name, argc, argv);
} EXPORT_END(norv_object_create, nullptr)

long norv_object_send(void* obj, norv_symbol* sel, long argc, norv_atom* argv) EXPORT_MAIN_THREAD {
    norv_class* cls = class_of(obj);
    if (!cls || !sel)
        return 1;
    // The first level that answers wins: the object itself, then its inner object, then its
    // adornments. A wrapper's own method or attribute therefore hides one of the same name further
    // in.
    if (send_to_level(obj, obj, sel, argc, argv, true))
        return 0;
    Obex* ex = obex_of(obj);
    if (!ex)
        return 1;
    ClassEx* cx = cls->classex;
    if (cx && cx->std_inner && ex->inner && send_to_level(ex->inner, obj, sel, argc, argv, true))
        return 0;
    // Adornments (the matrix operator) answer for their attributes only.
    for (void* ad : ex->adornments)
        if (send_to_level(ad, obj, sel, argc, argv, false))
            return 0;
    // A matrix operator that does not handle outputmatrix itself sends its matrix.
    if (cx && cx->mop_inner && !(cx->mop_flags & NORV_MOP_FLAG_OWN_OUTPUTMATRIX) && sel == gensym("outputmatrix")) {
        // Counts as handled even when nothing is sent, for example when outputmode is 0.
        norv_trell_mop_bang(obj);
        return 0;
    }
    return 1;
} EXPORT_END(norv_object_send, 1)

long norv_object_assist(void* obj, long kind, long index, char* text) EXPORT_MAIN_THREAD {
    const Method* m = class_method(class_of(obj), gensym("assist"));
    if (!m || !m->fn || !text)
        return 1;
    // Cleared first, so that text left from an earlier call is not taken for an answer.
    text[0] = '\0';
    // With obj in front, the method receives five words: obj, null, kind, index, text.
    void* words[4] = {nullptr, reinterpret_cast<void*>(kind), reinterpret_cast<void*>(index), text};
    call_words(m->fn, obj, 4, words);
    // An object leaves the text empty for an inlet or outlet it does not have.
    return text[0] != '\0' ? 0 : 1;
} EXPORT_END(norv_object_assist, 1)

void norv_object_messages(void* obj, norv_member_fn fn, void* ctx) EXPORT_MAIN_THREAD {
    norv_class* cls = class_of(obj);
    if (!cls || !fn)
        return;
    for (const Method& m : cls->methods) {
        // Cant methods are left out because norv_object_send could not call them.
        if (m.kind != MethodKind::Cant)
            fn(ctx, m.name, nullptr, nullptr);
    }
} EXPORT_END(norv_object_messages)

void norv_object_attributes(void* obj, norv_member_fn fn, void* ctx) EXPORT_MAIN_THREAD {
    norv_class* cls = class_of(obj);
    if (!cls || !fn)
        return;
    for (size_t i = 0; i < cls->attrs.size(); i++) {
        const Attribute* a = cls->attrs[i];
        // Two names bound to one field with the same accessors are one value.
        norv_symbol* alias_of = nullptr;
        // Stops at the earliest match, so if attributes 0, 2 and 5 share a field, both 2 and 5 are
        // reported as aliases of 0.
        for (size_t j = 0; j < i && !alias_of; j++) {
            const Attribute* b = cls->attrs[j];
            // Offset 0 is the object header, not a value field. Without accessors either, such
            // attributes have nothing in common and must not be paired.
            bool bound = a->offset != 0 || a->getter || a->setter;
            if (bound && b->offset == a->offset && b->getter == a->getter && b->setter == a->setter)
                alias_of = b->name;
        }
        fn(ctx, a->name, a->type, alias_of);
    }
} EXPORT_END(norv_object_attributes)
