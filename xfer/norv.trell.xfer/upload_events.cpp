// The events of an upload's write stream: one chunk of the local file per
// can-accept-bytes event, the end of the data once the file is used up, and
// the two endings. The upload is done only when the server has confirmed the
// stored file: its End event (after the server's 226) ends the upload; an
// Error then (552 quota, 550 permission) ends it with 0.
#include <string.h>

#include "norv_trell_xfer.h"
#include "notices.h"

// Offers the pending bytes, or the next chunk of the local file, to the
// write stream; bytes it does not take wait at the start of the buffer and
// go first at the next event. When the file is used up, declares the end of
// the data. False when the upload has been ended here.
static bool send_next_chunk(norv_trell_xfer* x, xfer_info* info, CFWriteStreamRef stream) {
    CFIndex n = info->pending;
    if (n == 0) {
        n = CFReadStreamRead(info->read_stream.get(), info->buffer, kXferBufferSize);
        if (n < 0) {
            norv_trell_xfer_keep_stream_error(x, (int32_t)n,
                                              cf_ref<CFErrorRef>(CFReadStreamCopyError(info->read_stream.get())));
            norv_trell_xfer_end(x, info, kStatusFailure);
            return false;
        }
        if (n == 0) {
            // The stream finishes the remote file and reports End once the
            // server has confirmed it. A stream that cannot be told would
            // cancel the file when closed, so that is a failure.
            if (!CFWriteStreamSetProperty(stream, kCFStreamPropertyEndOfData, kCFBooleanTrue)) {
                norv_trell_xfer_notice(x, "the FTP stream could not be told the end of the file for %s",
                                       x->target->s_name);
                norv_trell_xfer_end(x, info, kStatusFailure);
                return false;
            }
            info->end_of_data = 1;
            return true;
        }
    }

    CFIndex w = CFWriteStreamWrite(stream, info->buffer, n);
    if (w < 0) {
        // Nothing counts as written; the stream's error event ends the upload.
        norv_trell_xfer_error(x, "trell.xfer: write error %ld occurred", (long)w);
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
// from the main run loop, once per event.
void WriteStreamClientCallback(CFWriteStreamRef stream, CFStreamEventType type, void* context) {
    xfer_info* info = (xfer_info*)context;
    norv_trell_xfer* x = info->owner;
    if (!norv_trell_xfer_event_begins(x, info, CFWriteStreamGetStatus(stream)))
        return;

    switch (type) {
    case kCFStreamEventCanAcceptBytes:
        // After the end of the data only the confirmation is awaited.
        if (info->end_of_data)
            return;
        if (!send_next_chunk(x, info, stream))
            return;
        break;
    case kCFStreamEventErrorOccurred:
        norv_trell_xfer_keep_stream_error(x, CFWriteStreamGetError(stream).error,
                                          cf_ref<CFErrorRef>(CFWriteStreamCopyError(stream)));
        norv_trell_xfer_end(x, info, kStatusFailure);
        return;
    case kCFStreamEventEndEncountered:
        norv_trell_xfer_end(x, info, kStatusSuccess);
        return;
    default:
        break;
    }

    if (!info->end_of_data)
        norv_trell_xfer_progress(x, info->sent, info->upload_size);
}
