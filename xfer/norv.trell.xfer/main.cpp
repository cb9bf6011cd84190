// Registration of the plug-in: the inner matrix class, then the wrapper
// class users place as trell.xfer, its attributes and messages, and the
// symbols the rest of the object compares against and sends.
#include <stddef.h>

#include "norv_trell_xfer.h"
#include "trell_xfer.h"

struct norv_class* norv_trell_xfer_class = nullptr;
norv_symbol* ps_matrix = nullptr;
norv_symbol* ps_upload = nullptr;
norv_symbol* ps_download = nullptr;
norv_symbol* ps_percent = nullptr;
norv_symbol* ps_null = nullptr;

namespace {

// The flags every attribute of the object registers with. The host keeps
// them without reading them; patches and hosts have always seen this value,
// so it stays as it is.
enum : long { kAttrFlags = 0x8040000 };

// The byte counts go out as host longs: a transfer past 4 GiB must not wrap.
static_assert(sizeof(long) >= 8, "transferred and expected need a 64-bit long");

struct attr_entry {
    const char* name;
    norv_symbol** type;
    norv_method getter;  // null: the host's standard getter of the bound field
    norv_method setter;  // null: the host's standard setter
    long offset;         // the bound field (unused when both accessors are custom)
};

void register_attributes(void* classex) {
    const attr_entry attrs[] = {
        {"report", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_report_set),
         offsetof(norv_trell_xfer, report)},
        {"url_ul", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, url_ul)},
        {"urlul", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, url_ul)},
        {"url_dl", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, url_dl)},
        {"urldl", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, url_dl)},
        {"username", &_trell_sym_symbol, nullptr, as_norv_method(norv_trell_xfer_username),
         offsetof(norv_trell_xfer, username)},
        {"password", &_trell_sym_symbol, nullptr, as_norv_method(norv_trell_xfer_password),
         offsetof(norv_trell_xfer, password)},
        {"defaultdir", &_trell_sym_symbol, as_norv_method(norv_trell_xfer_defaultdir_get),
         as_norv_method(norv_trell_xfer_defaultdir_set), 0},
        {"convert", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_convert_set),
         offsetof(norv_trell_xfer, convert)},
        {"percent", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_percent_set),
         offsetof(norv_trell_xfer, percent)},
        {"dir_list", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_dir_list_set),
         offsetof(norv_trell_xfer, dir_list)},
        {"dirlist", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_dir_list_set),
         offsetof(norv_trell_xfer, dir_list)},
        {"listcommand", &_trell_sym_symbol, nullptr, as_norv_method(norv_trell_xfer_listcommand_set),
         offsetof(norv_trell_xfer, listcommand)},
        {"passive", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_passive_set),
         offsetof(norv_trell_xfer, passive)},
        {"errorbody", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_errorbody_set),
         offsetof(norv_trell_xfer, errorbody)},
        {"useragent", &_trell_sym_symbol, nullptr, as_norv_method(norv_trell_xfer_useragent_set),
         offsetof(norv_trell_xfer, useragent)},
        {"timeout", &_trell_sym_float32, nullptr, as_norv_method(norv_trell_xfer_timeout_set),
         offsetof(norv_trell_xfer, timeout)},
        {"ftptls", &_trell_sym_long, nullptr, as_norv_method(norv_trell_xfer_ftptls_set),
         offsetof(norv_trell_xfer, ftptls)},
        {"sshkey", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, sshkey)},
        {"knownhosts", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, knownhosts)},
        {"hostkey", &_trell_sym_symbol, nullptr, as_norv_method(norv_trell_xfer_hostkey_set),
         offsetof(norv_trell_xfer, hostkey)},
        {"compressed", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_compressed_set),
         offsetof(norv_trell_xfer, compressed)},
        {"httpversion", &_trell_sym_float32, nullptr, as_norv_method(norv_trell_xfer_httpversion_set),
         offsetof(norv_trell_xfer, httpversion)},
        {"retries", &_trell_sym_long, nullptr, as_norv_method(norv_trell_xfer_retries_set),
         offsetof(norv_trell_xfer, retries)},
        {"transferred", &_trell_sym_long, nullptr, as_norv_method(norv_trell_xfer_transferred_set),
         offsetof(norv_trell_xfer, bytes_done)},
        {"expected", &_trell_sym_long, nullptr, as_norv_method(norv_trell_xfer_expected_set),
         offsetof(norv_trell_xfer, bytes_expected)},
        {"maxrate", &_trell_sym_long, nullptr, nullptr, offsetof(norv_trell_xfer, maxrate)},
        {"filetime", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_filetime_set),
         offsetof(norv_trell_xfer, filetime)},
        {"ifnewer", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_ifnewer_set),
         offsetof(norv_trell_xfer, ifnewer)},
        {"keeppartial", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_keeppartial_set),
         offsetof(norv_trell_xfer, keeppartial)},
        {"serverdigest", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_serverdigest_set),
         offsetof(norv_trell_xfer, serverdigest)},
        {"checksum", &_trell_sym_symbol, nullptr, as_norv_method(norv_trell_xfer_checksum_set),
         offsetof(norv_trell_xfer, checksum)},
        {"method", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, method)},
        {"body", &_trell_sym_symbol, nullptr, as_norv_method(norv_trell_xfer_body_set),
         offsetof(norv_trell_xfer, body)},
        {"bodyfile", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, bodyfile)},
        {"contenttype", &_trell_sym_symbol, nullptr, nullptr, offsetof(norv_trell_xfer, contenttype)},
        {"bodymatrix", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_bodymatrix_set),
         offsetof(norv_trell_xfer, bodymatrix)},
        {"maxredirs", &_trell_sym_long, nullptr, as_norv_method(norv_trell_xfer_maxredirs_set),
         offsetof(norv_trell_xfer, maxredirs)},
        {"responseheaders", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_responseheaders_set),
         offsetof(norv_trell_xfer, responseheaders)},
        {"cookies", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_cookies_set),
         offsetof(norv_trell_xfer, cookies)},
        {"cookiejar", &_trell_sym_symbol, nullptr, as_norv_method(norv_trell_xfer_cookiejar_set),
         offsetof(norv_trell_xfer, cookiejar)},
        {"netrc", &_trell_sym_char, nullptr, as_norv_method(norv_trell_xfer_netrc_set),
         offsetof(norv_trell_xfer, netrc)},
    };
    for (const attr_entry& a : attrs) {
        void* attr = trell_object_new(_trell_sym_trell_attr_offset, a.name, *a.type, kAttrFlags, a.getter,
                                      a.setter, a.offset);
        norv_trell_classex_addattr(classex, attr);
    }
}

}  // namespace

// The host calls the plug-in's entry once, when it loads the module, before
// anything else of it runs. Test programs link the same code beside their
// own main, so there the entry is named norv_trell_xfer_main.
#ifdef XFER_CORE_LIBRARY
extern "C" int norv_trell_xfer_main()
#else
extern "C" __attribute__((visibility("default"))) int main()
#endif
{
    // The wrapper is built around the inner class, found by name below.
    trell_xfer_init();

    setup(&norv_trell_xfer_class, as_norv_method(norv_trell_xfer_new), as_norv_method(norv_trell_xfer_free),
          (long)sizeof(norv_trell_xfer), (norv_method) nullptr, (short)NORV_ARG_GIMME, (int)NORV_ARG_END);
    void* classex = norv_trell_classex_setup((long)offsetof(norv_trell_xfer, obex));
    void* inner = trell_class_findbyname(gensym("trell_xfer"));
    // The object sends its matrix itself (outputmatrix, after a download into
    // the matrix) and takes no matrix in.
    norv_trell_classex_mop_wrap(classex, inner, NORV_MOP_FLAG_OWN_OUTPUTMATRIX | NORV_MOP_FLAG_NO_MATRIX_INLETS);
    norv_trell_classex_standard_wrap(classex, inner, 0L);

    register_attributes(classex);

    norv_addmethod_usurp_low(classex, as_norv_method(norv_trell_xfer_upload), "upload");
    norv_addmethod_usurp_low(classex, as_norv_method(norv_trell_xfer_download), "download");
    norv_addmethod_defer_low(classex, as_norv_method(norv_trell_xfer_abort), "abort");
    norv_addmethod_usurp_low(classex, as_norv_method(norv_trell_xfer_outputmatrix), "outputmatrix");
    addmess(as_norv_method(norv_trell_xfer_assist), "assist", (short)NORV_ARG_CANT, (int)NORV_ARG_END);
    norv_addmethod_usurp_low(classex, as_norv_method(norv_trell_xfer_header), "header");
    norv_addmethod_usurp_low(classex, as_norv_method(norv_trell_xfer_clearheaders), "clearheaders");
    // A matrix into the inlet, in order with the transfers it is meant for.
    norv_addmethod_defer_low(classex, as_norv_method(norv_trell_xfer_matrix_in), "trell_matrix");
    norv_addmethod_usurp_low(classex, as_norv_method(norv_trell_xfer_getresponseheader), "getresponseheader");

    ps_matrix = gensym("matrix");
    ps_upload = gensym("upload");
    ps_download = gensym("download");
    ps_percent = gensym("percent");
    ps_null = gensym("");
    return 0;
}
