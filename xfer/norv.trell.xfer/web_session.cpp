// What the object's HTTP requests carry from one transfer to the next: the
// cookie jar (cookies, cookiejar). The jar is the stream layer's; the
// object makes it, names its file, loads that file before the first
// request that uses the jar and saves it after each HTTP download.
#include <errno.h>
#include <string.h>

#include <string>

#include "norv_trell_xfer.h"
#include "notices.h"

enum {
    kJarNotLoaded = 0,  // the file is read before the next request
    kJarLoaded = 1,     // read, or not there yet: saved after each download
    kJarUnreadable = 2, // could not be read: never written over
};

// The jar file's path: as given when absolute, else in the patch's folder.
static std::string jar_path(const norv_trell_xfer* x) {
    const char* given = x->cookiejar->s_name;
    if (given[0] == '/')
        return given;
    char folder[kXferTextMax] = "";
    if (path_topathname(x->patch_folder != 0 ? x->patch_folder : path_getdefault(), "", folder) != 0)
        return given;
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + given;
}

static const char* why(SInt32 err) {
    switch (err) {
    case ELOOP:
        return "it is a symbolic link, and a cookie jar is not written through links";
    case EINVAL:
        return "it is not a regular file";
    case EFBIG:
        return "it is over 64 MiB, too large for a cookie file";
    default:
        return strerror(err);
    }
}

void norv_trell_xfer_forget_cookies(norv_trell_xfer* x) {
    if (x->cookie_store != nullptr)
        CFRelease(x->cookie_store);
    x->cookie_store = nullptr;
    x->cookiejar_state = kJarNotLoaded;
}

long norv_trell_xfer_cookiejar_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv) {
    (void)attr;
    if (argc == 0 || argv == nullptr)
        return 1;
    norv_trell_xfer_notice_extra_words(x, "cookiejar", "one file path", 1, argc, argv);
    if (argv[0].a_type != NORV_ATOM_SYM) {
        norv_trell_xfer_notice(x, "cookiejar takes a file path (quote a name made of digits); it stays %s",
                               x->cookiejar->s_name[0] != 0 ? x->cookiejar->s_name : "\"\"");
        return 1;
    }
    // Another file is another jar: the cookies of the old one do not move
    // into it.
    if (trell_atom_getsym(argv) != x->cookiejar)
        norv_trell_xfer_forget_cookies(x);
    x->cookiejar = trell_atom_getsym(argv);
    return 0;
}

void norv_trell_xfer_apply_cookies(norv_trell_xfer* x, CFReadStreamRef stream) {
    if (!x->cookies)
        return;
    if (x->cookie_store == nullptr) {
        x->cookie_store = CFHTTPCookieStorageCreate(kCFAllocatorDefault);
        if (x->cookie_store == nullptr) {
            norv_trell_xfer_notice(x, "out of memory: this download sends and keeps no cookies");
            return;
        }
        x->cookiejar_state = kJarNotLoaded;
    }
    if (x->cookiejar_state == kJarNotLoaded && x->cookiejar->s_name[0] != 0) {
        std::string path = jar_path(x);
        SInt32 err = CFHTTPCookieStorageLoadFile(x->cookie_store, path.c_str());
        x->cookiejar_state = err == 0 || err == ENOENT ? kJarLoaded : kJarUnreadable;
        if (x->cookiejar_state == kJarUnreadable)
            norv_trell_xfer_notice(x, "cookies not loaded from %s: %s; the jar starts empty and is not saved there, "
                                      "so that the file stays as it is",
                                   path.c_str(), why(err));
    }
    CFReadStreamSetProperty(stream, kCFStreamPropertyHTTPCookieStorage, x->cookie_store);
}

void norv_trell_xfer_save_cookies(norv_trell_xfer* x) {
    if (!x->cookies || x->cookie_store == nullptr || x->cookiejar->s_name[0] == 0 ||
        x->cookiejar_state != kJarLoaded)
        return;
    std::string path = jar_path(x);
    if (SInt32 err = CFHTTPCookieStorageSaveFile(x->cookie_store, path.c_str()))
        norv_trell_xfer_notice(x, "cookies not saved to %s: %s", path.c_str(), why(err));
}

// The netrc file, looked at once per transfer, at its first network
// stream: null when netrc is 0, username is set, or the file cannot be
// used (a notice says why, unless there is simply none).
static CFStringRef netrc_file(norv_trell_xfer* x) {
    if (!x->netrc || x->username->s_name[0] != 0)
        return nullptr;
    if (x->netrc_checked)
        return x->netrc_path;
    x->netrc_checked = 1;
    CFStringRef path = nullptr;
    SInt32 err = CFNetworkCopyNetrcPath(&path);
    const char* shown = path != nullptr ? CFStringGetCStringPtr(path, kCFStringEncodingUTF8) : "";
    switch (err) {
    case 0:
        x->netrc_path = path;
        return path;
    case ENOENT:
        if (path == nullptr)
            norv_trell_xfer_notice(x, "netrc 1, but there is neither $NETRC nor a home folder: no login is taken "
                                      "from a netrc file");
        else
            norv_trell_xfer_notice(x, "netrc 1, but there is no %s: no login is taken from it", shown);
        break;
    case EACCES:
        norv_trell_xfer_notice(x, "%s not used: other users may read or change it, and it holds passwords "
                                  "(chmod 600 %s)",
                               shown, shown);
        break;
    case EPERM:
        norv_trell_xfer_notice(x, "%s not used: it belongs to another user", shown);
        break;
    default:
        norv_trell_xfer_notice(x, "%s not used: %s", shown, why(err));
        break;
    }
    if (path != nullptr)
        CFRelease(path);
    return nullptr;
}

void norv_trell_xfer_forget_netrc(norv_trell_xfer* x) {
    if (x->netrc_path != nullptr)
        CFRelease(x->netrc_path);
    x->netrc_path = nullptr;
    x->netrc_checked = 0;
}

bool norv_trell_xfer_apply_netrc(norv_trell_xfer* x, CFTypeRef stream) {
    CFStringRef path = netrc_file(x);
    if (path == nullptr)
        return false;
    if (CFGetTypeID(stream) == CFReadStreamGetTypeID())
        CFReadStreamSetProperty((CFReadStreamRef)stream, kCFStreamPropertyNetrcFile, path);
    else
        CFWriteStreamSetProperty((CFWriteStreamRef)stream, kCFStreamPropertyNetrcFile, path);
    return true;
}
