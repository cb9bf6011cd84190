// Where a download's data goes: the output matrix, or a local file in the
// default folder, named by the message or after the URL.
//
// A download to disk is written into a private file of the host's, which
// no other process can name (nor plant a link or a pipe at), and which
// takes the final name in one step only once the download has succeeded. A
// failed, aborted or killed download leaves the folder as it was, an older
// file of the same name included.
#include <stdio.h>
#include <string.h>

#include "download_internal.h"
#include "notices.h"

// Whether the text can name a file inside a folder: not empty, no "/",
// not "." or "..".
static bool is_file_name(const char* name) {
    return name[0] != 0 && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Fills name (kXferTextMax bytes) with the file name the URL suggests: its
// last path component, or its host name when the path is empty or "/", with
// escapes decoded. A text that cannot name a file in a folder leaves name
// empty, and so does one holding a NUL (%00), whose C text would name
// another file.
static void name_from_url(CFURLRef url, char* name) {
    cf_ref<CFStringRef> component(CFURLCopyLastPathComponent(url));
    cf_ref<CFStringRef> host;
    CFStringRef chosen = nullptr;

    if (component && CFStringCompare(component.get(), CFSTR("/"), 0) != kCFCompareEqualTo &&
        CFStringCompare(component.get(), CFSTR(""), 0) != kCFCompareEqualTo) {
        chosen = component.get();
    } else {
        host.reset(CFURLCopyHostName(url));
        chosen = host.get();
    }
    if (chosen != nullptr && !CFStringGetCString(chosen, name, kXferTextMax, kCFStringEncodingUTF8))
        name[0] = 0;
    if (chosen != nullptr && name[0] != 0) {
        cf_ref<CFStringRef> whole(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8));
        if (!whole || CFStringCompare(whole.get(), chosen, 0) != kCFCompareEqualTo)
            name[0] = 0;
    }
    if (!is_file_name(name))
        name[0] = 0;
}

short norv_trell_xfer_destination_name(norv_trell_xfer* x, CFURLRef url, norv_symbol* destination, char* name) {
    if (destination == _trell_sym_nothing)
        name_from_url(url, name);
    else
        strcpy(name, destination->s_name);
    return x->defaultdir != 0 ? x->defaultdir : path_getdefault();
}

bool norv_trell_xfer_create_local_file(norv_trell_xfer* x, const char* name, short folder) {
    short err = path_createsysfile_private(name, folder, 0, &x->local_file);
    if (err == 0)
        return true;
    x->local_file = 0;
    norv_trell_xfer_error(x, "trell.xfer: error %d creating local file %s", (int)err, name);
    norv_trell_xfer_notice_file_error(x, "create", folder, name, err);
    return false;
}

norv_symbol* norv_trell_xfer_open_destination(norv_trell_xfer* x, CFURLRef url, norv_symbol* destination, char* name,
                                              xfer_info* info) {
    if (destination == ps_matrix) {
        x->sink = &kXferMatrixSink;
        return ps_matrix;
    }
    short folder = norv_trell_xfer_destination_name(x, url, destination, name);
    if (name[0] == 0) {
        norv_trell_xfer_error(x, "trell.xfer: error getting filename for download");
        return nullptr;
    }
    // A NAME.part made ready for the download (keeppartial) is its file. A
    // download that asks whether the resource changed since the file there
    // makes its own only when data comes: an unchanged one costs none.
    bool later = x->local_file == 0 && info != nullptr && info->conditional == 2;
    if (later) {
        snprintf(info->later_name, sizeof info->later_name, "%s", name);
        info->later_folder = folder;
    } else if (x->local_file == 0 && !norv_trell_xfer_create_local_file(x, name, folder)) {
        return nullptr;
    }
    char name_copy[kXferTextMax];
    strcpy(name_copy, name);
    path_topathname(folder, name_copy, name);
    norv_symbol* path = gensym(name);
    x->sink = later ? &kXferLaterFileSink : x->local_is_partial ? &kXferPartialSink : &kXferFileSink;
    if (path == nullptr) {
        norv_trell_xfer_discard_destination(x);  // a file just made goes again
        norv_trell_xfer_error(x, "trell.xfer: out of memory");
        return nullptr;
    }
    return path;
}
