// The attributes with accessors of their own: the credentials, which also
// take numbers, defaultdir, which turns the folder's path id into a path
// text and back, or lets the user pick the folder in the save dialog, and
// the byte counts, which only the transfer sets.
#include <stdio.h>
#include <string.h>

#include "norv_trell_xfer.h"
#include "trell_xfer.h"

enum { kNumberTextSize = 512 };

// A credential from the first atom: a symbol as it is, a number as its text
// ("%f" or "%ld"). No atom, or another atom type, leaves the field alone.
static void norv_trell_xfer_store_credential(norv_trell_xfer* x, norv_symbol** field, long argc, norv_atom* argv) {
    if (argc == 0 || !argv)
        return;
    char text[kNumberTextSize];
    switch (argv[0].a_type) {
    case NORV_ATOM_SYM:
        *field = trell_atom_getsym(&argv[0]);
        break;
    case NORV_ATOM_FLOAT:
        snprintf(text, sizeof text, "%f", trell_atom_getfloat(&argv[0]));
        break;
    case NORV_ATOM_LONG:
        snprintf(text, sizeof text, "%ld", trell_atom_getlong(&argv[0]));
        break;
    default:
        return;
    }
    if (argv[0].a_type != NORV_ATOM_SYM) {
        // A number's text is a new symbol, which needs memory: without it
        // the field keeps its value.
        norv_symbol* s = gensym(text);
        if (s == nullptr)
            trell_object_error(x, "trell.xfer: out of memory");
        else
            *field = s;
    }
}

// Setter of "username"; reports nothing.
long norv_trell_xfer_username(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv) {
    (void)attr;
    norv_trell_xfer_store_credential(x, &x->username, argc, argv);
    return 0;
}

// Setter of "password"; reports nothing, and the value is never shown.
long norv_trell_xfer_password(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv) {
    (void)attr;
    norv_trell_xfer_store_credential(x, &x->password, argc, argv);
    return 0;
}

// Getter of "defaultdir": one symbol, the folder's full path, or the empty
// symbol (with an error posted) when the folder cannot be named. Allocates
// the atom when the caller passes none. Returns 0, INVP for a null record,
// OMEM when the atom cannot be allocated.
long norv_trell_xfer_defaultdir_get(norv_trell_xfer* x, void* attr, long* argc, norv_atom** argv) {
    (void)attr;
    if (!x)
        return kResultINVP;
    if (*argc == 0 || !*argv) {
        *argc = 0;
        *argv = (norv_atom*)trell_getbytes((long)sizeof(norv_atom));
        if (!*argv)
            return kResultOMEM;
    }
    *argc = 1;
    char path[kXferTextMax];
    memset(path, 0, sizeof path);
    if (path_topathname(x->defaultdir, "", path) != 0) {
        trell_object_error(x, "trell.xfer: could not get default directory (directory is probably badly specified)");
        trell_atom_setsym(*argv, _trell_sym_nothing);
    } else {
        trell_atom_setsym(*argv, gensym(path));
    }
    return 0;
}

// Setter of "defaultdir": with a value, the folder that path names (a file's
// path names its folder); without one, the folder in which the user confirms
// the save dialog. A path that cannot be resolved is posted as a plain
// notice; a cancelled dialog changes nothing and posts nothing.
long norv_trell_xfer_defaultdir_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv) {
    (void)attr;
    char name[kXferTextMax];
    memset(name, 0, sizeof name);
    strcpy(name, "press save to choose directory");
    short folder = 0;
    if (argc != 0 && argv) {
        const char* text = trell_atom_getsym(&argv[0])->s_name;
        if (path_frompathname(text, &folder, name) != 0)
            trell_object_post(x, "trell.xfer: could not set directory to %s", text);
        else
            x->defaultdir = folder;
        return 0;
    }
    long type = 0;
    if (saveasdialog_extended(name, &folder, &type, &type, 1) == 0)
        x->defaultdir = folder;
    return 0;
}

static long refuse_read_only(norv_trell_xfer* x, const char* name) {
    trell_object_error(x, "trell.xfer: %s is read-only: the transfer counts it", name);
    return 1;
}

long norv_trell_xfer_transferred_set(norv_trell_xfer* x, void*, long, norv_atom*) {
    return refuse_read_only(x, "transferred");
}

long norv_trell_xfer_expected_set(norv_trell_xfer* x, void*, long, norv_atom*) {
    return refuse_read_only(x, "expected");
}
