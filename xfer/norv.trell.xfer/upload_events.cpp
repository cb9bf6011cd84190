// The events of an upload's write stream: one chunk of the local file per
// can-accept-bytes event, the end of the data once the file is used up, and
// the two endings. The upload is done only when the server has confirmed the
// stored file: its End event (after the server's 226) ends the upload; an
// Error then (552 quota, 550 permission) ends it with 0.
#include <string.h>

#include "norv_trell_xfer.h"
#include "notices.h"

// Tears the upload down and reports its outcome. The callback's last action.
static void upload_end(norv_trell_xfer* x, xfer_info* info, unsigned char status) {
    norv_trell_xfer_transfer_free(info);
    norv_trell_xfer_enter(x, kPhaseEnding, nullptr, status);
    norv_trell_xfer_done(x);
}

// Offers the pending bytes, or the next chunk of the local file, to the
// write stream; bytes it does not take wait at the start of the buffer and
// go first at the next event. When the file is used up, declares the end of
// the data. False when the upload has been ended here.
static bool send_next_chunk(norv_trell_xfer* x, xfer_info* info, CFWriteStreamRef stream) {
    CFIndex n = info->pending;
    if (n == 0) {
        n = CFReadStreamRead(info->read_stream.get(), info->buffer, kXferBufferSize);
        if (n < 0) {
            x->last_error = (int32_t)n;
            norv_trell_xfer_keep_stream_cause(x, CFReadStreamCopyError(info->read_stream.get()));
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
    x->bytes_done = (long)info->sent;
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
