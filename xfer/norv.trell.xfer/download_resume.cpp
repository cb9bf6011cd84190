// Resuming a download whose connection broke or stalled after data had
// arrived, up to the retries attribute: a new request and a new stream per
// attempt, asking for the rest only. HTTP asks with Range and If-Range (the
// ETag of the data so far, else its Last-Modified); FTP starts the transfer
// at the offset (REST). A server that answers with the whole resource (a
// range it ignores, or a resource that changed) is taken from its start
// into the same file, as is an FTP file whose size changed. Failures a
// retry cannot mend (a refusal, a status, TLS, a name) are not retried.
//
// A 206 whose range stops short of the total is broken data too: the
// download resumes again from where it ended. A 206 whose ETag or total
// contradicts the first answer belongs to another version of the resource:
// the download starts over from byte 0.
//
// The pause before an attempt grows only while attempts get no further: an
// attempt that follows one that ended past every earlier one starts at
// once, the next ones after 0.5 s, 1 s, 2 s ... (at most 30 s), on a
// run-loop timer. A server that cuts every answer at the same byte, where
// each attempt starts over from byte 0, is therefore not hammered.
#include <inttypes.h>
#include <stdio.h>
#include <strings.h>

#include "download_internal.h"
#include "notices.h"

static const double kMaxPauseSeconds = 30;
static const double kFirstPause = 0.5;

// The errors a new attempt can mend, as the error table marks them: a lost
// connection, a stall or a connection that could not be made again; for
// FTP also the server's own "transfer aborted" replies.
static bool is_retryable(CFStreamError e) {
#define XFER_RETRYABLE(name, row_domain, number, retryable, ...) \
    if (e.domain == kCFStreamErrorDomain##row_domain && e.error == (number)) \
        return (retryable) != 0;
    CF_STREAM_ERRORS(XFER_RETRYABLE)
#undef XFER_RETRYABLE
    return false;
}

static void set_field(CFHTTPMessageRef request, CFStringRef name, CFStringRef value) {
    CFHTTPMessageSetHeaderFieldValue(request, name, value);
}

void norv_trell_xfer_ask_from(xfer_info* info, int64_t offset) {
    if (info->request) {
        char range[64];
        snprintf(range, sizeof range, "bytes=%" PRId64 "-", offset);
        cf_ref<CFStringRef> value(CFStringCreateWithCString(kCFAllocatorDefault, range, kCFStringEncodingUTF8));
        set_field(info->request.get(), CFSTR("Range"), value.get());
        set_field(info->request.get(), CFSTR("If-Range"), info->validator.get());
    } else {
        cf_ref<CFNumberRef> at(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &offset));
        CFReadStreamSetProperty(info->read_stream.get(), kCFStreamPropertyFTPFileTransferOffset, at.get());
    }
}

bool norv_trell_xfer_reopen_ftp(norv_trell_xfer* x, xfer_info* info, int64_t* offset) {
    if (!norv_trell_xfer_make_ftp_stream(x, info, info->url.get()))
        return false;
    if (*offset > 0)
        norv_trell_xfer_ask_from(info, *offset);
    return true;
}

bool norv_trell_xfer_reopen_http(norv_trell_xfer* x, xfer_info* info, int64_t* offset) {
    // Without a validator the server cannot tell whether the rest still
    // belongs to the data so far: all of it again. So too for a body asked
    // for compressed: a range counts bytes of the coded body, which another
    // answer may code otherwise, and a decoder cannot start in its middle.
    // A request with a body is made again whole: its answer is a new one.
    if (*offset > 0 && info->validator && !x->compressed && !info->has_body) {
        norv_trell_xfer_ask_from(info, *offset);
    } else {
        *offset = 0;
        norv_trell_xfer_restart_destination(x);
        set_field(info->request.get(), CFSTR("Range"), nullptr);
        set_field(info->request.get(), CFSTR("If-Range"), nullptr);
    }
    return norv_trell_xfer_make_http_stream(info);
}

// The stream of the next attempt, from what has been stored: the rest of
// the resource when it can be asked for, otherwise all of it again.
static bool open_next_attempt(norv_trell_xfer* x, xfer_info* info) {
    int64_t offset = norv_trell_xfer_stored_bytes(x);
    info->data_this_attempt = 0;
    if (!info->source->reopen(x, info, &offset))
        return false;
    info->resume_from = offset;
    return norv_trell_xfer_finish_download(x, info);
}

// The next attempt could not be made: the error of the last one ends the
// download.
static void give_up(norv_trell_xfer* x, xfer_info* info) {
    norv_trell_xfer_keep_error(x, info->retry_error);
    norv_trell_xfer_end(x, info, kStatusFailure);
}

// The pause has passed (or an abort cut it short).
static void resume_now(CFRunLoopTimerRef timer, void* context) {
    (void)timer;
    xfer_info* info = (xfer_info*)context;
    norv_trell_xfer* x = info->owner;
    info->retry_timer.reset();
    if (x->aborted) {
        norv_trell_xfer_end(x, info, kStatusFailure);
        return;
    }
    if (!open_next_attempt(x, info))
        give_up(x, info);
}

// Whether the broken stream had begun to answer for the resource: an HTTP
// response of 200 or 206, or an FTP file's size. Data that it held when it
// broke never reaches the object, so this counts as data having arrived.
bool norv_trell_xfer_ftp_answered(CFReadStreamRef stream) {
    cf_ref<CFTypeRef> size(CFReadStreamCopyProperty(stream, kCFStreamPropertyFTPResourceSize));
    return (bool)size;
}

bool norv_trell_xfer_http_answered(CFReadStreamRef stream) {
    cf_ref<CFHTTPMessageRef> response(
        (CFHTTPMessageRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPResponseHeader));
    if (!response)
        return false;
    long status = CFHTTPMessageGetResponseStatusCode(response.get());
    return status == 200 || status == 206;
}

// Arms the next attempt after a stream that broke with error.
static bool resume_after(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream, CFStreamError error) {
    const xfer_source* source = info->source;
    // A request whose body broke off on the way starts over, answered or not.
    if (source->reopen == nullptr || info->retries_used >= x->retries || !is_retryable(error) ||
        !(info->data_arrived || info->has_body || source->answered(stream)))
        return false;

    double pause = 0;
    int64_t reached = norv_trell_xfer_stored_bytes(x);
    if (reached > info->furthest) {
        info->furthest = reached;
        info->empty_attempts = 0;
    } else {
        pause = kFirstPause;
        for (long i = 0; i < info->empty_attempts && pause < kMaxPauseSeconds; i++)
            pause *= 2;
        if (pause > kMaxPauseSeconds)
            pause = kMaxPauseSeconds;
        info->empty_attempts++;
    }
    CFRunLoopTimerContext context = {0, info, nullptr, nullptr, nullptr};
    info->retry_timer.reset(
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + pause, 0, 0, 0, resume_now, &context));
    if (!info->retry_timer)
        return false;
    info->retries_used++;
    info->retry_error = error.error;
    info->close_read_stream();
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), info->retry_timer.get(), kCFRunLoopCommonModes);
    if (info->has_body)
        norv_trell_xfer_post(x, "trell.xfer: %s broken off (error %d); starting over, retry %ld of %ld in %.1f s",
                             x->direction == kDirectionUpload ? "upload" : "request with a body", (int)error.error,
                             info->retries_used, x->retries, pause);
    else
        norv_trell_xfer_post(x, "trell.xfer: download broken off at byte %" PRId64 " (error %d); retry %ld of %ld in %.1f s",
                             norv_trell_xfer_stored_bytes(x), (int)error.error, info->retries_used, x->retries, pause);
    return true;
}

bool norv_trell_xfer_resume_later(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    return resume_after(x, info, stream, CFReadStreamGetError(stream));
}

bool norv_trell_xfer_resume_short(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    CFStreamError lost = {kCFStreamErrorDomainNetwork, kCFStreamErrorConnectionLost};
    return resume_after(x, info, stream, lost);
}

void norv_trell_xfer_resume_at_once(xfer_info* info) {
    if (info != nullptr && info->retry_timer)
        CFRunLoopTimerSetNextFireDate(info->retry_timer.get(), CFAbsoluteTimeGetCurrent());
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": 0 then).
static bool parse_content_range(CFStringRef text, int64_t* first, int64_t* total) {
    long long a = 0, b = 0, t = 0;
    const char* s = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
    if (sscanf(s, "bytes %lld-%lld/%lld", &a, &b, &t) == 3) {
        *first = a;
        *total = t;
        return true;
    }
    if (sscanf(s, "bytes %lld-%lld/*", &a, &b) == 2) {
        *first = a;
        *total = 0;
        return true;
    }
    return false;
}

// A validator If-Range can carry: a strong ETag, else the Last-Modified date.
static CFStringRef copy_validator(CFHTTPMessageRef response) {
    CFStringRef etag = CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("ETag"));
    if (etag != nullptr) {
        if (strncasecmp(CFStringGetCStringPtr(etag, kCFStringEncodingUTF8), "W/", 2) != 0)
            return etag;
        CFRelease(etag);
    }
    return CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("Last-Modified"));
}

// Whether a 206 belongs to another version than the data so far: its ETag
// differs from the one the first answer gave, or its total from that
// answer's size.
static bool contradicts_first_answer(xfer_info* info, CFHTTPMessageRef response, int64_t total) {
    if (total > 0 && info->resource_size > 0 && total != info->resource_size)
        return true;
    cf_ref<CFStringRef> etag(CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("ETag")));
    return etag && info->validator && CFStringGetCStringPtr(info->validator.get(), kCFStringEncodingUTF8)[0] == '"' &&
           CFStringCompare(etag.get(), info->validator.get(), 0) != kCFCompareEqualTo;
}

// The stream of the current attempt is dropped and the download starts
// over from byte 0 on a new one. False when that stream cannot be made.
static bool start_over(norv_trell_xfer* x, xfer_info* info) {
    info->close_read_stream();
    norv_trell_xfer_restart_destination(x);
    info->resource_size = 0;
    info->furthest = 0;
    info->set_expected_size(0);
    info->validator.reset();
    return open_next_attempt(x, info);
}

resume_verdict norv_trell_xfer_resume_response(norv_trell_xfer* x, xfer_info* info, CFHTTPMessageRef response,
                                               long status) {
    if (info->resume_from > 0) {
        if (status == 416) {
            norv_trell_xfer_post(x, "trell.xfer: the server has no bytes from byte %" PRId64 " on; starting over "
                                    "from byte 0",
                                 info->resume_from);
            if (start_over(x, info))
                return kResumeRestarted;
            norv_trell_xfer_keep_error(x, 416);
            return kResumeFail;
        }
        if (status == 206) {
            cf_ref<CFStringRef> range(CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("Content-Range")));
            int64_t first = -1, total = 0;
            if (!range || !parse_content_range(range.get(), &first, &total) || first != info->resume_from) {
                norv_trell_xfer_error(x, "trell.xfer: the server answered the resume at byte %" PRId64
                                         " with another range",
                                      info->resume_from);
                return kResumeFail;
            }
            if (contradicts_first_answer(info, response, total)) {
                norv_trell_xfer_post(x, "trell.xfer: the server sent part of another version of the resource; "
                                        "starting over from byte 0");
                if (start_over(x, info))
                    return kResumeRestarted;
                norv_trell_xfer_keep_error(x, info->retry_error);
                return kResumeFail;
            }
            if (total > 0)
                info->set_expected_size(total);
            return kResumeGoOn;
        }
        if (status != 200) {
            norv_trell_xfer_keep_error(x, (int32_t)status);
            return kResumeFail;
        }
        // The whole resource: the range was ignored, or the resource changed.
        norv_trell_xfer_post(x, "trell.xfer: the server sent the whole resource again; starting over from byte 0");
        norv_trell_xfer_restart_destination(x);
        info->resume_from = 0;
        info->set_expected_size(0);
    }
    if (info->validator) {
        info->validator.reset();
    }
    if (status == 200) {
        info->validator.reset(copy_validator(response));
        cf_ref<CFStringRef> length(CFHTTPMessageCopyHeaderFieldValue(response, CFSTR("Content-Length")));
        info->resource_size = length ? CFStringGetInt64Value(length.get()) : 0;
    }
    return kResumeGoOn;
}

bool norv_trell_xfer_check_ftp_resource(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream) {
    info->response_seen = 1;
    cf_ref<CFNumberRef> number((CFNumberRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyFTPResourceSize));
    int64_t size = -1;
    if (number)
        CFNumberGetValue(number.get(), kCFNumberSInt64Type, &size);
    if (info->resume_from == 0 || info->resource_size <= 0) {
        info->resource_size = size;
        return true;
    }
    if ((size < 0 || size == info->resource_size) && !norv_trell_xfer_partial_changed(info))
        return true;
    // Another file now: all of it, from its start.
    if (size < 0 || size == info->resource_size)
        norv_trell_xfer_post(x, "trell.xfer: the file changed (it has another time); starting over from byte 0");
    else
        norv_trell_xfer_post(x, "trell.xfer: the file changed size (%" PRId64 " to %" PRId64 " bytes); starting over "
                                "from byte 0",
                             info->resource_size, size);
    if (!start_over(x, info))
        give_up(x, info);
    return false;
}
