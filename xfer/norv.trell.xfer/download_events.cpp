// The events of a download's read stream, from the first to the end: the
// stream status report, one read per bytes-available event, the size
// discovery, the data sink, the progress report, and the two endings.
#include <string.h>

#include "download_internal.h"
#include "notices.h"

enum { kCR = 13, kLF = 10 };

// Follows the lines of a chunk of text for the matrix: CR ends a line, and
// when converting so do LF and a CR LF pair.
static void follow_lines(xfer_info* info, const char* data, long count, bool convert) {
    const char* p = data;
    const char* end = data + count;
    while (p < end) {
        if (info->text_after_cr && convert && *p == kLF) {  // the second half of a CR LF pair
            info->text_after_cr = 0;
            p++;
            continue;
        }
        const char* cr = (const char*)memchr(p, kCR, (size_t)(end - p));
        const char* brk = cr;
        if (convert) {
            const char* lf = (const char*)memchr(p, kLF, (size_t)((cr ? cr : end) - p));
            if (lf)
                brk = lf;
        }
        if (!brk) {
            info->text_line += end - p;
            info->text_after_cr = 0;
            return;
        }
        info->text_line += brk - p;
        if (info->text_line > info->text_longest)
            info->text_longest = info->text_line;
        info->text_lines++;
        info->text_line = 0;
        info->text_after_cr = *brk == kCR;
        p = brk + 1;
    }
}

// Whether count more bytes of text keep the download into the matrix within
// its bounds; posts why not.
static bool matrix_text_fits(norv_trell_xfer* x, xfer_info* info, const void* data, long count, long old) {
    if (count > kMatrixTextMax - old) {
        trell_object_error(x, "trell.xfer: download too large for the matrix: more than %ld bytes of text from %s",
                           (long)kMatrixTextMax, x->url_dl->s_name);
        return false;
    }
    follow_lines(info, (const char*)data, count, x->convert != 0);
    int64_t rows = info->text_lines + (info->text_line > 0 ? 1 : 0);
    int64_t width = info->text_line > info->text_longest ? info->text_line : info->text_longest;
    int64_t row_bytes = (width + 15) / 16 * 16;
    if (row_bytes != 0 && rows > kMatrixCellsMax / row_bytes) {
        trell_object_error(x,
                           "trell.xfer: download too large for the matrix: %lld lines up to %lld bytes long "
                           "would need more than %ld bytes of matrix, from %s",
                           (long long)rows, (long long)width, (long)kMatrixCellsMax, x->url_dl->s_name);
        return false;
    }
    return true;
}

// Stores the chunk into the destination the download started with.
bool norv_trell_xfer_store_data(norv_trell_xfer* x, const void* data, long count) {
    if (x->local_file != 0) {
        long written = count;
        short err = sysfile_write(x->local_file, &written, data);
        if (err != 0) {
            trell_object_error(x, "trell.xfer: error %ld writing download data. aborting", (long)err);
            norv_trell_xfer_notice(x, "cannot write %s: %s", x->target->s_name, strerror(err));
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
    if (x->info != nullptr && !matrix_text_fits(x, x->info, data, count, old))
        return false;
    if (trell_handle_size_set(x->dlbuffer, old + count) != 0) {
        trell_object_error(x, "trell.xfer: unable to allocate buffer");
        return false;
    }
    trell_handle_lock(x->dlbuffer, 1);
    trell_copy_bytes(*x->dlbuffer + old, data, count);
    trell_handle_lock(x->dlbuffer, 0);
    return true;
}

// The bytes so far are the file's position, or the length of the text. They
// are counted whether or not a report goes out.
void norv_trell_xfer_download_progress(norv_trell_xfer* x) {
    int64_t so_far = norv_trell_xfer_stored_bytes(x);
    x->bytes_done = (long)so_far;
    x->bytes_expected = (long)x->expected_size;
    if (!x->percent || x->expected_size == 0)
        return;

    float fraction = (float)so_far / (float)x->expected_size;
    // The expected size is the server's word (an FTP SIZE) and may be too
    // small; the data is not cut there, but the fraction stays at 1.
    if (fraction > 1.0f)
        fraction = 1.0f;
    norv_atom a;
    trell_atom_setfloat(&a, fraction);
    norv_trell_obex_dumpout(x, ps_percent, 1, &a);
}

// Learns the size of an FTP download from the stream, until it is known.
static void discover_ftp_size(norv_trell_xfer* x, CFReadStreamRef stream) {
    if (x->expected_size != 0)
        return;
    cf_ref<CFNumberRef> size((CFNumberRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyFTPResourceSize));
    if (size && CFGetTypeID(size.get()) == CFNumberGetTypeID()) {
        int64_t value = 0;
        CFNumberGetValue(size.get(), kCFNumberLongLongType, &value);
        x->expected_size = value;
    }
}

static bool is_http(const norv_trell_xfer* x) {
    return x->source_kind == kSourceHTTP || x->source_kind == kSourceHTTPS;
}

// The size of the download from a response's Content-Length, while unknown.
static void learn_http_size(norv_trell_xfer* x, CFHTTPMessageRef response) {
    if (x->expected_size != 0)
        return;
    cf_ref<CFStringRef> length(CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("Content-Length")));
    if (length)
        x->expected_size = CFStringGetInt64Value(length.get());
}

// What the response of an HTTP stream asks for.
enum response_verdict {
    kResponseData,       // its body is the download's data
    kResponseChallenge,  // 401 or 407: answer it with the credentials
    kResponseRefused,    // 400 or more: the download fails with that status
    kResponseNotYet,     // no response to look at yet
};

// The first look at a stream's response, once per stream, at its first
// chunk or at its end: sends "httpstatus N", learns the size from the
// Content-Length, and tells what the status asks for. A status of 400 or
// more is a failure, stored in last_error, unless errorbody keeps its body
// as data.
static response_verdict look_at_response(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream,
                                         long* status) {
    cf_ref<CFHTTPMessageRef> response(
        (CFHTTPMessageRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPResponseHeader));
    if (!response)
        return kResponseNotYet;
    info->response_seen = 1;
    *status = CFHTTPMessageGetResponseStatusCode(response.get());
    norv_atom a;
    trell_atom_setlong(&a, *status);
    norv_trell_obex_dumpout(x, gensym("httpstatus"), 1, &a);

    learn_http_size(x, response.get());
    if (*status == 401 || *status == 407)
        return kResponseChallenge;
    if (*status >= 400 && !x->errorbody) {
        x->last_error = (int32_t)*status;
        cf_ref<CFURLRef> url(CFHTTPMessageCopyRequestURL(info->request.get()));
        cf_ref<CFStringRef> host(url ? CFURLCopyHostName(url.get()) : nullptr);
        norv_trell_xfer_keep_cause(x, "%s answered HTTP %ld (errorbody 1 keeps such a body as the data)",
                                   host ? CFStringGetCStringPtr(host.get(), kCFStringEncodingUTF8) : "the server",
                                   *status);
        return kResponseRefused;
    }
    if (!norv_trell_xfer_resume_response(x, info, response.get(), *status))
        return kResponseRefused;
    // A response that starts the download over brings its own size.
    learn_http_size(x, response.get());
    return kResponseData;
}

// Ends the download as failed or aborted: removes a partial local file,
// tears the transfer down and reports 0. The callback's last action.
void norv_trell_xfer_download_fail(norv_trell_xfer* x, xfer_info* info) {
    norv_trell_xfer_discard_local_file(x);
    norv_trell_xfer_transfer_free(info);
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
            norv_trell_xfer_download_fail(x, info);
            return;
        }
    } else if (x->target == ps_matrix) {
        text_to_matrix(x);
    }
    norv_trell_xfer_transfer_free(info);
    norv_trell_xfer_enter(x, kPhaseEnding, nullptr, kStatusSuccess);
    norv_trell_xfer_done(x);
}

// The response of an HTTP stream that has not been looked at yet, at its
// first chunk or its end. False when the callback is done with the event:
// the download was restarted with credentials or has ended.
static bool accept_response(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    if (!is_http(x) || info->response_seen)
        return true;
    long status = 0;
    switch (look_at_response(x, info, stream, &status)) {
    case kResponseChallenge:
        if (!norv_trell_xfer_auth_retry(x, info, stream, status))
            norv_trell_xfer_download_fail(x, info);
        return false;
    case kResponseRefused:
        norv_trell_xfer_download_fail(x, info);
        return false;
    default:
        return true;
    }
}

// The data has ended: a success, unless the response, not seen before
// because it had no body, refuses or challenges.
static void download_end_of_data(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    if (!accept_response(x, info, stream))
        return;
    if (x->source_kind == kSourceFTPListing && !norv_trell_xfer_finish_listing(x, info)) {
        norv_trell_xfer_download_fail(x, info);
        return;
    }
    download_succeed(x, info);
}

// The client callback of every download's read stream; the framework calls
// it from the main run loop, once per event. An abort seen here ends the
// download before anything else.
void ReadStreamClientCallback(CFReadStreamRef stream, CFStreamEventType type, void* context) {
    xfer_info* info = (xfer_info*)context;
    norv_trell_xfer* x = info->owner;

    if (x->aborted) {
        norv_trell_xfer_download_fail(x, info);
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
    case kCFStreamEventErrorOccurred: {
        if (norv_trell_xfer_resume_later(x, info, stream))
            return;
        x->last_error = CFReadStreamGetError(stream).error;
        norv_trell_xfer_keep_stream_cause(x, CFReadStreamCopyError(stream));
        norv_trell_xfer_download_fail(x, info);
        return;
    }
    case kCFStreamEventHasBytesAvailable:
        break;
    default:
        norv_trell_xfer_download_progress(x);
        return;
    }

    CFIndex n = CFReadStreamRead(stream, info->buffer + info->pending, kXferBufferSize - info->pending);
    if (x->source_kind == kSourceFTP || x->source_kind == kSourceFTPListing)
        discover_ftp_size(x, stream);
    if (n == 0) {
        download_end_of_data(x, info, stream);
        return;
    }
    if (n < 0) {
        trell_object_error(x, "trell.xfer: read error %ld occurred", (long)n);
        norv_trell_xfer_download_progress(x);
        return;
    }
    if (!accept_response(x, info, stream))
        return;
    if (x->source_kind == kSourceFTP && !info->response_seen && !norv_trell_xfer_check_ftp_resource(x, info, stream))
        return;
    if (x->source_kind == kSourceFTPListing) {
        if (!norv_trell_xfer_render_listing(x, info, n)) {
            norv_trell_xfer_download_fail(x, info);
            return;
        }
    } else if (!norv_trell_xfer_store_data(x, info->buffer, n)) {
        norv_trell_xfer_download_fail(x, info);
        return;
    } else {
        info->data_arrived = 1;
        info->data_this_attempt = 1;
    }
    norv_trell_xfer_download_progress(x);
}
