// Symbols and atoms. A symbol is interned once per text and lives for the
// rest of the process, so plug-ins compare symbols by identity.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string_view>
#include <unordered_map>

#include "runtime.h"
#include "export_boundary.h"

namespace {

// Function-local so that it exists before any other static initialiser in
// the library interns a symbol.
std::unordered_map<std::string_view, norv_symbol*>& symbol_table() {
    static auto* table = new std::unordered_map<std::string_view, norv_symbol*>();
    return *table;
}

}  // namespace

// Null text is the empty text. Symbols are never freed. Null only when a new
// text cannot be interned for want of memory.
norv_symbol* gensym(const char* text) EXPORT_MAIN_THREAD {
    if (!text)
        text = "";
    auto& table = symbol_table();
    auto found = table.find(std::string_view(text));
    if (found != table.end())
        return found->second;
    size_t n = strlen(text);
    // One block for the record and its text; the key views the owned text.
    char* block = new (std::nothrow) char[sizeof(norv_symbol) + n + 1];
    if (!block)
        return nullptr;
    norv_symbol* s = reinterpret_cast<norv_symbol*>(block);
    char* owned = block + sizeof(norv_symbol);
    memcpy(owned, text, n + 1);
    s->s_name = owned;
    s->s_thing = nullptr;
    try {
        table.emplace(std::string_view(owned, n), s);
    } catch (const std::bad_alloc&) {
        delete[] block;
        return nullptr;
    }
    return s;
} EXPORT_END(gensym, nullptr)

// Interned by the library's own static initialisation, before the host
// program's main and so before any plug-in loads.
norv_symbol* _trell_sym_nothing = gensym("");
norv_symbol* _trell_sym_char = gensym("char");
norv_symbol* _trell_sym_long = gensym("long");
norv_symbol* _trell_sym_float32 = gensym("float32");
norv_symbol* _trell_sym_float64 = gensym("float64");
norv_symbol* _trell_sym_symbol = gensym("symbol");
norv_symbol* _trell_sym_trell_attr_offset = gensym("trell_attr_offset");
norv_symbol* _trell_sym_trell_mop = gensym("trell_mop");
norv_symbol* _trell_sym_trell_matrix = gensym("trell_matrix");
norv_symbol* _trell_sym_getinputlist = gensym("getinputlist");
norv_symbol* _trell_sym_getoutputlist = gensym("getoutputlist");
norv_symbol* _trell_sym_getindex = gensym("getindex");
norv_symbol* _trell_sym_getinput = gensym("getinput");
norv_symbol* _trell_sym_getoutput = gensym("getoutput");
norv_symbol* _trell_sym_getmatrix = gensym("getmatrix");
norv_symbol* _trell_sym_getinfo = gensym("getinfo");
norv_symbol* _trell_sym_setinfo = gensym("setinfo");
norv_symbol* _trell_sym_getdata = gensym("getdata");
norv_symbol* _trell_sym_lock = gensym("lock");
norv_symbol* _trell_sym_clear = gensym("clear");
norv_symbol* _trell_sym_outputmode = gensym("outputmode");
norv_symbol* _trell_sym_matrixname = gensym("matrixname");

long trell_atom_setlong(norv_atom* a, long v) EXPORT_MAIN_THREAD {
    if (!a)
        return 1;
    a->a_type = NORV_ATOM_LONG;
    a->a_w.w_long = v;
    return 0;
} EXPORT_END(trell_atom_setlong, 1)

long trell_atom_setfloat(norv_atom* a, double v) EXPORT_MAIN_THREAD {
    if (!a)
        return 1;
    a->a_type = NORV_ATOM_FLOAT;
    a->a_w.w_float = (float)v;
    return 0;
} EXPORT_END(trell_atom_setfloat, 1)

long trell_atom_setsym(norv_atom* a, norv_symbol* s) EXPORT_MAIN_THREAD {
    if (!a)
        return 1;
    a->a_type = NORV_ATOM_SYM;
    a->a_w.w_sym = s ? s : _trell_sym_nothing;
    return 0;
} EXPORT_END(trell_atom_setsym, 1)

// A float truncates toward zero; NaN gives 0 and values beyond the range of
// a long give its limits (a plain cast would be undefined there).
long trell_atom_getlong(const norv_atom* a) EXPORT_MAIN_THREAD {
    if (!a)
        return 0;
    if (a->a_type == NORV_ATOM_LONG)
        return a->a_w.w_long;
    if (a->a_type != NORV_ATOM_FLOAT)
        return 0;
    double f = a->a_w.w_float;
    if (isnan(f))
        return 0;
    if (f >= 9.2233720368547758e18)
        return __LONG_MAX__;
    if (f <= -9.2233720368547758e18)
        return -__LONG_MAX__ - 1;
    return (long)f;
} EXPORT_END(trell_atom_getlong, 0)

double trell_atom_getfloat(const norv_atom* a) EXPORT_MAIN_THREAD {
    if (!a)
        return 0;
    if (a->a_type == NORV_ATOM_FLOAT)
        return a->a_w.w_float;
    if (a->a_type == NORV_ATOM_LONG)
        return (double)a->a_w.w_long;
    return 0;
} EXPORT_END(trell_atom_getfloat, 0)

norv_symbol* trell_atom_getsym(const norv_atom* a) EXPORT_MAIN_THREAD {
    if (!a || a->a_type != NORV_ATOM_SYM || !a->a_w.w_sym)
        return _trell_sym_nothing;
    return a->a_w.w_sym;
} EXPORT_END(trell_atom_getsym, nullptr)

long trell_atom_arg_getsym(norv_symbol** s, long index, long argc, const norv_atom* argv) EXPORT_MAIN_THREAD {
    if (!s || !argv || index < 0 || index >= argc)
        return 1;
    if (argv[index].a_type != NORV_ATOM_SYM || !argv[index].a_w.w_sym)
        return 1;
    *s = argv[index].a_w.w_sym;
    return 0;
} EXPORT_END(trell_atom_arg_getsym, 1)
