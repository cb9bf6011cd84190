// The upload message: copies one local file, found by the host, into a
// folder on an FTP server. The handler finds the file, makes the remote URL
// from the folder URL and the file's name, opens a read stream on the file
// and an FTP write stream to the remote URL, and returns; the bytes then
// move in the write stream's events (upload_events.cpp).
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "cf_ref.h"
#include "download_internal.h"
#include "notices.h"
#include "sendable_text.h"
#include "url_login.h"


bool norv_trell_xfer_has_parent_component(const char* path) {
    for (const char* p = path; *p != 0;) {
        size_t len = strcspn(p, "/");
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p += len;
        while (*p == '/')
            p++;
    }
    return false;
}

bool norv_trell_xfer_locate_file(norv_trell_xfer* x, char* name, short* path) {
    if (strchr(name, '/') == nullptr) {
        long type = 0;
        return locatefile_extended(name, path, &type, nullptr, 0) == 0;
    }
    char full[kXferTextMax];
    if (name[0] == '/') {
        strcpy(full, name);
    } else {
        short base = x->patch_folder != 0 ? x->patch_folder : path_getdefault();
        char folder[kXferTextMax];
        if (path_topathname(base, "", folder) != 0 ||
            snprintf(full, sizeof full, "%s/%s", folder, name) >= (int)sizeof full)
            return false;
    }
    // A folder gives an empty name: it is not a file to upload.
    return path_frompathname(full, path, name) == 0 && name[0] != 0;
}

// Finds the local file named by file, and its file system reference.
// False when there is none: the cause has been posted, the failure report
// is due.
static bool find_upload_file(norv_trell_xfer* x, norv_symbol* file, FSRef* file_ref) {
    char name[kXferTextMax];
    if (strlen(file->s_name) >= kXferTextMax) {
        norv_trell_xfer_error(x, "trell.xfer: filename or url too long");
        return false;
    }
    strcpy(name, file->s_name);
    if (name[0] == 0) {
        norv_trell_xfer_error(x, "trell.xfer: no filename specified. error.");
        return false;
    }
    if (norv_trell_xfer_has_parent_component(name)) {
        norv_trell_xfer_error(x, "trell.xfer: upload refused: %s holds a .. component", name);
        norv_trell_xfer_notice(x, "a .. component could lead out of the folder meant; give the file's path "
                                  "without it");
        return false;
    }
    short path = 0;
    if (!norv_trell_xfer_locate_file(x, name, &path)) {
        norv_trell_xfer_error(x, "trell.xfer: file not found");
        norv_trell_xfer_notice_upload_not_found(x, file->s_name, x->patch_folder);
        return false;
    }
    short err = path_tofsref(path, name, file_ref);
    if (err != 0) {
        norv_trell_xfer_error(x, "trell.xfer: could not resolve to FSRef (%ld)", (long)err);
        return false;
    }
    return true;
}

// The folder URL text, from url_ul (given: the message's folder argument,
// or null), ending in "/" so that the file's name can be appended. False
// when it is empty or does not fit (posted).
static bool folder_url_text(norv_trell_xfer* x, char* url_text, const norv_atom* given) {
    size_t url_len = strlen(x->url_ul->s_name);
    bool add_slash = url_len == 0 || x->url_ul->s_name[url_len - 1] != '/';
    if (url_len + (add_slash ? 1 : 0) >= kXferTextMax) {
        norv_trell_xfer_error(x, "trell.xfer: filename or url too long");
        return false;
    }
    strcpy(url_text, x->url_ul->s_name);
    if (url_len == 0) {
        norv_trell_xfer_notice_no_url(x, "upload", "url_ul", given);
        return false;
    }
    if (add_slash)
        strcat(url_text, "/");
    return true;
}

// Where an upload goes: the folder URL plus the local file's name, or with
// append false the URL as given; *local_url gets the local file's URL. Null
// when a step fails (out of memory, a file without a name).
static cf_ref<CFURLRef> upload_target(CFURLRef given, const FSRef* file_ref, bool append, cf_ref<CFURLRef>* local_url) {
    local_url->reset(CFURLCreateFromFSRef(kCFAllocatorDefault, file_ref));
    cf_ref<CFStringRef> file_name;
    if (*local_url)
        file_name.reset(CFURLCopyLastPathComponent(local_url->get()));
    if (!file_name)
        return cf_ref<CFURLRef>();
    if (!append)
        return cf_ref<CFURLRef>((CFURLRef)CFRetain(given));
    return cf_ref<CFURLRef>(CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, given, file_name.get(), false));
}

// The local file's stream and the FTP stream to folder URL + its name,
// opened: the file stream gets no client and is never scheduled (the write
// events read it directly); the write stream gets the callback, the login
// and the mode. False when any step fails (posted where there is a message).
static bool open_upload_streams(norv_trell_xfer* x, xfer_info* info, const char* url_text, const FSRef* file_ref,
                                const char* file_text) {
    cf_ref<CFURLRef> folder_url = norv_trell_xfer_make_url(x, url_text, false);
    if (!folder_url)
        return false;
    int32_t kind = norv_trell_xfer_url_kind(folder_url.get());
    if (kind == kSourceNone) {
        norv_trell_xfer_notice_no_scheme(x, url_text, "ftp, ftps, sftp, http or https");
        return false;
    }
    if (kind != kSourceFTP) {
        norv_trell_xfer_error(x, "trell.xfer: only ftp upload is supported");
        norv_trell_xfer_notice_scheme(x, folder_url.get(), "upload", "ftp, ftps, sftp, http and https");
        return false;
    }
    // The login, the folder and the file's name go on FTP command lines.
    if (!norv_trell_xfer_credentials_sendable(x) || !norv_trell_xfer_text_sendable(x, "ftp url", url_text, true) ||
        !norv_trell_xfer_text_sendable(x, "file name", file_text, false))
        return false;
    cf_ref<CFURLRef> local_url;
    cf_ref<CFURLRef> remote_url = upload_target(folder_url.get(), file_ref, true, &local_url);
    if (remote_url)
        info->read_stream.reset(CFReadStreamCreateWithFile(kCFAllocatorDefault, local_url.get()));
    if (info->read_stream)
        info->write_stream.reset(CFWriteStreamCreateWithFTPURL(kCFAllocatorDefault, remote_url.get()));
    if (!info->write_stream) {
        norv_trell_xfer_notice_no_stream(x, url_text, false);
        return false;
    }
    if (!CFReadStreamOpen(info->read_stream.get())) {
        norv_trell_xfer_error(x, "trell.xfer: could not open read stream");
        norv_trell_xfer_notice_stream_cause(x, cf_ref<CFErrorRef>(CFReadStreamCopyError(info->read_stream.get())));
        return false;
    }
    CFStreamClientContext context = {0, info, nullptr, nullptr, nullptr};
    if (!CFWriteStreamSetClient(info->write_stream.get(), kXferStreamEvents, WriteStreamClientCallback, &context)) {
        norv_trell_xfer_notice(x, "out of memory");
        return false;
    }
    CFWriteStreamScheduleWithRunLoop(info->write_stream.get(), CFRunLoopGetCurrent(), kCFRunLoopCommonModes);

    norv_trell_xfer_set_ftp_login(x, info->write_stream.get());
    // Passive or active mode, as for downloads: some networks allow only one.
    CFWriteStreamSetProperty(info->write_stream.get(), kCFStreamPropertyFTPUsePassiveMode,
                             x->passive ? kCFBooleanTrue : kCFBooleanFalse);
    norv_trell_xfer_apply_timeout(x, info->write_stream.get());
    norv_trell_xfer_apply_upload_rate(x, info->write_stream.get());

    if (!CFWriteStreamOpen(info->write_stream.get())) {
        norv_trell_xfer_error(x, "trell.xfer: could not open write stream");
        norv_trell_xfer_notice_stream_cause(x, cf_ref<CFErrorRef>(CFWriteStreamCopyError(info->write_stream.get())));
        return false;
    }
    return true;
}

// The upload's streams are open: it runs, towards url_text.
static void upload_started(norv_trell_xfer* x, xfer_info* info, char* url_text, const FSRef* file_ref) {
    // Without the size the upload runs without progress fractions.
    FSCatalogInfo catalog;
    if (FSGetCatalogInfo(file_ref, kFSCatInfoDataSizes, &catalog, nullptr, nullptr, nullptr) == 0)
        info->upload_size = (int64_t)catalog.dataLogicalSize;
    // The report shows the URL; a password written into it stays out.
    norv_trell_xfer_hide_password(url_text);
    norv_trell_xfer_run(x, info, gensym(url_text));
}

// Whether the URL text names an http or https resource.
static bool is_http_url(const char* url) {
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// Starts the upload of the file found at file_ref to an HTTP URL: PUT (or
// the method set) to the folder URL plus the file's name, or to the URL as
// given when it does not end in "/". The file is the request's body,
// streamed by the stream layer; the answer's status is the outcome, as a
// download's is. False when it cannot start: *info is what was made, for
// the caller to tear down after its report.
static bool start_http_upload(norv_trell_xfer* x, char* url_text, const FSRef* file_ref, xfer_info** info) {
    *info = norv_trell_xfer_transfer_new(x);
    if (*info == nullptr) {
        norv_trell_xfer_notice(x, "out of memory");
        return false;
    }
    cf_ref<CFURLRef> given = norv_trell_xfer_make_url(x, url_text, false);
    if (!given)
        return false;
    cf_ref<CFURLRef> local_url;
    cf_ref<CFURLRef> remote_url = upload_target(given.get(), file_ref, CFURLHasDirectoryPath(given.get()), &local_url);
    if (!remote_url) {
        norv_trell_xfer_notice_no_stream(x, url_text, false);
        return false;
    }
    (*info)->body_file.reset((CFURLRef)CFRetain(local_url.get()));
    (*info)->source = norv_trell_xfer_upload_source();
    bool refused = false;
    if (!norv_trell_xfer_make_http_request(x, *info, remote_url.get(), true, &refused)) {
        if (!refused)
            norv_trell_xfer_notice_no_stream(x, url_text, false);
        return false;
    }
    if (!norv_trell_xfer_finish_download(x, *info))
        return false;
    upload_started(x, *info, url_text, file_ref);
    return true;
}

// Starts the upload of the file found at file_ref (named file_text by the
// message) to url_text. False when
// it cannot start: *info is what was made, for the caller to tear down after
// its report.
static bool start_upload(norv_trell_xfer* x, char* url_text, const FSRef* file_ref, const char* file_text,
                         xfer_info** info) {
    *info = norv_trell_xfer_transfer_new(x);
    if (*info == nullptr) {
        norv_trell_xfer_notice(x, "out of memory");
        return false;
    }
    // The bytes the write stream has not taken wait in the buffer.
    if (!norv_trell_xfer_own_buffer(x, *info))
        return false;
    if (!open_upload_streams(x, *info, url_text, file_ref, file_text))
        return false;
    upload_started(x, *info, url_text, file_ref);
    return true;
}

// The upload handler. Runs on the main thread from the message queue.
// Either the object is transferring when it returns, or it is idle: the
// cause has been posted and "upload" 0 sent.
void norv_trell_xfer_upload(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    if (!norv_trell_xfer_begin(x, kDirectionUpload, s, argc, argv))
        return;

    // A patch waits for the report, so every upload that cannot start
    // sends one, even without a file.
    if (argc == 0 || argv == nullptr) {
        norv_trell_xfer_error(x, "trell.xfer: you must specify a file to upload.");
        norv_trell_xfer_report_no_start(x, ps_null, nullptr);
        return;
    }
    norv_symbol* file = trell_atom_getsym(argv);
    FSRef file_ref;
    if (!find_upload_file(x, file, &file_ref)) {
        norv_trell_xfer_report_no_start(x, file, nullptr);
        return;
    }

    if (argc > 1)
        x->url_ul = trell_atom_getsym(argv + 1);
    norv_trell_xfer_notice_extra_words(x, "upload", "a file and one folder URL", 2, argc, argv);
    char url_text[kXferTextMax];
    if (is_http_url(x->url_ul->s_name)) {
        xfer_info* info = nullptr;
        if (strlen(x->url_ul->s_name) >= kXferTextMax) {
            norv_trell_xfer_error(x, "trell.xfer: filename or url too long");
        } else {
            strcpy(url_text, x->url_ul->s_name);
            if (start_http_upload(x, url_text, &file_ref, &info))
                return;
        }
        norv_trell_xfer_report_no_start(x, file, info);
        return;
    }
    if (!folder_url_text(x, url_text, argc > 1 ? argv + 1 : nullptr)) {
        norv_trell_xfer_report_no_start(x, file, nullptr);
        return;
    }

    xfer_info* info = nullptr;
    if (start_upload(x, url_text, &file_ref, file->s_name, &info))
        return;
    norv_trell_xfer_report_no_start(x, file, info);
}
