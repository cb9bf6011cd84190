// The download message: turns a URL into a read stream of the right kind
// (download_source.cpp), opens it on the main run loop and prepares the
// destination, the output matrix or a local file (download_destination.cpp).
// The data then arrives through the stream events (download_events.cpp).
#include <string.h>

#include "download_internal.h"
#include "notices.h"
#include "url_login.h"

// Starts the download of url_dl (given: the message's URL argument, or
// null) into destination. name receives the local
// file's name, then its full path: the symbol of the failure report. False
// when it cannot start: *info is what was made, for the caller to tear down
// after its report.
static bool start_download(norv_trell_xfer* x, norv_symbol* destination, const norv_atom* given, char* name,
                           xfer_info** info) {
    // Texts that cannot fit their buffers are refused before anything is made.
    if (strlen(x->url_dl->s_name) >= kXferTextMax ||
        (destination != ps_matrix && strlen(destination->s_name) >= kXferTextMax)) {
        norv_trell_xfer_error(x, "trell.xfer: url or filename too long");
        return false;
    }
    if (x->url_dl->s_name[0] == 0) {
        norv_trell_xfer_notice_no_url(x, "download", "url_dl", given);
        return false;
    }
    *info = norv_trell_xfer_transfer_new(x);
    if (*info == nullptr) {
        norv_trell_xfer_notice(x, "out of memory");
        return false;
    }

    cf_ref<CFURLRef> url = norv_trell_xfer_make_url(x, x->url_dl->s_name, true);
    if (url && destination != ps_matrix)
        norv_trell_xfer_prepare_conditional(x, *info, url.get(), destination);
    if (!url || !norv_trell_xfer_make_source(x, *info, url.get()))
        return false;
    norv_trell_xfer_prepare_partial(x, *info, url.get(), destination);
    if (!norv_trell_xfer_finish_download(x, *info))
        return false;
    norv_trell_xfer_take_partial(x, *info);
    norv_symbol* target = norv_trell_xfer_open_destination(x, url.get(), destination, name, *info);
    if (target == nullptr)
        return false;
    norv_trell_xfer_run(x, *info, target);
    return true;
}

// The download handler. Runs on the main thread from the message queue.
// Either the object is transferring when it returns, or it is idle and
// "download" 0 has been sent (after the console error, where there is one).
void norv_trell_xfer_download(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    if (!norv_trell_xfer_begin(x, kDirectionDownload, s, argc, argv))
        return;

    norv_symbol* destination = _trell_sym_nothing;
    if (argc != 0 && argv != nullptr) {
        x->url_dl = trell_atom_getsym(argv);
        if (argc > 1 && argv[1].a_type != NORV_ATOM_SYM)
            norv_trell_xfer_notice_extra_words(x, "download", "a URL and a file name or matrix, not a number, after it",
                                               1, 2, argv);
        else
            trell_atom_arg_getsym(&destination, 1, argc, argv);
        norv_trell_xfer_notice_extra_words(x, "download", "a URL and one destination", 2, argc, argv);
    }

    char name[kXferTextMax];
    memset(name, 0, sizeof name);
    xfer_info* info = nullptr;
    if (start_download(x, destination, argc != 0 ? argv : nullptr, name, &info))
        return;

    norv_trell_xfer_report_no_start(x, gensym(name), info);
}

// Installs the event callback on info's read stream, schedules it on the
// main run loop and opens it. Runs at the start of a download and again for
// every new stream of the same download (a retry with credentials, a resumed
// attempt). False when any step fails (only a failed open posts); the caller
// reports and tears down.
Boolean norv_trell_xfer_finish_download(norv_trell_xfer* x, xfer_info* info) {
    if (info == nullptr || !info->read_stream)
        return false;
    info->response_seen = 0;
    info->partial_noted = 0;

    CFStreamClientContext context = {0, info, nullptr, nullptr, nullptr};
    // CanAcceptBytes tells how far a request's body has gone: the progress
    // of an upload; a download counts the answer's bytes instead.
    CFOptionFlags events = kXferStreamEvents;
    if (x->direction == kDirectionDownload)
        events &= ~(CFOptionFlags)kCFStreamEventCanAcceptBytes;
    if (!CFReadStreamSetClient(info->read_stream.get(), events, ReadStreamClientCallback, &context)) {
        norv_trell_xfer_notice(x, "out of memory");
        return false;
    }
    norv_trell_xfer_apply_data_settings(x, info, info->read_stream.get());
    CFReadStreamScheduleWithRunLoop(info->read_stream.get(), CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    if (CFReadStreamOpen(info->read_stream.get()))
        return true;
    // A pipe or device would block the host; the file stream refuses it.
    // (A request's body file is named by the stream's own description.)
    if (CFReadStreamGetError(info->read_stream.get()).error == kCFStreamErrorNotRegularFile && !info->body_file) {
        // The local path, as the file system names it, not the URL.
        cf_ref<CFURLRef> url(norv_trell_xfer_make_url(x, x->url_dl->s_name, true));
        FSRef file;
        norv_trell_xfer_error(x, "trell.xfer: could not open read stream: %s is not a regular file (a pipe, socket or device)",
                              url && CFURLGetFSRef(url.get(), &file) ? file.path : x->url_dl->s_name);
    } else
        norv_trell_xfer_error(x, "trell.xfer: could not open read stream");
    norv_trell_xfer_notice_stream_cause(x, cf_ref<CFErrorRef>(CFReadStreamCopyError(info->read_stream.get())));
    return false;
}
