// The attributes with accessors of their own: the credentials, which also
// take numbers, defaultdir, which turns the folder's path id into a path
// text and back, or lets the user pick the folder in the save dialog, and
// the byte counts, which only the transfer sets.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "norv_trell_xfer.h"
#include "notices.h"
#include "trell_xfer.h"

enum { kNumberTextSize = 512 };

// The text of an atom for a notice: a symbol's text, a number as typed.
static void atom_shown(const norv_atom* a, char* text, size_t size) {
    if (a->a_type == NORV_ATOM_LONG)
        snprintf(text, size, "%ld", trell_atom_getlong(a));
    else if (a->a_type == NORV_ATOM_FLOAT)
        snprintf(text, size, "%g", (double)trell_atom_getfloat(a));
    else if (a->a_type == NORV_ATOM_SYM)
        snprintf(text, size, "%s", trell_atom_getsym(a)->s_name);
    else
        snprintf(text, size, "?");
}

// The number an atom holds, or NaN for a symbol: a NaN fails every range
// check, so a word where a number belongs is refused like a bad number.
static double atom_number(const norv_atom* a) {
    if (a->a_type == NORV_ATOM_LONG)
        return (double)trell_atom_getlong(a);
    if (a->a_type == NORV_ATOM_FLOAT)
        return (double)trell_atom_getfloat(a);
    return NAN;
}

void norv_trell_xfer_notice_extra_words(norv_trell_xfer* x, const char* what, const char* takes, long used,
                                        long argc, const norv_atom* argv) try {
    if (argc <= used || argv == nullptr)
        return;
    std::string rest;
    char word[kNumberTextSize];
    for (long i = used; i < argc; i++) {
        atom_shown(argv + i, word, sizeof word);
        rest += (i > used ? " " : "") + std::string(word);
    }
    norv_trell_xfer_notice(x, "%s takes %s; %s ignored", what, takes, rest.c_str());
} catch (const std::bad_alloc&) {
    norv_trell_xfer_error(x, "trell.xfer: out of memory");
}

// A float as the fewest digits that read back as the same float.
static void shortest_float(float value, char* text, size_t size) {
    for (int digits = 1; digits <= 9; digits++) {
        snprintf(text, size, "%.*g", digits, (double)value);
        if (strtof(text, nullptr) == value)
            return;
    }
}

// A credential from the first atom: a symbol as it is, a number as its text
// (a long in decimal, a float in the fewest digits that give it back), with
// a notice, since the number may have been typed otherwise ("0123"). No
// atom, or another atom type, leaves the field alone; further atoms are
// named in a notice.
static void norv_trell_xfer_store_credential(norv_trell_xfer* x, const char* name, norv_symbol** field, long argc,
                                             norv_atom* argv) {
    if (argc == 0 || !argv)
        return;
    norv_trell_xfer_notice_extra_words(x, name, "one value", 1, argc, argv);
    char text[kNumberTextSize];
    switch (argv[0].a_type) {
    case NORV_ATOM_SYM:
        *field = trell_atom_getsym(&argv[0]);
        return;
    case NORV_ATOM_FLOAT:
        shortest_float(trell_atom_getfloat(&argv[0]), text, sizeof text);
        break;
    case NORV_ATOM_LONG:
        snprintf(text, sizeof text, "%ld", trell_atom_getlong(&argv[0]));
        break;
    default:
        return;
    }
    // A number's text is a new symbol, which needs memory: without it
    // the field keeps its value.
    norv_symbol* s = gensym(text);
    if (s == nullptr) {
        norv_trell_xfer_error(x, "trell.xfer: out of memory");
        return;
    }
    *field = s;
    // The password's digits are not shown.
    if (field == &x->password)
        norv_trell_xfer_notice(x, "%s was read as a number and stored as its digits, which may differ from what "
                                  "was typed; quote it (\"...\") to keep the text as typed",
                               name);
    else
        norv_trell_xfer_notice(x, "%s was read as a number and stored as %s; quote it (\"...\") to keep the text "
                                  "as typed",
                               name, text);
}

// Setter of "username"; reports nothing.
long norv_trell_xfer_username(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv) {
    (void)attr;
    norv_trell_xfer_store_credential(x, "username", &x->username, argc, argv);
    return 0;
}

// Setter of "password"; reports nothing, and the value is never shown.
long norv_trell_xfer_password(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv) {
    (void)attr;
    norv_trell_xfer_store_credential(x, "password", &x->password, argc, argv);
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
        norv_trell_xfer_error(x, "trell.xfer: could not get default directory (directory is probably badly specified)");
        trell_atom_setsym(*argv, _trell_sym_nothing);
    } else {
        trell_atom_setsym(*argv, gensym(path));
        struct stat folder;
        if (stat(path, &folder) != 0 || !S_ISDIR(folder.st_mode))
            norv_trell_xfer_notice(x, "the default folder %s is gone: downloads to disk fail until it is back or "
                                      "@defaultdir is set again",
                                   path);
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
            norv_trell_xfer_post(x, "trell.xfer: could not set directory to %s", text);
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
    norv_trell_xfer_error(x, "trell.xfer: %s is read-only: the transfer counts it", name);
    return 1;
}

long norv_trell_xfer_transferred_set(norv_trell_xfer* x, void*, long, norv_atom*) {
    return refuse_read_only(x, "transferred");
}

long norv_trell_xfer_expected_set(norv_trell_xfer* x, void*, long, norv_atom*) {
    return refuse_read_only(x, "expected");
}

// The 0/1 attributes: a number, any non-zero one counting as 1.
static long set_flag(norv_trell_xfer* x, const char* name, char* field, long argc, norv_atom* argv) {
    if (argc == 0 || argv == nullptr)
        return 1;
    norv_trell_xfer_notice_extra_words(x, name, "one value", 1, argc, argv);
    if (argv[0].a_type == NORV_ATOM_LONG) {
        *field = trell_atom_getlong(argv) != 0;
        return 0;
    }
    if (argv[0].a_type == NORV_ATOM_FLOAT) {
        *field = trell_atom_getfloat(argv) != 0;
        return 0;
    }
    char shown[kNumberTextSize];
    atom_shown(argv, shown, sizeof shown);
    norv_trell_xfer_notice(x, "%s takes 0 or 1 (any other number counts as 1), not %s; it stays %d", name, shown,
                           (int)*field);
    return 1;
}

#define XFER_FLAG_SETTER(attribute, member)                                                  \
    long norv_trell_xfer_##attribute##_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) { \
        return set_flag(x, #attribute, &x->member, argc, argv);                            \
    }
XFER_FLAG_SETTER(report, report)
XFER_FLAG_SETTER(convert, convert)
XFER_FLAG_SETTER(percent, percent)
XFER_FLAG_SETTER(dir_list, dir_list)
XFER_FLAG_SETTER(passive, passive)
XFER_FLAG_SETTER(errorbody, errorbody)
XFER_FLAG_SETTER(filetime, filetime)
XFER_FLAG_SETTER(ifnewer, ifnewer)
XFER_FLAG_SETTER(keeppartial, keeppartial)
XFER_FLAG_SETTER(serverdigest, serverdigest)
XFER_FLAG_SETTER(compressed, compressed)
XFER_FLAG_SETTER(bodymatrix, bodymatrix)
XFER_FLAG_SETTER(responseheaders, responseheaders)
XFER_FLAG_SETTER(netrc, netrc)
#undef XFER_FLAG_SETTER

// cookies 0 forgets the jar in memory; its file keeps what was saved.
long norv_trell_xfer_cookies_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    long result = set_flag(x, "cookies", &x->cookies, argc, argv);
    if (!x->cookies)
        norv_trell_xfer_forget_cookies(x);
    return result;
}

long norv_trell_xfer_timeout_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    if (argc == 0 || argv == nullptr)
        return 1;
    norv_trell_xfer_notice_extra_words(x, "timeout", "one value", 1, argc, argv);
    double value = atom_number(argv);
    if (!(value >= 0) || !isfinite(value) || value > 1e6) {
        char shown[kNumberTextSize];
        atom_shown(argv, shown, sizeof shown);
        norv_trell_xfer_notice(x, "timeout takes a number of seconds from 0 to 1000000 (0: the defaults), not %s; "
                                  "it stays %g",
                               shown, (double)x->timeout);
        return 1;
    }
    x->timeout = (float)value;
    return 0;
}

long norv_trell_xfer_ftptls_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    if (argc == 0 || argv == nullptr)
        return 1;
    norv_trell_xfer_notice_extra_words(x, "ftptls", "one value", 1, argc, argv);
    double value = atom_number(argv);
    if (value == 0 || value == 1 || value == 2) {
        x->ftptls = (long)value;
        return 0;
    }
    char shown[kNumberTextSize];
    atom_shown(argv, shown, sizeof shown);
    norv_trell_xfer_notice(x, "ftptls takes 0 (no TLS), 1 (TLS when the server offers it) or 2 (TLS required), "
                              "not %s; it stays %ld",
                           shown, x->ftptls);
    return 1;
}

long norv_trell_xfer_hostkey_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    if (argc == 0 || argv == nullptr)
        return 1;
    norv_trell_xfer_notice_extra_words(x, "hostkey", "one value", 1, argc, argv);
    const char* text = argv[0].a_type == NORV_ATOM_SYM ? trell_atom_getsym(argv)->s_name : nullptr;
    // As ssh-keygen -l shows it: 32 bytes in base64, without its padding.
    size_t digits = text != nullptr && strncmp(text, "SHA256:", 7) == 0 ? strspn(text + 7,
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") : 0;
    if (text != nullptr && (text[0] == 0 || (digits == 43 && strspn(text + 7 + digits, "=") == strlen(text + 7 + digits)))) {
        x->hostkey = trell_atom_getsym(argv);
        return 0;
    }
    char shown[kNumberTextSize];
    atom_shown(argv, shown, sizeof shown);
    norv_trell_xfer_notice(x, "hostkey takes SHA256: and the key's 43 base64 digits, as ssh-keygen -l shows it "
                              "(\"\" for none), not %s; it stays %s",
                           shown, x->hostkey->s_name[0] ? x->hostkey->s_name : "\"\"");
    return 1;
}

// Only the two versions a request can ask for.
long norv_trell_xfer_httpversion_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    if (argc == 0 || argv == nullptr)
        return 1;
    norv_trell_xfer_notice_extra_words(x, "httpversion", "one value", 1, argc, argv);
    double value = atom_number(argv);
    if (value == 2 || fabs(value - 1.1) < 1e-6) {
        x->httpversion = value == 2 ? 2.0f : 1.1f;
        return 0;
    }
    char shown[kNumberTextSize];
    atom_shown(argv, shown, sizeof shown);
    norv_trell_xfer_notice(x, "httpversion takes 2 (HTTP/2 where the server offers it) or 1.1, not %s; it stays %g",
                           shown, (double)x->httpversion);
    return 1;
}

long norv_trell_xfer_listcommand_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    if (argc == 0 || argv == nullptr)
        return 1;
    norv_trell_xfer_notice_extra_words(x, "listcommand", "one value", 1, argc, argv);
    norv_symbol* value = argv[0].a_type == NORV_ATOM_SYM ? trell_atom_getsym(argv) : nullptr;
    const char* text = value != nullptr ? value->s_name : "";
    if (strcmp(text, "list") != 0 && strcmp(text, "auto") != 0 && strcmp(text, "mlsd") != 0) {
        char shown[kNumberTextSize];
        atom_shown(argv, shown, sizeof shown);
        norv_trell_xfer_notice(x, "listcommand takes list, auto or mlsd, not %s; it stays %s", shown,
                               x->listcommand->s_name);
        return 1;
    }
    x->listcommand = value;
    return 0;
}

// A whole number from 0 to most into *field (a float without a fraction
// counts); takes says what is allowed in the notice of a refusal.
static long set_whole_number(norv_trell_xfer* x, const char* name, long* field, double most, const char* takes,
                             long argc, norv_atom* argv) {
    if (argc == 0 || argv == nullptr)
        return 1;
    norv_trell_xfer_notice_extra_words(x, name, "one value", 1, argc, argv);
    bool whole = argv[0].a_type == NORV_ATOM_LONG ||
                 (argv[0].a_type == NORV_ATOM_FLOAT && truncf(trell_atom_getfloat(argv)) == trell_atom_getfloat(argv));
    double value = argv[0].a_type == NORV_ATOM_LONG ? (double)trell_atom_getlong(argv) : trell_atom_getfloat(argv);
    if (!whole || !(value >= 0) || value > most) {
        char shown[kNumberTextSize];
        atom_shown(argv, shown, sizeof shown);
        norv_trell_xfer_notice(x, "%s takes %s, not %s; it stays %ld", name, takes, shown, *field);
        return 1;
    }
    *field = (long)value;
    return 0;
}

long norv_trell_xfer_retries_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    return set_whole_number(x, "retries", &x->retries, 1e6, "a whole number from 0 to 1000000", argc, argv);
}

long norv_trell_xfer_maxredirs_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    return set_whole_number(x, "maxredirs", &x->maxredirs, 1000, "a whole number from 0 (follow none) to 1000", argc,
                            argv);
}
