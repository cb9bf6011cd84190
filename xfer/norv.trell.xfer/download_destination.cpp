// Where a download's data goes: the output matrix, or a local file in the
// default folder, named by the message or after the URL.
//
// A download to disk over an existing file is written into a temporary file
// beside it, ".NAME.partial-<pid>-<n>", which takes the final name only once
// the download has succeeded; a failed download leaves the older file as it
// was. A name that no file holds yet is written directly and removed when
// the download fails.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "download_internal.h"
#include "utf8_text.h"

enum {
    // Room left in a file name (255 bytes on the usual file systems) for
    // the dot, ".partial-", the process id and the counter.
    kPartialNamePrefixMax = 200,
};

// Numbers the temporary files of this process, so that two objects
// downloading to the same name never share one.
static unsigned long partial_file_counter = 0;

// Whether the text can name a file inside a folder: not empty, no "/",
// not "." or "..".
static bool is_file_name(const char* name) {
    return name[0] != 0 && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Creates and opens the file that the download writes for name in folder:
// name itself when no file holds it yet, otherwise a temporary file beside
// it. Records both names in the object. Returns the host's result: 0, or its
// error, with nothing created.
static short create_partial_file(norv_trell_xfer* x, const char* name, short folder) {
    // A name the folder cannot hold is refused as the host refuses it,
    // although the temporary name made from it might pass.
    if (!is_file_name(name))
        return path_createsysfile(name, folder, 0, &x->local_file);

    // A new name is written directly: there is no older file to keep, and a
    // rename per download is the dearest step of a small one. The failure
    // ending removes it like a temporary file.
    short err = path_createsysfile_new(name, folder, 0, &x->local_file);
    if (err == 0) {
        snprintf(x->local_temp_name, sizeof x->local_temp_name, "%s", name);
    } else if (err == EEXIST) {
        char prefix[kPartialNamePrefixMax + 1];
        size_t len = utf8_cut_length(name, strlen(name), kPartialNamePrefixMax);
        memcpy(prefix, name, len);
        prefix[len] = 0;
        partial_file_counter++;
        snprintf(x->local_temp_name, sizeof x->local_temp_name, ".%s.partial-%ld-%lu", prefix,
                 (long)getpid(), partial_file_counter);
        err = path_createsysfile(x->local_temp_name, folder, 0, &x->local_file);
    }
    if (err != 0) {
        x->local_file = 0;
        x->local_temp_name[0] = 0;
        return err;
    }
    x->local_folder = folder;
    snprintf(x->local_name, sizeof x->local_name, "%s", name);
    return 0;
}

// Fills name (kXferTextMax bytes) with the file name the URL suggests: its
// last path component, or its host name when the path is empty or "/". A
// text that cannot name a file in a folder leaves name empty.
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
    if (!is_file_name(name))
        name[0] = 0;
}

bool norv_trell_xfer_open_destination(norv_trell_xfer* x, CFURLRef url, norv_symbol* destination, char* name) {
    if (destination == ps_matrix) {
        x->target = ps_matrix;
        return true;
    }
    short folder = x->defaultdir != 0 ? x->defaultdir : path_getdefault();
    if (destination == _trell_sym_nothing)
        name_from_url(url, name);
    else
        strcpy(name, destination->s_name);
    if (name[0] == 0) {
        trell_object_error(x, "trell.xfer: error getting filename for download");
        return false;
    }
    short err = create_partial_file(x, name, folder);
    if (err != 0) {
        x->local_file = 0;
        trell_object_error(x, "trell.xfer: error %d creating local file %s", (int)err, name);
        return false;
    }
    char name_copy[kXferTextMax];
    strcpy(name_copy, name);
    path_topathname(folder, name_copy, name);
    x->target = gensym(name);
    return true;
}

void norv_trell_xfer_discard_local_file(norv_trell_xfer* x) {
    if (x->local_file != 0) {
        sysfile_close(x->local_file);
        x->local_file = 0;
    }
    if (x->local_temp_name[0] != 0) {
        path_deletefile(x->local_temp_name, x->local_folder);
        x->local_temp_name[0] = 0;
    }
}

bool norv_trell_xfer_finish_local_file(norv_trell_xfer* x) {
    long pos = 0;
    sysfile_getpos(x->local_file, &pos);
    sysfile_seteof(x->local_file, pos);
    short err = sysfile_close(x->local_file);
    x->local_file = 0;
    if (err != 0) {
        // Some file systems (NFS) report a lost write only at the close.
        trell_object_error(x, "trell.xfer: error %ld writing download data. aborting", (long)err);
        return false;
    }
    // A new file was written under its final name already.
    if (strcmp(x->local_temp_name, x->local_name) != 0)
        err = path_renamefile(x->local_temp_name, x->local_folder, x->local_name);
    if (err != 0) {
        trell_object_error(x, "trell.xfer: error %d replacing local file %s", (int)err, x->local_name);
        return false;
    }
    x->local_temp_name[0] = 0;
    return true;
}
