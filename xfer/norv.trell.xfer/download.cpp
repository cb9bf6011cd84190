// The download message: turns a URL into a read stream of the right kind,
// opens it on the main run loop and prepares the destination, the output
// matrix or a new local file. The data then arrives through the stream
// events (download_events.cpp).
//
// A download to disk is written into a private file of the host's, which
// no other process can name (nor plant a link or a pipe at), and which
// takes the final name in one step only once the download has succeeded. A
// failed, aborted or killed download leaves the folder as it was, an older
// file of the same name included.
#include <string.h>

#include "norv_trell_xfer.h"
#include "notices.h"
#include "sendable_text.h"
#include "utf8_text.h"

// The file stream's error for a local source that is not a regular file.
enum { kStreamErrorNotRegularFile = -1101 };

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
    CFStringRef component = CFURLCopyLastPathComponent(url);
    CFStringRef host = nullptr;
    CFStringRef chosen = nullptr;

    if (component != nullptr && CFStringCompare(component, CFSTR("/"), 0) != kCFCompareEqualTo &&
        CFStringCompare(component, CFSTR(""), 0) != kCFCompareEqualTo) {
        chosen = component;
    } else {
        host = CFURLCopyHostName(url);
        chosen = host;
    }
    if (chosen != nullptr && !CFStringGetCString(chosen, name, kXferTextMax, kCFStringEncodingUTF8))
        name[0] = 0;
    if (chosen != nullptr && name[0] != 0) {
        CFStringRef whole = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
        if (whole == nullptr || CFStringCompare(whole, chosen, 0) != kCFCompareEqualTo)
            name[0] = 0;
        if (whole != nullptr)
            CFRelease(whole);
    }
    if (!is_file_name(name))
        name[0] = 0;

    if (component != nullptr)
        CFRelease(component);
    if (host != nullptr)
        CFRelease(host);
}

// The download handler. Runs on the main thread from the message queue.
// Either the object is transferring when it returns, or it is idle and
// "download" 0 has been sent (after the console error, where there is one).
void norv_trell_xfer_download(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    char url_text[kXferTextMax];
    char name[kXferTextMax];
    char name_copy[kXferTextMax];
    norv_symbol* destination = _trell_sym_nothing;
    xfer_info* info = nullptr;
    CFStringRef url_string = nullptr;
    CFStringRef escaped = nullptr;
    CFURLRef url = nullptr;
    CFStringRef scheme = nullptr;
    int32_t kind = kSourceNone;
    int64_t expected_size = 0;
    short folder = 0;
    short err = 0;
    FSRef file_ref;
    norv_atom report[2];

    memset(name, 0, sizeof name);
    memset(name_copy, 0, sizeof name_copy);

    if (x->active)
        return;
    x->status = kStatusNone;
    x->direction = kDirectionDownload;
    x->aborted = 0;

    if (argc != 0 && argv != nullptr) {
        x->url_dl = trell_atom_getsym(argv);
        trell_atom_arg_getsym(&destination, 1, argc, argv);
    }

    // Texts that cannot fit their buffers are refused before anything is made.
    if (strlen(x->url_dl->s_name) >= kXferTextMax ||
        (destination != ps_matrix && strlen(destination->s_name) >= kXferTextMax)) {
        trell_object_error(x, "trell.xfer: url or filename too long");
        goto failure;
    }
    strcpy(url_text, x->url_dl->s_name);
    if (url_text[0] == 0) {
        norv_trell_xfer_notice_no_url(x, "download", "url_dl", argc != 0 ? argv : nullptr);
        goto failure;
    }

    info = (xfer_info*)sysmem_newptrclear((long)sizeof(xfer_info));
    if (info == nullptr) {
        norv_trell_xfer_notice(x, "out of memory");
        goto failure;
    }
    info->owner = x;

    // Escape what cannot stand in a URL (blanks, non-ASCII text) and keep
    // the escapes it holds, so that a URL typed with or without escapes
    // reaches the server escaped exactly once. Decoding them first would
    // change the request: "a%3Fb" would become the path "a" and a query,
    // "%2e%2e%2f" a step up a folder. Only the local file name is decoded.
    url_string = CFStringCreateWithCString(kCFAllocatorDefault, url_text, CFStringGetSystemEncoding());
    if (url_string != nullptr)
        escaped = CFURLCreateStringByAddingPercentEscapes(kCFAllocatorDefault, url_string, CFSTR("%"), nullptr,
                                                          kCFStringEncodingUTF8);
    if (escaped != nullptr)
        url = CFURLCreateWithString(kCFAllocatorDefault, escaped, nullptr);
    if (url == nullptr) {
        norv_trell_xfer_notice_bad_url(x, url_text, url_string != nullptr);
        goto failure;
    }

    if (!CFURLCanBeDecomposed(url)) {
        trell_object_error(x, "trell.xfer: could not decompose URL; it is not RFC-1808 compliant");
        goto failure;
    }

    // Without a scheme no stream is made, and finishing the start fails.
    scheme = CFURLCopyScheme(url);
    if (scheme == nullptr) {
        norv_trell_xfer_notice_no_scheme(x, url_text, "http, https, ftp or file");
    } else {
        if (CFStringCompare(scheme, CFSTR("http"), 0) == kCFCompareEqualTo)
            kind = kSourceHTTP;
        else if (CFStringCompare(scheme, CFSTR("https"), 0) == kCFCompareEqualTo)
            kind = kSourceHTTPS;
        else if (CFStringCompare(scheme, CFSTR("ftp"), 0) == kCFCompareEqualTo)
            kind = kSourceFTP;
        else if (CFStringCompare(scheme, CFSTR("file"), 0) == kCFCompareEqualTo)
            kind = kSourceFile;
        CFRelease(scheme);
        scheme = nullptr;
        if (kind == kSourceNone) {
            trell_object_error(x, "trell.xfer: bad scheme -- only http, https, ftp and file urls are supported");
            goto failure;
        }
    }

    if (kind == kSourceHTTP || kind == kSourceHTTPS) {
        info->request = CFHTTPMessageCreateRequest(kCFAllocatorDefault, CFSTR("GET"), url, kCFHTTPVersion1_1);
        if (info->request == nullptr)
            goto no_stream;
        info->read_stream = CFReadStreamCreateForHTTPRequest(kCFAllocatorDefault, info->request);
        if (info->read_stream == nullptr)
            goto no_stream;
        if (!CFReadStreamSetProperty(info->read_stream, kCFStreamPropertyHTTPShouldAutoredirect, kCFBooleanTrue))
            goto no_stream;
    } else if (kind == kSourceFTP) {
        if (CFURLHasDirectoryPath(url)) {
            if (!x->dir_list) {
                trell_object_error(x, "trell.xfer: ftp url specifies a directory, but @dir_list is disabled.");
                goto failure;
            }
            kind = kSourceFTPListing;
        }
        // The login and the path go on FTP command lines.
        if (!norv_trell_xfer_credentials_sendable(x) || !norv_trell_xfer_text_sendable(x, "ftp url", url_text, true))
            goto failure;
        info->read_stream = CFReadStreamCreateWithFTPURL(kCFAllocatorDefault, url);
        if (info->read_stream == nullptr)
            goto no_stream;
        CFStringRef user = CFStringCreateWithCString(kCFAllocatorDefault, x->username->s_name, kCFStringEncodingUTF8);
        CFStringRef pass = CFStringCreateWithCString(kCFAllocatorDefault, x->password->s_name, kCFStringEncodingUTF8);
        if (!MyCFStreamSetUsernamePassword(info->read_stream, user, pass))
            trell_object_error(x, "trell.xfer: error setting username/password");
        if (user != nullptr)
            CFRelease(user);
        if (pass != nullptr)
            CFRelease(pass);
        CFReadStreamSetProperty(info->read_stream, kCFStreamPropertyFTPFetchResourceInfo, kCFBooleanTrue);
        CFReadStreamSetProperty(info->read_stream, kCFStreamPropertyFTPUsePassiveMode,
                                x->passive ? kCFBooleanTrue : kCFBooleanFalse);
    } else if (kind == kSourceFile) {
        info->read_stream = CFReadStreamCreateWithFile(kCFAllocatorDefault, url);
        if (info->read_stream == nullptr)
            goto no_stream;
        if (CFURLGetFSRef(url, &file_ref)) {
            FSCatalogInfo catalog;
            if (FSGetCatalogInfo(&file_ref, kFSCatInfoDataSizes, &catalog, nullptr, nullptr, nullptr) == 0)
                expected_size = (int64_t)catalog.dataLogicalSize;
        }
    }

    if (!norv_trell_xfer_finish_download(x, info))
        goto failure;

    if (destination == ps_matrix) {
        x->target = ps_matrix;
    } else {
        folder = x->defaultdir != 0 ? x->defaultdir : path_getdefault();
        if (destination == _trell_sym_nothing)
            name_from_url(url, name);
        else
            strcpy(name, destination->s_name);
        if (name[0] == 0) {
            trell_object_error(x, "trell.xfer: error getting filename for download");
            goto failure;
        }
        err = path_createsysfile_private(name, folder, 0, &x->local_file);
        if (err != 0) {
            x->local_file = 0;
            trell_object_error(x, "trell.xfer: error %d creating local file %s", (int)err, name);
            norv_trell_xfer_notice_file_error(x, "create", folder, name, err);
            goto failure;
        }
        strcpy(name_copy, name);
        path_topathname(folder, name_copy, name);
        norv_symbol* path = gensym(name);
        if (path == nullptr) {
            sysfile_close(x->local_file);  // removes the file just made
            x->local_file = 0;
            trell_object_error(x, "trell.xfer: out of memory");
            goto failure;
        }
        x->target = path;
    }

    x->active = 1;
    x->info = info;
    x->source_kind = kind;
    x->expected_size = expected_size;
    goto release;

no_stream:
    norv_trell_xfer_notice_no_stream(x, url_text, kind == kSourceFile);
failure:
    trell_atom_setlong(&report[0], 0);
    trell_atom_setsym(&report[1], gensym(name));
    norv_trell_obex_dumpout(x, ps_download, 2, report);
    TerminateDownload(info);
    info = nullptr;

release:
    if (url_string != nullptr)
        CFRelease(url_string);
    if (escaped != nullptr)
        CFRelease(escaped);
    if (url != nullptr)
        CFRelease(url);
}

// Installs the event callback on info's read stream, schedules it on the
// main run loop and opens it. Runs at the start of a download and again for
// the stream that retries with credentials. False when any step fails (only
// a failed open posts); the caller reports and tears down.
Boolean norv_trell_xfer_finish_download(norv_trell_xfer* x, xfer_info* info) {
    if (info == nullptr || info->read_stream == nullptr)
        return false;

    CFStreamClientContext context = {0, info, nullptr, nullptr, nullptr};
    if (!CFReadStreamSetClient(info->read_stream, 31, ReadStreamClientCallback, &context)) {
        norv_trell_xfer_notice(x, "out of memory");
        return false;
    }
    CFReadStreamScheduleWithRunLoop(info->read_stream, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    if (CFReadStreamOpen(info->read_stream))
        return true;
    // A pipe or device would block the host; the file stream refuses it.
    if (CFReadStreamGetError(info->read_stream).error == kStreamErrorNotRegularFile)
        trell_object_error(x, "trell.xfer: could not open read stream: %s is not a regular file (a pipe, socket or device)",
                           x->url_dl->s_name);
    else
        trell_object_error(x, "trell.xfer: could not open read stream");
    norv_trell_xfer_notice_stream_cause(x, CFReadStreamCopyError(info->read_stream));
    return false;
}

// Gives an FTP read or write stream its user name and password. An empty
// user name sets nothing; an empty password sets the user name alone. False
// only when the stream refused a property.
Boolean MyCFStreamSetUsernamePassword(CFTypeRef stream, CFStringRef username, CFStringRef password) {
    if (username == nullptr || stream == nullptr || password == nullptr)
        return true;

    if (CFGetTypeID(stream) == CFReadStreamGetTypeID()) {
        CFReadStreamRef rs = (CFReadStreamRef)stream;
        if (CFStringGetLength(username) <= 0)
            return true;
        if (!CFReadStreamSetProperty(rs, kCFStreamPropertyFTPUserName, username))
            return false;
        if (CFStringGetLength(password) <= 0)
            return true;
        return CFReadStreamSetProperty(rs, kCFStreamPropertyFTPPassword, password);
    }
    if (CFGetTypeID(stream) == CFWriteStreamGetTypeID()) {
        CFWriteStreamRef ws = (CFWriteStreamRef)stream;
        if (CFStringGetLength(username) <= 0)
            return true;
        if (!CFWriteStreamSetProperty(ws, kCFStreamPropertyFTPUserName, username))
            return false;
        if (CFStringGetLength(password) <= 0)
            return true;
        return CFWriteStreamSetProperty(ws, kCFStreamPropertyFTPPassword, password);
    }
    return true;
}
