// The events of a download's read stream, from the first to the end: one
// read per bytes-available event, the size discovery, the first look at the
// answer of each stream, and the data handed to the destination, in the
// steps every transfer shares (transfer_steps.cpp). What differs between
// HTTP, FTP, listings and local files is in their source entries
// (download_source.cpp).
#include "download_internal.h"
#include "notices.h"

// The bytes so far are the file's position, or the length of the text. They
// are counted whether or not a report goes out.
void norv_trell_xfer_download_progress(norv_trell_xfer* x, xfer_info* info) {
    norv_trell_xfer_progress(x, norv_trell_xfer_stored_bytes(x), info->expected_size());
}

// Learns the size of an FTP download from the stream, until it is known.
static void discover_ftp_size(xfer_info* info, CFReadStreamRef stream) {
    if (info->expected_size() != 0)
        return;
    cf_ref<CFNumberRef> size((CFNumberRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyFTPResourceSize));
    if (size && CFGetTypeID(size.get()) == CFNumberGetTypeID()) {
        int64_t value = 0;
        CFNumberGetValue(size.get(), kCFNumberLongLongType, &value);
        info->set_expected_size(value);
    }
}

// Whether the stream decodes the response's body: its Content-Length is
// then the coded size, which says nothing about the bytes stored.
static bool body_is_decoded(const norv_trell_xfer* x, CFHTTPMessageRef response) {
    if (!x->compressed)
        return false;
    cf_ref<CFStringRef> coding(CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("Content-Encoding")));
    return coding && CFStringCompare(coding.get(), CFSTR("identity"), kCFCompareCaseInsensitive) != 0 &&
           CFStringGetLength(coding.get()) > 0;
}

// The size of the download from a response's Content-Length, while unknown.
static void learn_http_size(xfer_info* info, CFHTTPMessageRef response) {
    if (info->expected_size() != 0 || body_is_decoded(info->owner, response))
        return;
    cf_ref<CFStringRef> length(CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("Content-Length")));
    if (length)
        info->set_expected_size(CFStringGetInt64Value(length.get()));
}

// What the response of an HTTP stream asks for.
enum response_verdict {
    kResponseData,       // its body is the download's data
    kResponseChallenge,  // 401 or 407: answer it with the credentials
    kResponseRefused,    // 400 or more: the download fails with that status
    kResponseNotYet,     // no response to look at yet
    kResponseRestarted,  // it contradicts the data so far: the download runs on a new stream
};

// The first look at a stream's response, once per stream, at its first
// chunk or at its end: sends "httpstatus N" (with responseheaders, the
// header fields, and those of the redirects before it), learns the size from the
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
    norv_trell_xfer_report_response(x, stream, response.get());

    learn_http_size(info, response.get());
    if (*status == 401 || *status == 407)
        return kResponseChallenge;
    // 416 to a resume: the resource now ends before the data so far
    // (download_resume.cpp starts over).
    bool past_end = *status == 416 && info->resume_from > 0;
    if (*status >= 400 && !(x->errorbody && x->direction == kDirectionDownload) && !past_end) {
        norv_trell_xfer_keep_error(x, (int32_t)*status);
        norv_trell_xfer_keep_status_cause(x, info->request.get(), response.get(), *status);
        return kResponseRefused;
    }
    switch (norv_trell_xfer_resume_response(x, info, response.get(), *status)) {
    case kResumeFail:
        return kResponseRefused;
    case kResumeRestarted:
        return kResponseRestarted;
    case kResumeGoOn:
        break;
    }
    // A response that starts the download over brings its own size.
    learn_http_size(info, response.get());
    return kResponseData;
}

// The response of an HTTP stream, at its first chunk or its end, until
// there is one: false when the download was restarted with credentials or
// has ended.
bool norv_trell_xfer_accept_http_response(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    if (info->response_seen)
        return true;
    long status = 0;
    switch (look_at_response(x, info, stream, &status)) {
    case kResponseChallenge:
        switch (norv_trell_xfer_auth_retry(x, info, stream, status)) {
        case kAuthRetried:
            return false;
        case kAuthKeepBody:
            return true;
        case kAuthFailed:
            norv_trell_xfer_end(x, info, kStatusFailure);
            return false;
        }
        return false;
    case kResponseRestarted:
        return false;
    case kResponseRefused:
        norv_trell_xfer_end(x, info, kStatusFailure);
        return false;
    default:
        return true;
    }
}

// Whether the data has reached the size the server announced; a size
// smaller than the data keeps every byte. False when it has not: the
// download resumes, or has failed.
static bool whole_arrived(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    int64_t stored = norv_trell_xfer_stored_bytes(x);
    if (info->expected_size() <= stored)
        return true;
    if (norv_trell_xfer_resume_short(x, info, stream))
        return false;
    norv_trell_xfer_keep_error(x, kCFStreamErrorConnectionLost);
    norv_trell_xfer_keep_cause(x, "the data ended at byte %lld of the %lld bytes the server announced",
                               (long long)stored, (long long)info->expected_size());
    norv_trell_xfer_end(x, info, kStatusFailure);
    return false;
}

bool norv_trell_xfer_http_end_of_data(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    if (!norv_trell_xfer_accept_http_response(x, info, stream))
        return false;
    return info->resume_from <= 0 || whole_arrived(x, info, stream);
}

bool norv_trell_xfer_ftp_end_of_data(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    discover_ftp_size(info, stream);
    // An unchanged file (ifnewer) brings no data on purpose.
    return norv_trell_xfer_resource_unchanged(info) || whole_arrived(x, info, stream);
}

// The data has ended: a success, unless the source's last step (an HTTP
// answer not seen before because it had no body, the last listing entry)
// ends the download otherwise.
static void data_ended(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    if (info->source->end_of_data == nullptr || info->source->end_of_data(x, info, stream))
        norv_trell_xfer_end(x, info, kStatusSuccess);
}

// A bytes-available event: one read, then the answer of a new stream, then
// the data to the destination.
static void read_available(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    const xfer_source* source = info->source;
    CFIndex n = CFReadStreamRead(stream, info->buffer + info->pending, kXferBufferSize - info->pending);
    if (source->ftp_size)
        discover_ftp_size(info, stream);
    if (n == 0) {
        data_ended(x, info, stream);
        return;
    }
    if (n < 0) {
        norv_trell_xfer_error(x, "trell.xfer: read error %ld occurred", (long)n);
        norv_trell_xfer_download_progress(x, info);
        return;
    }
    if (source->answer != nullptr && !info->response_seen && !source->answer(x, info, stream))
        return;
    if (!source->deliver(x, info, n)) {
        norv_trell_xfer_end(x, info, kStatusFailure);
        return;
    }
    norv_trell_xfer_download_progress(x, info);
}

// The client callback of every download's read stream; the framework calls
// it from the main run loop, once per event.
void ReadStreamClientCallback(CFReadStreamRef stream, CFStreamEventType type, void* context) {
    xfer_info* info = (xfer_info*)context;
    norv_trell_xfer* x = info->owner;
    if (!norv_trell_xfer_event_begins(x, info, CFReadStreamGetStatus(stream)))
        return;

    switch (type) {
    case kCFStreamEventHasBytesAvailable:
        read_available(x, info, stream);
        return;
    case kCFStreamEventEndEncountered:
        data_ended(x, info, stream);
        return;
    case kCFStreamEventErrorOccurred:
        if (norv_trell_xfer_resume_later(x, info, stream))
            return;
        norv_trell_xfer_keep_stream_error(x, CFReadStreamGetError(stream).error,
                                          cf_ref<CFErrorRef>(CFReadStreamCopyError(stream)));
        norv_trell_xfer_end(x, info, kStatusFailure);
        return;
    default:
        if (x->direction == kDirectionUpload)
            norv_trell_xfer_http_upload_progress(x, info, stream);
        else
            norv_trell_xfer_download_progress(x, info);
        return;
    }
}

void norv_trell_xfer_http_upload_progress(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    cf_ref<CFNumberRef> sent(
        (CFNumberRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPRequestBytesWrittenCount));
    int64_t value = 0;
    if (sent && CFNumberGetValue(sent.get(), kCFNumberSInt64Type, &value))
        info->sent = value;
    norv_trell_xfer_progress(x, info->sent, info->upload_size);
}
