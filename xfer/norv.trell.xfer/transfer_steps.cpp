// The steps every transfer shares: the first step of each stream event,
// the progress report, the ending and the report of a start that failed.
// Download, listing and upload run through the same phases and differ only
// in what their events do with the data in between.
#include "download_internal.h"

// The one writer of the byte counts (the attributes transferred and
// expected).
static void count_bytes(norv_trell_xfer* x, int64_t done, int64_t expected) {
    x->bytes_done = (long)done;
    x->bytes_expected = (long)expected;
}

bool norv_trell_xfer_begin(norv_trell_xfer* x, int32_t direction, norv_symbol* s, long argc, norv_atom* argv) {
    if (x->active) {
        norv_trell_xfer_post_busy(x, s, argc, argv);
        return false;
    }
    norv_trell_xfer_enter(x, kPhaseStarting);
    x->direction = direction;
    norv_trell_xfer_forget_netrc(x);
    // getresponseheader answers for this transfer's responses from now on.
    norv_trell_xfer_forget_response(x);
    count_bytes(x, 0, 0);
    return true;
}

void norv_trell_xfer_run(norv_trell_xfer* x, xfer_info* info, norv_symbol* target) {
    count_bytes(x, 0, x->direction == kDirectionUpload ? info->upload_size : info->expected_size());
    x->target = target;
    norv_trell_xfer_enter(x, kPhaseRunning, info);
}

bool norv_trell_xfer_event_begins(norv_trell_xfer* x, xfer_info* info, CFStreamStatus status) {
    if (x->aborted) {
        norv_trell_xfer_end(x, info, kStatusFailure);
        return false;
    }
    if (x->report) {
        norv_atom a;
        trell_atom_setlong(&a, (long)status);
        norv_trell_obex_dumpout(x, gensym(x->direction == kDirectionUpload ? "ul_status" : "dl_status"), 1, &a);
    }
    return true;
}

void norv_trell_xfer_progress(norv_trell_xfer* x, int64_t done, int64_t expected) {
    count_bytes(x, done, expected);
    if (!x->percent || expected == 0)
        return;
    float fraction = (float)done / (float)expected;
    if (fraction > 1.0f)
        fraction = 1.0f;
    norv_atom a;
    trell_atom_setfloat(&a, fraction);
    norv_trell_obex_dumpout(x, ps_percent, 1, &a);
}

void norv_trell_xfer_end(norv_trell_xfer* x, xfer_info* info, unsigned char status) {
    if (x->direction == kDirectionDownload) {
        if (status == kStatusSuccess && !norv_trell_xfer_complete_destination(x))
            status = kStatusFailure;
        if (status != kStatusSuccess)
            norv_trell_xfer_discard_destination(x);
    }
    // After every HTTP request, an upload's too; cookies a failed request
    // was sent are kept as well (a login's 401).
    if (info != nullptr && info->request)
        norv_trell_xfer_save_cookies(x);
    norv_trell_xfer_transfer_free(info);
    norv_trell_xfer_enter(x, kPhaseEnding, nullptr, status);
    norv_trell_xfer_done(x);
}

void norv_trell_xfer_report_no_start(norv_trell_xfer* x, norv_symbol* name, xfer_info* info) {
    norv_atom report[2];
    trell_atom_setlong(&report[0], 0);
    trell_atom_setsym(&report[1], name);
    norv_trell_obex_dumpout(x, x->direction == kDirectionUpload ? ps_upload : ps_download, 2, report);
    norv_trell_xfer_transfer_free(info);
}

void norv_trell_xfer_keep_error(norv_trell_xfer* x, int32_t error) {
    x->last_error = error;
}
