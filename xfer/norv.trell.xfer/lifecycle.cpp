// Creation and destruction of a trell.xfer object, the abort message and the
// hover texts.
#include <string.h>

#include "download_internal.h"
#include "notices.h"
#include "trell_xfer.h"

// The folder of the patch being loaded (bound to "#P"), or 0 when there is
// no patch, it has no file path, or the path cannot be resolved.
static short norv_trell_xfer_patch_folder(void) {
    norv_symbol* bound = gensym("#P");
    void* patch = bound ? bound->s_thing : nullptr;
    if (!patch)
        return 0;
    norv_symbol* filepath = object_attr_getsym(patch, gensym("filepath"));
    if (!filepath || !filepath->s_name[0])
        return 0;
    char name[kXferTextMax];
    short folder = 0;
    if (path_frompathname(filepath->s_name, &folder, name) != 0)
        return 0;
    return folder;
}

// Words before the first "@name" set nothing here (a host's matrix
// settings would go there; this object takes none): say so, since
// "percent 1" looks like a setting.
static void notice_words_before_attributes(norv_trell_xfer* x, long argc, norv_atom* argv) {
    long words = 0;
    while (words < argc && argv != nullptr &&
           !(argv[words].a_type == NORV_ATOM_SYM && trell_atom_getsym(argv + words)->s_name[0] == '@'))
        words++;
    if (words > 0)
        norv_trell_xfer_notice_extra_words(x, "trell.xfer", "attributes as @name values (e.g. @percent 1)", 0, words,
                                           argv);
}

// The state of an object that has done nothing yet (set before the inner
// object is made, so that a failure frees a record in a known state).
static void set_idle_state(norv_trell_xfer* x) {
    x->url_ul = ps_null;
    x->url_dl = ps_null;
    x->username = ps_null;
    x->password = ps_null;
    norv_trell_xfer_enter(x, kPhaseIdle);
    x->defaultdir = 0;
    x->direction = kDirectionDownload;
    x->report = 0;
    x->sink = nullptr;
    x->dlbuffer = nullptr;
    x->local_file = 0;
    x->passive = 1;
}

// Every attribute's default, set before the creation arguments apply.
static void set_default_attributes(norv_trell_xfer* x) {
    x->patch_folder = norv_trell_xfer_patch_folder();
    x->defaultdir = x->patch_folder;
    x->useragent = gensym("trell.xfer/" XFER_VERSION);
    x->httpversion = 2.0f;
    // A null handle is accepted everywhere: the download makes a new one.
    x->dlbuffer = trell_handle_new(0);
    x->convert = 1;
    x->percent = 0;
    x->dir_list = 0;
    x->listcommand = gensym("list");
    x->serverdigest = 1;
    x->checksum = gensym("");
    x->cookiejar = gensym("");
    x->sshkey = gensym("");
    x->knownhosts = gensym("");
    x->hostkey = gensym("");
    x->method = gensym("GET");
    x->body = gensym("");
    x->bodyfile = gensym("");
    x->contenttype = gensym("");
    x->maxredirs = 10;
}

// The host's creation function: runs when a patch creates the object, with
// the creation arguments (matrix settings and "@attr values..."), which are
// applied after every default. Returns null when the host cannot make the
// record (nothing posted) or the inner object (an error posted).
norv_trell_xfer* norv_trell_xfer_new(norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    norv_trell_xfer* x = (norv_trell_xfer*)norv_trell_obex_new(norv_trell_xfer_class, gensym("trell_xfer"));
    if (!x)
        return nullptr;

    set_idle_state(x);

    void* inner = trell_object_new(gensym("trell_xfer"));
    if (!inner) {
        norv_trell_xfer_error(x, "trell.xfer: could not allocate object");
        freeobject(x);
        return nullptr;
    }
    norv_trell_mop_setup_simple(x, inner, argc, argv);

    set_default_attributes(x);

    notice_words_before_attributes(x, argc, argv);
    // A misspelt attribute stops the patch as a misspelt message does:
    // the object is not made, and the host says so.
    if (norv_trell_attr_args(x, argc, argv) != 0) {
        norv_trell_xfer_error(x, "trell.xfer: not created: an attribute named above does not exist (help NAME "
                                 "lists the attributes)");
        // freeobject runs the class's free function and releases the
        // record too; the free function alone leaves the record behind.
        freeobject(x);
        return nullptr;
    }
    return x;
}

// The host's destruction function, allowed in every state. A running
// transfer is torn down without a report; closing the private file of a
// download to disk removes it, so no partial file stays behind.
void norv_trell_xfer_free(norv_trell_xfer* x) {
    if (x->active && x->info) {
        norv_trell_xfer_transfer_free(x->info);
        norv_trell_xfer_enter(x, kPhaseIdle);
    }
    norv_trell_xfer_discard_destination(x);
    norv_trell_xfer_free_headers(x);
    norv_trell_xfer_forget_response(x);
    norv_trell_xfer_forget_cookies(x);
    norv_trell_xfer_forget_netrc(x);
    norv_trell_xfer_free_body(x);
    if (x->dlbuffer) {
        trell_handle_free(x->dlbuffer);
        x->dlbuffer = nullptr;
    }
    norv_trell_mop_free(x);
    trell_object_free(norv_trell_obex_trellob_get(x));
    norv_trell_obex_free(x);
}

// "abort": sets the flag, and cancels the transfer's network stream so that
// its next stream event comes at once, whatever the server does; that event
// sees the flag and takes the failure ending. Ignored while idle, without a
// message.
void norv_trell_xfer_abort(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    (void)argc;
    (void)argv;
    norv_trell_xfer_enter(x, kPhaseAborting);
    xfer_info* info = x->info;
    if (!x->active || info == nullptr)
        return;
    // A transfer waiting to resume (a download, an HTTP upload) has no
    // stream event to see the flag.
    norv_trell_xfer_resume_at_once(info);
    // The stream ends at once with an error event, whatever its server does.
    // An upload's read stream is the local file; its events come from the
    // write stream.
    if (info->write_stream)
        CFWriteStreamCancel(info->write_stream.get());
    else if (info->read_stream)
        CFReadStreamCancel(info->read_stream.get());
}

// Hover texts. kind 1 is an inlet, anything else an outlet; outlet 1 is the
// dump outlet. text has room for the longest, "(matrix) out".
void norv_trell_xfer_assist(norv_trell_xfer* x, void* box, long kind, long index, char* text) {
    (void)x;
    (void)box;
    // One inlet and two outlets: any other index has no text, so the host
    // knows there is no such inlet or outlet.
    if (kind == 1 && index == 0)
        strcpy(text, "messages in");
    else if (kind != 1 && index == 1)
        strcpy(text, "dumpout");
    else if (kind != 1 && index == 0)
        strcpy(text, "(matrix) out");
}
