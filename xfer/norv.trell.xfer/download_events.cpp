// The events of a download's read stream, from the first to the end: the
// stream status report, one read per bytes-available event, the size
// discovery, the data sink, the progress report, and the two endings.
#include <string.h>

#include "download_internal.h"

// Stores the chunk into the destination the download started with.
bool norv_trell_xfer_store_data(norv_trell_xfer* x, const void* data, long count) {
    if (x->local_file != 0) {
        long written = count;
        short err = sysfile_write(x->local_file, &written, data);
        if (err != 0) {
            trell_object_error(x, "trell.xfer: error %ld writing download data. aborting", (long)err);
            return false;
        }
        return true;
    }
    if (x->target != ps_matrix)
        return true;

    if (x->dlbuffer == nullptr)
        x->dlbuffer = trell_handle_new(0);
    if (count == 0)
        return true;
    if (x->dlbuffer == nullptr) {
        trell_object_error(x, "trell.xfer: unable to allocate buffer");
        return false;
    }
    long old = trell_handle_size_get(x->dlbuffer);
    if (trell_handle_size_set(x->dlbuffer, old + count) != 0) {
        trell_object_error(x, "trell.xfer: unable to allocate buffer");
        return false;
    }
    trell_handle_lock(x->dlbuffer, 1);
    trell_copy_bytes(*x->dlbuffer + old, data, count);
    trell_handle_lock(x->dlbuffer, 0);
    return true;
}

// The bytes so far are the file's position, or the length of the text.
void norv_trell_xfer_download_progress(norv_trell_xfer* x) {
    if (!x->percent || x->expected_size == 0)
        return;

    int64_t so_far = 0;
    if (x->local_file != 0) {
        long pos = 0;
        sysfile_getpos(x->local_file, &pos);
        so_far = pos;
    } else if (x->dlbuffer != nullptr) {
        so_far = trell_handle_size_get(x->dlbuffer);
    }
    float fraction = (float)so_far / (float)x->expected_size;
    norv_atom a;
    trell_atom_setfloat(&a, fraction);
    norv_trell_obex_dumpout(x, ps_percent, 1, &a);
}

// Learns the size of the download from the stream, once: the FTP resource
// size, or an HTTP response's Content-Length. Gives the HTTP status of the
// response while the size is unknown, 0 otherwise.
static long discover_size(norv_trell_xfer* x, CFReadStreamRef stream) {
    long http_status = 0;
    if (x->expected_size != 0)
        return 0;

    if (x->source_kind == kSourceFTP || x->source_kind == kSourceFTPListing) {
        CFNumberRef size = (CFNumberRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyFTPResourceSize);
        if (size != nullptr) {
            int64_t value = 0;
            if (CFGetTypeID(size) == CFNumberGetTypeID()) {
                CFNumberGetValue(size, kCFNumberLongLongType, &value);
                x->expected_size = value;
            }
            CFRelease(size);
        }
    } else if (x->source_kind == kSourceHTTP || x->source_kind == kSourceHTTPS) {
        CFHTTPMessageRef response =
            (CFHTTPMessageRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPResponseHeader);
        if (response != nullptr) {
            CFStringRef length = CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("Content-Length"));
            http_status = CFHTTPMessageGetResponseStatusCode(response);
            if (length != nullptr) {
                x->expected_size = CFStringGetInt64Value(length);
                CFRelease(length);
            }
            CFRelease(response);
        }
    }
    return http_status;
}

// The status of an HTTP response that asks for credentials (401 or 407),
// else 0. A challenge without a body ends its stream before any chunk
// could show it, so the end of an HTTP stream asks once more.
static long challenge_at_end(norv_trell_xfer* x, CFReadStreamRef stream) {
    if (x->source_kind != kSourceHTTP && x->source_kind != kSourceHTTPS)
        return 0;
    CFHTTPMessageRef response = (CFHTTPMessageRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPResponseHeader);
    if (response == nullptr)
        return 0;
    long status = CFHTTPMessageGetResponseStatusCode(response);
    CFRelease(response);
    return status == 401 || status == 407 ? status : 0;
}

// Ends the download as failed or aborted: removes a partial local file,
// tears the transfer down and reports 0. The callback's last action.
static void download_fail(norv_trell_xfer* x, xfer_info* info) {
    norv_trell_xfer_discard_local_file(x);
    TerminateDownload(info);
    norv_trell_xfer_enter(x, kPhaseEnding, nullptr, kStatusFailure);
    norv_trell_xfer_done(x);
}

// Puts the downloaded text into the output matrix, one line per row.
static void text_to_matrix(norv_trell_xfer* x) {
    if (x->dlbuffer == nullptr || trell_handle_size_get(x->dlbuffer) == 0)
        return;

    trell_handle_lock(x->dlbuffer, 1);
    if (x->convert)
        norv_trell_xfer_convert_breaks(x);
    void* mop = norv_trell_obex_adornment_get(x, _trell_sym_trell_mop);
    void* inner = norv_trell_obex_trellob_get(x);
    trell_attr_setlong(inner, gensym("dlbuffer"), (long)x->dlbuffer);
    trell_attr_setlong(inner, gensym("dlsize"), trell_handle_size_get(x->dlbuffer));
    void* outputs = trell_object_method(mop, _trell_sym_getoutputlist);
    void* inputs = trell_object_method(mop, _trell_sym_getinputlist);
    trell_object_method(inner, gensym("matrix_adapt"), inputs, outputs);
    trell_handle_lock(x->dlbuffer, 0);
    x->matrix_ready = 1;
}

// Ends the download as a success: completes the destination, tears the
// transfer down and reports 1. The callback's last action.
static void download_succeed(norv_trell_xfer* x, xfer_info* info) {
    if (x->local_file != 0) {
        if (!norv_trell_xfer_finish_local_file(x)) {
            download_fail(x, info);
            return;
        }
    } else if (x->target == ps_matrix) {
        text_to_matrix(x);
    }
    TerminateDownload(info);
    norv_trell_xfer_enter(x, kPhaseEnding, nullptr, kStatusSuccess);
    norv_trell_xfer_done(x);
}

// The data has ended: a success, unless the response was a challenge that
// had no body, which is answered like any other.
static void download_end_of_data(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    long status = challenge_at_end(x, stream);
    if (status == 0) {
        download_succeed(x, info);
        return;
    }
    if (!norv_trell_xfer_auth_retry(x, info, stream, status))
        download_fail(x, info);
}

// The client callback of every download's read stream; the framework calls
// it from the main run loop, once per event. An abort seen here ends the
// download before anything else.
void ReadStreamClientCallback(CFReadStreamRef stream, CFStreamEventType type, void* context) {
    xfer_info* info = (xfer_info*)context;
    norv_trell_xfer* x = info->owner;

    if (x->aborted) {
        download_fail(x, info);
        return;
    }
    if (x->report) {
        norv_atom a;
        trell_atom_setlong(&a, (long)CFReadStreamGetStatus(stream));
        norv_trell_obex_dumpout(x, gensym("dl_status"), 1, &a);
    }

    switch (type) {
    case kCFStreamEventEndEncountered:
        download_end_of_data(x, info, stream);
        return;
    case kCFStreamEventErrorOccurred:
        x->last_error = CFReadStreamGetError(stream).error;
        download_fail(x, info);
        return;
    case kCFStreamEventHasBytesAvailable:
        break;
    default:
        norv_trell_xfer_download_progress(x);
        return;
    }

    CFIndex n = CFReadStreamRead(stream, info->buffer + info->pending, kXferBufferSize - info->pending);
    long http_status = discover_size(x, stream);
    if (n == 0) {
        download_end_of_data(x, info, stream);
        return;
    }
    if (n < 0) {
        trell_object_error(x, "trell.xfer: read error %ld occurred", (long)n);
        norv_trell_xfer_download_progress(x);
        return;
    }

    bool http = x->source_kind == kSourceHTTP || x->source_kind == kSourceHTTPS;
    if (http && (http_status == 401 || http_status == 407)) {
        if (!norv_trell_xfer_auth_retry(x, info, stream, http_status))
            download_fail(x, info);
        return;
    }
    if (x->source_kind == kSourceFTPListing) {
        if (!norv_trell_xfer_render_listing(x, info, n)) {
            download_fail(x, info);
            return;
        }
    } else if (!norv_trell_xfer_store_data(x, info->buffer, n)) {
        download_fail(x, info);
        return;
    }
    norv_trell_xfer_download_progress(x);
}
