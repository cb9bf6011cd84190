// The end of every transfer: the outcome goes out of the dump outlet as
//   download 1 /path/of/the/file      download 0 matrix      upload 1 ftp://host/dir/
// after the matrix of a successful download into the matrix, when the object
// is already idle, so a patch may start the next transfer in reaction.
#include "notices.h"

// Runs once per transfer, as the last action of the stream event that ended
// it, after the transfer has been torn down, any local file closed, info set
// to null and status set to 1 or 255. With status 0 it only empties the text
// buffer. Posts "trell.xfer: error N" for a stored error number other than 0
// and -128, followed by the notice of its cause when one was kept.
void norv_trell_xfer_done(norv_trell_xfer* x) {
    char matrix_ready = x->matrix_ready;
    if (x->dlbuffer)
        trell_handle_size_set(x->dlbuffer, 0);
    if (x->status == kStatusNone)
        return;

    norv_atom report[2];
    long ok = (x->status == kStatusSuccess && !x->aborted && x->last_error == 0) ? 1 : 0;
    trell_atom_setlong(&report[0], ok);
    if (x->last_error != 0 && x->last_error != kCFStreamErrorCancelled) {
        norv_trell_xfer_error(x, "trell.xfer: error %d", (int)x->last_error);
        norv_trell_xfer_post_cause(x);
    }
    norv_trell_xfer_keep_error(x, 0);
    x->last_error_cause[0] = 0;
    trell_atom_setsym(&report[1], x->target);

    // The matrix holds the text of this transfer only; a later download to
    // disk or upload must not send it again.
    x->matrix_ready = 0;
    if (matrix_ready && x->status == kStatusSuccess)
        norv_trell_mop_bang(x);

    norv_trell_xfer_enter(x, kPhaseIdle);
    norv_trell_obex_dumpout(x, x->direction == kDirectionUpload ? ps_upload : ps_download, 2, report);
}
