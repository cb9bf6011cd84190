// Attributes: records bound to a field by offset, read and written by the
// standard accessors of their type or by custom ones. Names resolve on the
// object itself, then (for a wrapper) on its inner object and its adornments.
//
// Standard accessors by type (the field at the attribute's offset):
//   char     8 bits; reads as a long 0..255; set from a long keeps its low 8
//            bits, from a float truncates toward zero, from a symbol gives 0
//   long     a long; set as trell_atom_getlong (floats truncate, symbols 0)
//   symbol   a symbol pointer; reads a null field as the empty symbol; set
//            from a number gives the empty symbol (trell_atom_getsym)
//   float32  a float; float64 a double; set as trell_atom_getfloat
// A standard setter given no atom leaves the field alone and returns non-zero.
#include <string.h>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

constexpr long kErrNoAttr = 1;
constexpr long kErrNoValue = 2;
constexpr long kErrNoMemory = 3;
constexpr long kErrType = 4;

char* field(void* owner, const Attribute* a) {
    return static_cast<char*>(owner) + a->offset;
}

long standard_get(void* owner, Attribute* a, long* argc, norv_atom** argv) {
    if (!argc || !argv)
        return kErrNoValue;
    if (*argc <= 0 || !*argv) {
        *argc = 0;
        *argv = static_cast<norv_atom*>(trell_getbytes(sizeof(norv_atom)));
        if (!*argv)
            return kErrNoMemory;
    }
    *argc = 1;
    norv_atom* out = *argv;
    char* f = field(owner, a);
    if (a->type == _trell_sym_char) {
        unsigned char v;
        memcpy(&v, f, 1);
        trell_atom_setlong(out, v);
    } else if (a->type == _trell_sym_long) {
        long v;
        memcpy(&v, f, sizeof v);
        trell_atom_setlong(out, v);
    } else if (a->type == _trell_sym_symbol) {
        norv_symbol* v;
        memcpy(&v, f, sizeof v);
        trell_atom_setsym(out, v ? v : _trell_sym_nothing);
    } else if (a->type == _trell_sym_float32) {
        float v;
        memcpy(&v, f, sizeof v);
        trell_atom_setfloat(out, v);
    } else if (a->type == _trell_sym_float64) {
        double v;
        memcpy(&v, f, sizeof v);
        trell_atom_setfloat(out, v);
    } else {
        *argc = 0;
        return kErrType;
    }
    return 0;
}

long standard_set(void* owner, Attribute* a, long argc, norv_atom* argv) {
    if (argc <= 0 || !argv)
        return kErrNoValue;
    char* f = field(owner, a);
    if (a->type == _trell_sym_char) {
        char v = (char)(unsigned char)(trell_atom_getlong(argv) & 0xff);
        memcpy(f, &v, 1);
    } else if (a->type == _trell_sym_long) {
        long v = trell_atom_getlong(argv);
        memcpy(f, &v, sizeof v);
    } else if (a->type == _trell_sym_symbol) {
        norv_symbol* v = trell_atom_getsym(argv);
        memcpy(f, &v, sizeof v);
    } else if (a->type == _trell_sym_float32) {
        float v = (float)trell_atom_getfloat(argv);
        memcpy(f, &v, sizeof v);
    } else if (a->type == _trell_sym_float64) {
        double v = trell_atom_getfloat(argv);
        memcpy(f, &v, sizeof v);
    } else {
        return kErrType;
    }
    return 0;
}

}  // namespace

namespace norv_rt {

norv_class* attr_record_class() {
    static norv_class* cls = [] {
        norv_class* c = class_make("trell_attr_offset", nullptr, nullptr, sizeof(Attribute));
        class_register(c);
        return c;
    }();
    return cls;
}

// Attributes live as long as their class; they are allocated outside the
// counted memory so that a test's allocation limit never drops one.
Attribute* attr_make(const char* name, norv_symbol* type, long flags, norv_method getter, norv_method setter,
                     long offset) {
    Attribute* a = new Attribute();
    a->ob.o_class = attr_record_class();
    a->name = gensym(name);
    a->type = type ? type : _trell_sym_long;
    a->flags = flags;
    a->getter = getter;
    a->setter = setter;
    a->offset = offset < 0 ? 0 : offset;
    return a;
}

Attribute* find_attr(void* obj, norv_symbol* name, void** owner) {
    norv_class* cls = class_of(obj);
    if (!cls)
        return nullptr;
    if (Attribute* a = class_attr(cls, name)) {
        *owner = obj;
        return a;
    }
    Obex* ex = obex_of(obj);
    if (!ex)
        return nullptr;
    if (ex->inner && cls->classex && cls->classex->std_inner) {
        if (Attribute* a = class_attr(class_of(ex->inner), name)) {
            *owner = ex->inner;
            return a;
        }
    }
    for (void* ad : ex->adornments) {
        if (Attribute* a = class_attr(class_of(ad), name)) {
            *owner = ad;
            return a;
        }
    }
    return nullptr;
}

long attr_get(void* owner, Attribute* a, long* argc, norv_atom** argv) {
    if (a->getter)
        return (long)fn_cast<void* (*)(void*, void*, long*, norv_atom**)>(a->getter)(owner, a, argc, argv);
    return standard_get(owner, a, argc, argv);
}

long attr_set(void* owner, Attribute* a, long argc, norv_atom* argv) {
    if (a->setter)
        return (long)fn_cast<void* (*)(void*, void*, long, norv_atom*)>(a->setter)(owner, a, argc, argv);
    return standard_set(owner, a, argc, argv);
}

}  // namespace norv_rt

long object_attr_setvalueof(void* obj, norv_symbol* attr, long argc, norv_atom* argv) EXPORT_MAIN_THREAD {
    void* owner = nullptr;
    Attribute* a = find_attr(obj, attr, &owner);
    if (!a)
        return kErrNoAttr;
    return attr_set(owner, a, argc, argv);
} EXPORT_END(object_attr_setvalueof, kErrNoMemory)

long object_attr_getvalueof(void* obj, norv_symbol* attr, long* argc, norv_atom** argv) EXPORT_MAIN_THREAD {
    void* owner = nullptr;
    Attribute* a = find_attr(obj, attr, &owner);
    if (!a)
        return kErrNoAttr;
    return attr_get(owner, a, argc, argv);
} EXPORT_END(object_attr_getvalueof, kErrNoMemory)

namespace {

// The first value of an attribute; false when it has none.
bool first_value(void* obj, norv_symbol* attr, norv_atom* out) {
    long argc = 0;
    norv_atom* argv = nullptr;
    long err = object_attr_getvalueof(obj, attr, &argc, &argv);
    bool ok = err == 0 && argc > 0 && argv;
    if (ok)
        *out = argv[0];
    trell_freebytes(argv);
    return ok;
}

}  // namespace

long trell_attr_setlong(void* obj, norv_symbol* attr, long v) EXPORT_MAIN_THREAD {
    norv_atom a;
    trell_atom_setlong(&a, v);
    return object_attr_setvalueof(obj, attr, 1, &a);
} EXPORT_END(trell_attr_setlong, kErrNoMemory)

// 0 when the object has no such attribute or it has no value.
long trell_attr_getlong(void* obj, norv_symbol* attr) EXPORT_MAIN_THREAD {
    norv_atom a;
    return first_value(obj, attr, &a) ? trell_atom_getlong(&a) : 0;
} EXPORT_END(trell_attr_getlong, 0)

long trell_attr_setsym(void* obj, norv_symbol* attr, norv_symbol* s) EXPORT_MAIN_THREAD {
    norv_atom a;
    trell_atom_setsym(&a, s);
    return object_attr_setvalueof(obj, attr, 1, &a);
} EXPORT_END(trell_attr_setsym, kErrNoMemory)

// _trell_sym_nothing when the object has no such attribute or it holds no symbol.
norv_symbol* trell_attr_getsym(void* obj, norv_symbol* attr) EXPORT_MAIN_THREAD {
    norv_atom a;
    return first_value(obj, attr, &a) ? trell_atom_getsym(&a) : _trell_sym_nothing;
} EXPORT_END(trell_attr_getsym, nullptr)

norv_symbol* object_attr_getsym(void* obj, norv_symbol* attr) EXPORT_MAIN_THREAD {
    return trell_attr_getsym(obj, attr);
} EXPORT_END(object_attr_getsym, nullptr)
