// The host runtime: what a plug-in object sees of the patching host and of its
// matrix extension. One process, one main thread; nothing here is thread-safe
// and nothing needs to be: every call happens on the main thread (debug
// builds check it).
//
// Conventions
// - Error-code results are 0 on success, non-zero on failure. No call lets
//   an exception through: each returns its failure when something throws
//   inside it (an errno value for the file calls, ENOMEM out of memory).
// - "long" is the host's integer (64-bit here), wide enough for a pointer.
// - Symbols are interned: one norv_symbol per text, for the life of the
//   process, compared by identity. They are never freed.
// - Objects are plain records whose first member is a norv_object header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FSRef.h"

#ifdef __cplusplus
extern "C" {
#endif

// The libraries build with hidden visibility: what is declared here, the C
// API, is all they export (tests/boundaries checks it with nm -D).
#pragma GCC visibility push(default)

// ---------------------------------------------------------------------------
// Symbols and atoms

typedef struct norv_symbol {
    const char* s_name;  // the text, NUL-terminated
    void* s_thing;       // an object bound to this symbol, or null ("#P": the patch being loaded)
} norv_symbol;

enum {
    NORV_ATOM_NOTHING = 0,
    NORV_ATOM_LONG = 1,
    NORV_ATOM_FLOAT = 2,
    NORV_ATOM_SYM = 3,
    NORV_ATOM_OBJ = 4,
};

// Argument type codes of setup/addmess/trell_class_new/trell_class_addmethod.
enum {
    NORV_ARG_END = 0,    // closes an argument type list
    NORV_ARG_LONG = 1,
    NORV_ARG_FLOAT = 2,
    NORV_ARG_SYM = 3,
    NORV_ARG_GIMME = 8,  // handler(x, selector, argc, argv); creation: new(selector, argc, argv)
    NORV_ARG_CANT = 9,   // never called from a message; only through trell_object_method
};

typedef struct norv_atom {
    short a_type;
    union {
        long w_long;
        float w_float;
        norv_symbol* w_sym;
        void* w_obj;
    } a_w;
} norv_atom;

// One symbol per text. Null only when out of memory (a text not yet
// interned), never an abort.
norv_symbol* gensym(const char* text);

long trell_atom_setlong(norv_atom* a, long v);
long trell_atom_setfloat(norv_atom* a, double v);
long trell_atom_setsym(norv_atom* a, norv_symbol* s);
// Getters convert between long and float; a non-number gives 0.
long trell_atom_getlong(const norv_atom* a);
double trell_atom_getfloat(const norv_atom* a);
// A symbol atom gives its symbol; anything else (or null) gives _trell_sym_nothing.
norv_symbol* trell_atom_getsym(const norv_atom* a);
// Stores argv[index]'s symbol in *s and returns 0. When that argument is
// absent, or is not a symbol, *s is left alone and the result is non-zero.
long trell_atom_arg_getsym(norv_symbol** s, long index, long argc, const norv_atom* argv);

// Predefined symbols, valid from process start (the runtime interns them
// before any plug-in is loaded). _trell_sym_nothing is the empty text.
extern norv_symbol* _trell_sym_nothing;
extern norv_symbol* _trell_sym_char;
extern norv_symbol* _trell_sym_long;
extern norv_symbol* _trell_sym_float32;
extern norv_symbol* _trell_sym_float64;
extern norv_symbol* _trell_sym_symbol;
extern norv_symbol* _trell_sym_trell_attr_offset;
extern norv_symbol* _trell_sym_trell_mop;
extern norv_symbol* _trell_sym_trell_matrix;
extern norv_symbol* _trell_sym_getinputlist;
extern norv_symbol* _trell_sym_getoutputlist;
extern norv_symbol* _trell_sym_getindex;
extern norv_symbol* _trell_sym_getinput;
extern norv_symbol* _trell_sym_getoutput;
extern norv_symbol* _trell_sym_getmatrix;
extern norv_symbol* _trell_sym_getinfo;
extern norv_symbol* _trell_sym_setinfo;
extern norv_symbol* _trell_sym_getdata;
extern norv_symbol* _trell_sym_lock;
extern norv_symbol* _trell_sym_clear;
extern norv_symbol* _trell_sym_outputmode;
extern norv_symbol* _trell_sym_matrixname;

// ---------------------------------------------------------------------------
// Classes, objects, methods, attributes

typedef void* (*norv_method)();  // called through casts to the real signature

struct norv_class;
typedef struct norv_object {
    struct norv_class* o_class;  // the object's class
    void* o_runtime;             // the runtime's private per-object state
} norv_object;

// Wrapper (user-visible) classes. The name of a class made by setup is the
// name of the plug-in module being loaded (its file name without ".so"),
// e.g. "trell.xfer". setup also makes it the current class for addmess.
void setup(struct norv_class** cls, norv_method newfn, norv_method freefn, long size,
           norv_method menufn, short argtype, ...);
// Adds a message to the current class; type list closed by NORV_ARG_END.
void addmess(norv_method m, const char* name, short argtype, ...);

// The class extension of the current wrapper class. offset: where the
// wrapper's record keeps its extension pointer ("obex" field).
void* norv_trell_classex_setup(long offset);
// Make the wrapper a matrix operator around the inner class: objects get a
// matrix operator adornment built from the inner class's description, a
// matrix outlet (outlet 0) and a dump outlet (the last outlet). Flags: the
// NORV_MOP_FLAG values below; other bits are accepted and ignored.
void norv_trell_classex_mop_wrap(void* classex, void* trellclass, long flags);
enum {
    NORV_MOP_FLAG_OWN_OUTPUTMATRIX = 0x4,  // the wrapper handles "outputmatrix" itself
    NORV_MOP_FLAG_NO_MATRIX_INLETS = 0x200,
};
// Make the inner class's attributes and methods reachable by messages to the
// wrapper (after the wrapper's own, before the matrix operator's).
void norv_trell_classex_standard_wrap(void* classex, void* trellclass, long flags);
void norv_trell_classex_addattr(void* classex, void* attr);

// Message handlers handler(x, selector, argc, argv). Both forms run the
// handler later, on the main thread, from the run loop (norv_queue_run), in
// the order the messages arrived:
// - defer: every message is queued and runs once;
// - usurp: while a message with the same selector for the same object is
//   still queued, a new one replaces its arguments in place (the latest
//   arguments win, the queue position is kept); otherwise it is queued.
void norv_addmethod_usurp_low(void* classex, norv_method m, const char* name);
void norv_addmethod_defer_low(void* classex, norv_method m, const char* name);

// Inner (matrix) classes.
void* trell_class_new(const char* name, norv_method newfn, norv_method freefn, long size, ...);
void* trell_class_findbyname(norv_symbol* name);
long trell_class_addadornment(void* cls, void* adornment);
long trell_class_addattr(void* cls, void* attr);
long trell_class_addmethod(void* cls, norv_method m, const char* name, ...);
long trell_class_register(void* cls);
long trell_mop_single_type(void* mop, norv_symbol* type);

// trell_object_new:
// - (_trell_sym_trell_attr_offset, const char* name, norv_symbol* type,
//    long flags, norv_method getter, norv_method setter, long offset):
//    an attribute bound to the field at offset (type _trell_sym_char: an
//    8-bit field; _trell_sym_long: a long; _trell_sym_symbol: a symbol
//    pointer; _trell_sym_float32: a float). A null getter or setter means the
//    standard one. Custom getter: long g(x, attr, long* argc, norv_atom** argv)
//    (it may allocate *argv with trell_getbytes when *argc is 0; the caller
//    frees it with trell_freebytes). Custom setter: long s(x, attr, argc, argv).
//    Flags are kept and not interpreted. Standard accessors convert: char
//    keeps the low 8 bits of trell_atom_getlong (floats truncate, symbols
//    give 0) and reads back 0..255; long as trell_atom_getlong; symbol as
//    trell_atom_getsym (numbers give _trell_sym_nothing); float32 as
//    trell_atom_getfloat. A standard setter given no atom changes nothing.
// - (_trell_sym_trell_mop, long inputs, long outputs): a matrix operator
//    description.
// - (a class name registered with trell_class_register): a new instance,
//    made by the class's creation function with no arguments.
void* trell_object_new(norv_symbol* classname, ...);
void* trell_object_alloc(void* cls);  // zero-filled record of the class's size
void trell_object_free(void* obj);    // calls the class's free function, then releases; null is ignored
void freeobject(void* obj);           // the same for any object, wrapper or inner
// Call a method by selector. Arguments are integers or pointers, at most 8;
// the result is what the method returned, or null when the object has no
// such method. See the template below for the C++ form.
void* trell_object_method_imp(void* obj, norv_symbol* sel, int argc, void* const* argv);

long trell_attr_setlong(void* obj, norv_symbol* attr, long v);
long trell_attr_getlong(void* obj, norv_symbol* attr);
long trell_attr_setsym(void* obj, norv_symbol* attr, norv_symbol* s);
norv_symbol* trell_attr_getsym(void* obj, norv_symbol* attr);
// Any attribute, any object; count/array as for a custom getter and setter.
long object_attr_setvalueof(void* obj, norv_symbol* attr, long argc, norv_atom* argv);
long object_attr_getvalueof(void* obj, norv_symbol* attr, long* argc, norv_atom** argv);
norv_symbol* object_attr_getsym(void* obj, norv_symbol* attr);

// ---------------------------------------------------------------------------
// Wrapper objects (the extension record)

void* norv_trell_obex_new(struct norv_class* cls, norv_symbol* innerclass);  // zero-filled record, or null
void norv_trell_obex_free(void* x);            // frees the extension: outlets, adornments (not the record)
void* norv_trell_obex_trellob_get(void* x);    // the inner object, or null
void* norv_trell_obex_adornment_get(void* x, norv_symbol* classname);  // e.g. the matrix operator
void norv_trell_obex_dumpout(void* x, norv_symbol* sel, long argc, norv_atom* argv);
// Applies "@name values..." arguments in order (atoms before the first
// "@name" are skipped); an unknown name posts the error "NAME: no such
// attribute" on x and the rest still applies. Returns the number of unknown names.
long norv_trell_attr_args(void* x, long argc, norv_atom* argv);
long norv_trell_mop_setup_simple(void* x, void* inner, long argc, norv_atom* argv);
void norv_trell_mop_free(void* x);
long norv_trell_mop_bang(void* x);             // sends "trell_matrix NAME" from outlet 0 unless outputmode is 0
void* norv_trell_mop_io_getoutlet(void* io);
void* outlet_anything(void* outlet, norv_symbol* sel, short argc, norv_atom* argv);

// Matrices: an object of class "trell_matrix" with the methods getinfo(info*),
// setinfo(info*), getdata(void**), lock(long) -> previous state, clear().
// trell_object_new(_trell_sym_trell_matrix) makes a 1x1 char one, named by
// a unique symbol bound to it. setinfo takes type, planecount, dimcount and
// dim (non-zero, matrix unchanged, when invalid or out of memory) and gives
// new zero-filled data with dimstride[0] = planecount * type size (char 1,
// long 8, float32 4, float64 8), dimstride[1] = dimstride[0] * dim[0]
// rounded up to NORV_MATRIX_ROW_ALIGN bytes, dimstride[i] = dimstride[i-1]
// * dim[i-1] beyond.
// A dimension of size 0 leaves no data: getdata then gives null.
enum { NORV_MATRIX_MAXDIMS = 32 };
// Every row of a matrix starts on this many bytes: code that sizes a matrix
// ahead of the host (its rows padded up to it) reckons with it.
enum { NORV_MATRIX_ROW_ALIGN = 16 };
typedef struct trell_matrix_info {
    long size;                     // bytes of data
    norv_symbol* type;             // _trell_sym_char, _trell_sym_long, _trell_sym_float32, _trell_sym_float64
    long flags;
    long dimcount;
    long dim[NORV_MATRIX_MAXDIMS];
    long dimstride[NORV_MATRIX_MAXDIMS];  // bytes
    long planecount;
} trell_matrix_info;

// ---------------------------------------------------------------------------
// Console

void trell_object_error(void* x, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void trell_object_post(void* x, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Memory and handles

void* sysmem_newptrclear(long size);  // zero-filled; null when out of memory
void sysmem_freeptr(void* p);
void sysmem_copyptr(const void* src, void* dst, long n);
void* trell_getbytes(long size);      // zero-filled; null when out of memory
void trell_freebytes(void* p);

typedef char** norv_handle;           // *h: the bytes
norv_handle trell_handle_new(long size);  // null when out of memory
void trell_handle_free(norv_handle h);
long trell_handle_lock(norv_handle h, long lock);  // returns the previous state
long trell_handle_size_get(norv_handle h);
// Keeps the leading bytes; grows geometrically. Non-zero when out of memory
// (the handle is then unchanged).
long trell_handle_size_set(norv_handle h, long size);
void trell_copy_bytes(void* dst, const void* src, long n);

// ---------------------------------------------------------------------------
// Folders and files. A folder is a short path id (0: none). Names are names
// inside a folder: one with "/" or NUL, empty, "." or ".." is refused.

enum { NORV_MAX_PATH_CHARS = 2048 };
typedef struct norv_file* norv_filehandle;

short path_getdefault(void);
// A folder's path: *path = its id, filename = "". An existing file's path:
// *path = its folder's id, filename = its name. Otherwise non-zero.
short path_frompathname(const char* name, short* path, char* filename);
// Full path of file in folder path (file "" : the folder itself) into name.
short path_topathname(short path, const char* file, char* name);
// Creates (or opens without truncating) the file for writing; mode 0666
// less the umask. Results of the file calls are 0 or an errno value.
short path_createsysfile(const char* name, short path, long type, norv_filehandle* ref);
// Extension: creates the file only when no file of that name exists
// (EEXIST otherwise), so that a caller can tell a new file from an old one
// without a race.
short path_createsysfile_new(const char* name, short path, long type, norv_filehandle* ref);
// Extension: creates a file for writing that is to become the file name in
// folder path only once it is complete (sysfile_commit), and that no other
// process can name meanwhile: an unnamed file where the file system has
// them (a killed process leaves nothing behind), else a new file under an
// unguessable hidden name in the folder, created exclusively and never
// through a link. sysfile_close without a commit removes it; the name is
// checked as for path_createsysfile and given by path_infoforopensysfile.
short path_createsysfile_private(const char* name, short path, long type, norv_filehandle* ref);
short path_infoforopensysfile(norv_filehandle ref, char* name, short* path);
short path_deletefile(const char* name, short path);
// Extension: renames a file within a folder, replacing "to" when it exists.
short path_renamefile(const char* from, short path, const char* to);
short path_tofsref(short path, const char* name, FSRef* ref);
// Finds the file name (not a folder) in the search path: the patch's folder,
// the current folder, then the folders of norv_add_search_path, in order.
// *outvol = its folder, *outtype = 0.
short locatefile_extended(char* name, short* outvol, long* outtype, const long* typelist, short numtypes);
// The save dialog: 0 with *vol (and name) set when confirmed, non-zero when
// cancelled. An answer that is an existing folder gives that folder and keeps
// name; FOLDER/NAME with an existing FOLDER gives FOLDER and NAME; "" or any
// other answer cancels.
short saveasdialog_extended(char* name, short* vol, long* type, const long* typelist, short numtypes);
// Writes all *count bytes; on failure *count is what was written.
short sysfile_write(norv_filehandle f, long* count, const void* buf);
// Reads up to *count bytes at the position; *count is what was read (less
// only at the end of the file).
short sysfile_read(norv_filehandle f, long* count, void* buf);
// Extension: the open file's descriptor, for a library that reads it on a
// thread of its own (with pread: the position is left alone). It stays the
// file's: closing the file closes it.
short sysfile_getdescriptor(norv_filehandle f, int* fd);
short sysfile_getpos(norv_filehandle f, long* pos);
// Moves the position: mode NORV_SYSFILE_FROMSTART (pos from the start),
// NORV_SYSFILE_FROMEOF or NORV_SYSFILE_FROMMARK (pos from the end or the
// current position).
enum { NORV_SYSFILE_FROMSTART = 1, NORV_SYSFILE_FROMEOF = 2, NORV_SYSFILE_FROMMARK = 3 };
short sysfile_setpos(norv_filehandle f, long mode, long pos);
short sysfile_seteof(norv_filehandle f, long pos);
short sysfile_close(norv_filehandle f);
// Extension: sets the file's modification (and access) time, in seconds
// since 1970 (fractions kept to the nanosecond).
short sysfile_settime(norv_filehandle f, double seconds);
// Extension: the modification time (seconds since 1970) and the size of the
// regular file name in folder path, not through a link: ENOENT when there is
// none, EINVAL when it is no regular file.
short path_getfileinfo(const char* name, short path, double* seconds, long long* size);
// Extension: the same of an open file.
short sysfile_getinfo(norv_filehandle f, double* seconds, long long* size);
// Extension: extended attributes ("user." names) of the regular file name
// in folder path (not through a link), and of an open file. get: *size in
// is value's room, out the value's length; ENODATA when it has none, ENOTSUP
// where the file system keeps none, ERANGE when it does not fit.
short path_getxattr(const char* name, short path, const char* attr, char* value, long* size);
short sysfile_setxattr(norv_filehandle f, const char* attr, const void* value, long size);
short sysfile_getxattr(norv_filehandle f, const char* attr, char* value, long* size);
// 0 also when the file had no such attribute.
short sysfile_removexattr(norv_filehandle f, const char* attr);
// Extension: the partial file name in folder path, which is to become the
// file final_name of the same folder once complete (final_name "": never),
// open for reading and writing at its end, *size its length. An existing
// file is taken only when it is a regular file of this user with no other
// name, seen and opened without following a link: ELOOP for a link, EISDIR
// a folder, EINVAL another kind of file, EPERM another user's file or one
// with other names (hard links); ENOENT when there is none, unless flags
// hold NORV_PARTIAL_CREATE, which creates it (exclusively, mode 0666 less
// the umask). sysfile_close keeps it; sysfile_commit renames it to
// final_name in one step (only while its name still holds it: ENOENT
// otherwise); sysfile_discard removes it.
enum { NORV_PARTIAL_CREATE = 1 };
short path_opensysfile_partial(const char* name, short path, const char* final_name, long flags,
                               norv_filehandle* ref, long long* size);
// Extension: closes the file and removes it under the name it was opened
// or created as, only while that name still holds this very file (a
// private file is just closed, which removes it too).
short sysfile_discard(norv_filehandle f);
// Extension: closes a file of path_createsysfile_private and gives it its
// name in one atomic step, replacing whatever held the name (a link itself,
// never what it points to). The handle is freed in every case; on failure
// the file is gone and the name keeps what it had.
short sysfile_commit(norv_filehandle f);

// ---------------------------------------------------------------------------
// The embedding side: what the host program (and tests) use to drive the
// runtime. Plug-in objects do not call these.

// Console and outlet output. index: the outlet's index (0 first; -1 for a
// report of an object without outlets); dumpout: non-zero for the dump
// outlet. A null fn restores the default (console: stderr; outlets: nothing).
typedef void (*norv_console_fn)(void* ctx, void* obj, int is_error, const char* text);
typedef void (*norv_outlet_fn)(void* ctx, void* obj, int index, int dumpout, norv_symbol* sel,
                               long argc, const norv_atom* argv);
void norv_set_console_handler(norv_console_fn fn, void* ctx);
void norv_set_outlet_handler(norv_outlet_fn fn, void* ctx);

// The deferred-message queue. wakeup runs (on the main thread) when the queue
// stops being empty, so the host can make its run loop call norv_queue_run.
void norv_set_queue_wakeup(void (*wakeup)(void* ctx), void* ctx);
// Runs the queued messages in order, also ones queued meanwhile (bounded).
// Returns how many ran.
long norv_queue_run(void);
long norv_queue_pending(void);

// Plug-ins and objects.
// dlopen + main(), once per file; 0 on success, otherwise the loader's
// reason is posted on the console.
long norv_load_module(const char* sofile);
struct norv_class* norv_class_findbyname(const char* name);
void* norv_object_create(const char* classname, long argc, norv_atom* argv);  // null on failure
// Sends a message: an attribute name sets it, "getNAME" reports it on the
// dump outlet as "NAME values", other selectors call the handler (queued
// ones through the queue). Non-zero when the object understands nothing of it.
long norv_object_send(void* obj, norv_symbol* sel, long argc, norv_atom* argv);
// Calls the class's "assist" (box null); kind 1 inlet, 2 outlet; text: at
// least 512 bytes. Non-zero when the class has no assist, or it gives no
// text (the object has no such inlet or outlet).
long norv_object_assist(void* obj, long kind, long index, char* text);
void* norv_object_output_matrix(void* obj);  // the matrix of output 1, or null
// What obj's class offers, in the order of registration, for a host's help
// text: fn(ctx, name, null, null) for each message a user can send (not the
// ones only callable from code, such as assist); fn(ctx, name, type, alias_of)
// for each attribute of the class itself, alias_of naming an earlier
// attribute bound to the same value (null for none).
typedef void (*norv_member_fn)(void* ctx, norv_symbol* name, norv_symbol* type, norv_symbol* alias_of);
void norv_object_messages(void* obj, norv_member_fn fn, void* ctx);
void norv_object_attributes(void* obj, norv_member_fn fn, void* ctx);

// The patch being loaded, its file path and the search path.
// A "patcher" object with the symbol attribute filepath (the patch file, or a
// folder for a patch without a file), bound to "#P" until norv_patch_free.
void* norv_patch_new(const char* filepath);
void norv_patch_free(void* patch);
void norv_set_default_path(const char* folder);
void norv_add_search_path(const char* folder);
void norv_set_dialog_answer(const char* path);  // null: ask on a terminal, cancel otherwise; "": cancel

// Fault injection for tests: allocations that would bring the bytes in use
// (blocks, handles, records and matrix data not yet freed) beyond this many
// fail (-1 = no limit).
void norv_set_alloc_limit(long bytes);

// Test hook: 0 makes path_createsysfile_private use a named hidden file, as
// on a file system without unnamed files; 1 (the default) allows them.
void norv_set_unnamed_files(int allow);

// Extensions for hosts and tests.
long norv_alloc_in_use(void);          // bytes in use, as counted for the limit
long norv_handle_reallocations(void);  // times any handle's bytes were (re)allocated
// Runs the main of a module linked into the program, as norv_load_module
// does for NAME.so (classes made by setup are named NAME).
long norv_register_module(const char* name, int (*mainfn)(void));
// A matrix's unique name (the symbol is bound to it); _trell_sym_nothing for
// anything else.
norv_symbol* norv_matrix_name(void* matrix);
// Test hook: from now on setinfo keeps at most width x height of dimensions 0
// and 1 (-1: no bound), so that code can be tested against a matrix that
// does not take the geometry it asks for.
void norv_matrix_set_max_dims(void* matrix, long width, long height);

#pragma GCC visibility pop

#ifdef __cplusplus
}  // extern "C"

#include <type_traits>

// Integers and pointers travel as one pointer-sized word.
template <typename T>
inline void* norv_arg_as_pointer(T v) {
    if constexpr (std::is_pointer_v<T>)
        return (void*)v;
    else if constexpr (std::is_null_pointer_v<T>)
        return nullptr;
    else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "integer or pointer arguments only");
        return (void*)(intptr_t)v;
    }
}

// Call a method by selector with integer or pointer arguments.
template <typename... Args>
inline void* trell_object_method(void* obj, norv_symbol* sel, Args... args) {
    static_assert(sizeof...(Args) <= 8, "at most 8 arguments");
    void* argv[sizeof...(Args) + 1] = {norv_arg_as_pointer(args)..., nullptr};
    return trell_object_method_imp(obj, sel, (int)sizeof...(Args), argv);
}
#endif
