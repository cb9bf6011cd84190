// The upload message: copies one local file, found by the host, into a
// folder on an FTP server, one chunk per can-accept-bytes event of the
// write stream. The upload is done only when the server has confirmed the
// stored file: once the local file is used up the write stream is told that
// no more data follows, and its End event (after the server's 226) ends the
// upload; an Error then (552 quota, 550 permission) ends it with 0.
#include <string.h>

#include "norv_trell_xfer.h"
#include "notices.h"
#include "sendable_text.h"

// Sends "upload" 0 with the file name as the user gave it: the report of an
// upload that could not start.
static void upload_failed_start(norv_trell_xfer* x, norv_symbol* file) {
    norv_atom report[2];
    trell_atom_setlong(&report[0], 0);
    trell_atom_setsym(&report[1], file);
    norv_trell_obex_dumpout(x, ps_upload, 2, report);
}

// The upload handler. Runs on the main thread from the message queue.
// Either the object is transferring when it returns, or it is idle: the
// causes found before anything is made only post, the later ones also send
// "upload" 0.
void norv_trell_xfer_upload(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    char name[kXferTextMax];
    char url_text[kXferTextMax];
    norv_symbol* file = nullptr;
    short path = 0;
    long type = 0;
    short err = 0;
    size_t url_len = 0;
    FSRef file_ref;
    xfer_info* info = nullptr;
    CFStreamClientContext context = {0, nullptr, nullptr, nullptr, nullptr};
    CFStringRef url_string = nullptr;
    CFURLRef folder_url = nullptr;
    CFStringRef scheme = nullptr;
    CFURLRef local_url = nullptr;
    CFStringRef file_name = nullptr;
    CFURLRef remote_url = nullptr;
    CFStringRef user = nullptr;
    CFStringRef pass = nullptr;
    FSCatalogInfo catalog;

    if (x->active)
        return;
    x->status = kStatusNone;
    x->direction = kDirectionUpload;
    x->aborted = 0;

    if (argc == 0 || argv == nullptr) {
        trell_object_error(x, "trell.xfer: you must specify a file to upload.");
        return;
    }
    file = trell_atom_getsym(argv);
    if (strlen(file->s_name) >= kXferTextMax) {
        trell_object_error(x, "trell.xfer: filename or url too long");
        upload_failed_start(x, file);
        return;
    }
    strcpy(name, file->s_name);
    if (name[0] == 0) {
        trell_object_error(x, "trell.xfer: no filename specified. error.");
        return;
    }

    if (locatefile_extended(name, &path, &type, nullptr, 0) != 0) {
        trell_object_error(x, "trell.xfer: file not found");
        return;
    }
    err = path_tofsref(path, name, &file_ref);
    if (err != 0) {
        trell_object_error(x, "trell.xfer: could not resolve to FSRef (%ld)", (long)err);
        return;
    }

    // The folder URL ends in "/", so the file's name can be appended.
    if (argc > 1)
        x->url_ul = trell_atom_getsym(argv + 1);
    url_len = strlen(x->url_ul->s_name);
    if (url_len + (url_len == 0 || x->url_ul->s_name[url_len - 1] != '/' ? 1 : 0) >= kXferTextMax) {
        trell_object_error(x, "trell.xfer: filename or url too long");
        upload_failed_start(x, file);
        return;
    }
    strcpy(url_text, x->url_ul->s_name);
    if (url_len == 0) {
        norv_trell_xfer_notice_no_url(x, "upload", "url_ul", argc > 1 ? argv + 1 : nullptr);
        upload_failed_start(x, file);
        return;
    }
    if (url_text[url_len - 1] != '/')
        strcat(url_text, "/");

    info = (xfer_info*)sysmem_newptrclear((long)sizeof(xfer_info));
    if (info == nullptr) {
        norv_trell_xfer_notice(x, "out of memory");
        upload_failed_start(x, file);
        return;
    }
    info->owner = x;
    context.info = info;

    url_string = CFStringCreateWithCString(kCFAllocatorDefault, url_text, kCFStringEncodingUTF8);
    if (url_string != nullptr)
        folder_url = CFURLCreateWithString(kCFAllocatorDefault, url_string, nullptr);
    if (folder_url == nullptr) {
        norv_trell_xfer_notice_bad_url(x, url_text, url_string != nullptr);
        goto failure;
    }
    if (!CFURLCanBeDecomposed(folder_url)) {
        trell_object_error(x, "trell.xfer: could not decompose URL; it is not RFC-1808 compliant");
        goto failure;
    }
    scheme = CFURLCopyScheme(folder_url);
    if (scheme == nullptr) {
        norv_trell_xfer_notice_no_scheme(x, url_text, "ftp");
        goto failure;
    }
    if (CFStringCompare(scheme, CFSTR("ftp"), 0) != kCFCompareEqualTo) {
        trell_object_error(x, "trell.xfer: only ftp upload is supported");
        goto failure;
    }
    // The login, the folder and the file's name go on FTP command lines.
    if (!norv_trell_xfer_credentials_sendable(x) || !norv_trell_xfer_text_sendable(x, "ftp url", url_text, true) ||
        !norv_trell_xfer_text_sendable(x, "file name", name, false))
        goto failure;
    local_url = CFURLCreateFromFSRef(kCFAllocatorDefault, &file_ref);
    if (local_url != nullptr)
        file_name = CFURLCopyLastPathComponent(local_url);
    if (file_name != nullptr)
        remote_url = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder_url, file_name, false);
    if (remote_url != nullptr)
        info->read_stream = CFReadStreamCreateWithFile(kCFAllocatorDefault, local_url);
    if (info->read_stream != nullptr)
        info->write_stream = CFWriteStreamCreateWithFTPURL(kCFAllocatorDefault, remote_url);
    if (info->write_stream == nullptr) {
        norv_trell_xfer_notice_no_stream(x, url_text, false);
        goto failure;
    }
    // The file stream gets no client and is never scheduled: the write
    // events read it directly.
    if (!CFReadStreamOpen(info->read_stream)) {
        trell_object_error(x, "trell.xfer: could not open read stream");
        norv_trell_xfer_notice_stream_cause(x, CFReadStreamCopyError(info->read_stream));
        goto failure;
    }
    if (!CFWriteStreamSetClient(info->write_stream, 31, WriteStreamClientCallback, &context)) {
        norv_trell_xfer_notice(x, "out of memory");
        goto failure;
    }
    CFWriteStreamScheduleWithRunLoop(info->write_stream, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);

    user = CFStringCreateWithCString(kCFAllocatorDefault, x->username->s_name, kCFStringEncodingUTF8);
    pass = CFStringCreateWithCString(kCFAllocatorDefault, x->password->s_name, kCFStringEncodingUTF8);
    if (!MyCFStreamSetUsernamePassword(info->write_stream, user, pass))
        trell_object_error(x, "trell.xfer: error setting username/password");
    if (user != nullptr)
        CFRelease(user);
    if (pass != nullptr)
        CFRelease(pass);
    // Passive or active mode, as for downloads: some networks allow only one.
    CFWriteStreamSetProperty(info->write_stream, kCFStreamPropertyFTPUsePassiveMode,
                             x->passive ? kCFBooleanTrue : kCFBooleanFalse);

    if (!CFWriteStreamOpen(info->write_stream)) {
        trell_object_error(x, "trell.xfer: could not open write stream");
        norv_trell_xfer_notice_stream_cause(x, CFWriteStreamCopyError(info->write_stream));
        goto failure;
    }

    // Without the size the upload runs without progress fractions.
    if (FSGetCatalogInfo(&file_ref, kFSCatInfoDataSizes, &catalog, nullptr, nullptr, nullptr) == 0)
        info->upload_size = (int64_t)catalog.dataLogicalSize;

    // The report shows the folder URL; a password written into it stays out.
    norv_trell_xfer_hide_password(url_text);
    x->target = gensym(url_text);
    x->active = 1;
    x->info = info;
    goto release;

failure:
    upload_failed_start(x, file);
    TerminateUpload(info);
    info = nullptr;

release:
    if (file_name != nullptr)
        CFRelease(file_name);
    if (local_url != nullptr)
        CFRelease(local_url);
    if (url_string != nullptr)
        CFRelease(url_string);
    if (folder_url != nullptr)
        CFRelease(folder_url);
    if (scheme != nullptr)
        CFRelease(scheme);
    if (remote_url != nullptr)
        CFRelease(remote_url);
}

// Tears the upload down and reports its outcome. The callback's last action.
static void upload_end(norv_trell_xfer* x, xfer_info* info, unsigned char status) {
    TerminateUpload(info);
    x->info = nullptr;
    x->status = status;
    norv_trell_xfer_done(x);
}

// Offers the pending bytes, or the next chunk of the local file, to the
// write stream; bytes it does not take wait at the start of the buffer and
// go first at the next event. When the file is used up, declares the end of
// the data. False when the upload has been ended here.
static bool send_next_chunk(norv_trell_xfer* x, xfer_info* info, CFWriteStreamRef stream) {
    CFIndex n = info->pending;
    if (n == 0) {
        n = CFReadStreamRead(info->read_stream, info->buffer, kXferBufferSize);
        if (n < 0) {
            x->last_error = (int32_t)n;
            norv_trell_xfer_keep_stream_cause(x, CFReadStreamCopyError(info->read_stream));
            upload_end(x, info, kStatusFailure);
            return false;
        }
        if (n == 0) {
            // The stream finishes the remote file and reports End once the
            // server has confirmed it. A stream that cannot be told would
            // cancel the file when closed, so that is a failure.
            if (!CFWriteStreamSetProperty(stream, kCFStreamPropertyEndOfData, kCFBooleanTrue)) {
                norv_trell_xfer_notice(x, "the FTP stream could not be told the end of the file for %s",
                                       x->target->s_name);
                upload_end(x, info, kStatusFailure);
                return false;
            }
            info->end_of_data = 1;
            return true;
        }
    }

    CFIndex w = CFWriteStreamWrite(stream, info->buffer, n);
    if (w < 0) {
        // Nothing counts as written; the stream's error event ends the upload.
        trell_object_error(x, "trell.xfer: write error %ld occurred", (long)w);
        info->pending = (int32_t)n;
        return true;
    }
    info->sent += w;
    if (w < n) {
        memmove(info->buffer, info->buffer + w, (size_t)(n - w));
        info->pending = (int32_t)(n - w);
    } else {
        info->pending = 0;
    }
    return true;
}

// The client callback of the upload's write stream; the framework calls it
// from the main run loop, once per event. An abort seen here ends the
// upload before anything else.
void WriteStreamClientCallback(CFWriteStreamRef stream, CFStreamEventType type, void* context) {
    xfer_info* info = (xfer_info*)context;
    norv_trell_xfer* x = info->owner;

    if (x->aborted) {
        upload_end(x, info, kStatusFailure);
        return;
    }
    if (x->report) {
        norv_atom a;
        trell_atom_setlong(&a, (long)CFWriteStreamGetStatus(stream));
        norv_trell_obex_dumpout(x, gensym("ul_status"), 1, &a);
    }

    switch (type) {
    case kCFStreamEventCanAcceptBytes:
        // After the end of the data only the confirmation is awaited.
        if (info->end_of_data)
            return;
        if (!send_next_chunk(x, info, stream))
            return;
        break;
    case kCFStreamEventErrorOccurred: {
        x->last_error = CFWriteStreamGetError(stream).error;
        norv_trell_xfer_keep_stream_cause(x, CFWriteStreamCopyError(stream));
        upload_end(x, info, kStatusFailure);
        return;
    }
    case kCFStreamEventEndEncountered:
        upload_end(x, info, kStatusSuccess);
        return;
    default:
        break;
    }

    if (info->end_of_data)
        return;
    if (x->percent && info->upload_size != 0) {
        norv_atom a;
        trell_atom_setfloat(&a, (float)info->sent / (float)info->upload_size);
        norv_trell_obex_dumpout(x, ps_percent, 1, &a);
    }
}
