// Private parts of the host runtime shared between its files: the class and
// object records, the allocator with its fault-injection limit, the built-in
// classes and the helpers that call handlers through their real signatures.
#pragma once

#include <string>
#include <vector>

#include "norv.h"

namespace norv_rt {

// How a method is called when a message with its selector arrives.
enum class MethodKind {
    Words,  // typed: up to 8 long/symbol arguments, passed as pointer-sized words
    Gimme,  // handler(x, selector, argc, argv), at once
    Cant,   // only through trell_object_method
    Defer,  // handler(x, selector, argc, argv), queued
    Usurp,  // the same, queued; a newer message replaces a still-queued one's arguments
};

struct Method {
    norv_symbol* name;
    norv_method fn;
    MethodKind kind;
    std::vector<short> args;  // for Words: NORV_ARG_LONG or NORV_ARG_SYM per argument
};

// The record made by trell_object_new(_trell_sym_trell_attr_offset, ...).
struct Attribute {
    norv_object ob;
    norv_symbol* name;
    norv_symbol* type;
    long flags;
    norv_method getter;  // null: the standard getter of the bound field
    norv_method setter;  // null: the standard setter
    long offset;
};

struct ClassEx;

}  // namespace norv_rt

struct norv_class {
    norv_symbol* name = nullptr;
    norv_method newfn = nullptr;
    norv_method freefn = nullptr;
    long size = 0;
    norv_rt::MethodKind new_kind = norv_rt::MethodKind::Words;
    std::vector<short> new_args;
    std::vector<norv_rt::Method> methods;
    std::vector<norv_rt::Attribute*> attrs;
    std::vector<void*> adornments;  // e.g. the matrix operator description of an inner class
    norv_rt::ClassEx* classex = nullptr;
    bool registered = false;
};

namespace norv_rt {

// The class extension of a wrapper class.
struct ClassEx {
    norv_class* cls;
    long obex_offset;          // where the wrapper's record keeps its extension pointer
    norv_class* mop_inner;     // the inner class it is a matrix operator around, or null
    long mop_flags;
    norv_class* std_inner;     // the inner class whose messages and attributes it forwards, or null
};

struct Outlet {
    norv_object* owner;
    int index;
    bool dumpout;
};

// The extension of a wrapper object, kept in o_runtime (and in its obex field).
struct Obex {
    norv_object* inner = nullptr;
    std::vector<void*> adornments;
    std::vector<Outlet*> outlets;  // matrix outlets first, the dump outlet last
    Outlet* dumpout = nullptr;
};

// Allocator: every block carries its size so that the total in use can be
// held under norv_set_alloc_limit. Null when out of memory or over the limit.
void* mem_alloc(long size, bool zero);
void* mem_realloc(void* p, long size);  // null: p is untouched
void mem_free(void* p);
long mem_block_size(const void* p);

// Classes.
norv_class* class_make(const char* name, norv_method newfn, norv_method freefn, long size);
void class_add_method(norv_class* cls, norv_method fn, const char* name, MethodKind kind,
                      std::vector<short> args);
// Reads a type-code list closed by NORV_ARG_END into kind and words; false
// when the list cannot be called (float arguments, too many arguments).
bool parse_arg_types(const std::vector<int>& codes, MethodKind* kind, std::vector<short>* args);
void class_register(norv_class* cls);
norv_class* class_find(norv_symbol* name);
const Method* class_method(norv_class* cls, norv_symbol* sel);
Attribute* class_attr(norv_class* cls, norv_symbol* name);
void ensure_builtin_classes();

// Objects.
Obex* obex_of(void* obj);
void object_destroy(void* obj);  // drops its queued messages, calls its class's free function, releases it
norv_class* class_of(void* obj);
// Calls fn(words...) with exactly argc words (at most 9), and fn(obj, words...)
// with at most 8.
void* call_plain(norv_method fn, int argc, void* const* words);
void* call_words(norv_method fn, void* obj, int argc, void* const* words);
// Calls a gimme handler fn(obj, sel, argc, argv).
void* call_gimme(norv_method fn, void* obj, norv_symbol* sel, long argc, norv_atom* argv);
// Calls a message's method now or queues it; false when it cannot be called by message.
bool invoke_message(void* obj, const Method& m, norv_symbol* sel, long argc, norv_atom* argv);

// Attributes: the object (the wrapper, its inner object or its matrix
// operator) whose attribute of that name answers, or null.
Attribute* find_attr(void* obj, norv_symbol* name, void** owner);
long attr_get(void* owner, Attribute* a, long* argc, norv_atom** argv);
long attr_set(void* owner, Attribute* a, long argc, norv_atom* argv);
norv_class* attr_record_class();
Attribute* attr_make(const char* name, norv_symbol* type, long flags, norv_method getter, norv_method setter,
                     long offset);

// Queue.
// False (nothing queued) when out of memory.
bool queue_post(void* obj, norv_method fn, norv_symbol* sel, long argc, const norv_atom* argv, bool usurp);
void queue_drop_object(void* obj);

// Console: posts text for obj (null: the host itself).
void console_text(void* obj, bool is_error, const char* text);
void console_printf(void* obj, bool is_error, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Output.
void outlet_send(Outlet* o, norv_symbol* sel, long argc, const norv_atom* argv);
void report_to_dumpout(void* obj, norv_symbol* sel, long argc, norv_atom* argv);

// Matrix operator and matrices.
norv_class* mop_class();
void* mop_description_new(long inputs, long outputs);
long mop_class_outputs(norv_class* inner);  // outputs of an inner class's description; 0 without one
norv_class* matrix_class();
void* matrix_new(norv_symbol* type, long planecount, long width, long height);

norv_class* patcher_class();

// Paths.
// The canonical folder and leaf of an existing path, as path_frompathname.
bool resolve_path(const char* text, std::string* folder, std::string* leaf);
short folder_id(const std::string& canonical_folder);  // interns; 0 when the table is full
std::string patch_folder();                            // "" when no patch or no usable file path
bool valid_file_name(const char* name);
// The canonical path of folder id; null for an unknown id.
const std::string* folder_of(short id);
// name inside folder; the folder itself for a null or empty name.
std::string path_join(const std::string& folder, const char* name);
// The full path of name in folder id; false for an unknown id or a refused
// name ("" stands for the folder itself when allow_folder).
bool file_path(short id, const char* name, bool allow_folder, std::string* out);

// Modules: the name that setup gives a class ("" outside a module's main).
const std::string& loading_module_name();

// Casts between handler types: the host keeps every handler as a norv_method.
template <typename F>
inline F fn_cast(norv_method m) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(m));
}
template <typename F>
inline norv_method as_method(F f) {
    return reinterpret_cast<norv_method>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace norv_rt
