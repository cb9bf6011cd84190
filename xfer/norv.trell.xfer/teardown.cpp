// Taking a transfer down. Runs when a transfer ends, when it cannot start,
// and when its object is destroyed; always on the main thread. Every stream
// loses its client first, so no event reaches a record that is being freed.
#include "norv_trell_xfer.h"

// Unhooks, unschedules, closes and releases one read stream, scheduled or
// not, opened or not. The caller checks for null and clears its reference.
void TerminateReadStream(CFReadStreamRef stream) {
    CFReadStreamSetClient(stream, 0, nullptr, nullptr);
    CFReadStreamUnscheduleFromRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    CFReadStreamClose(stream);
    CFRelease(stream);
}

// Releases every handle a download record holds, then the record. A null
// record is ignored. The caller sets the object's info to null.
void TerminateDownload(xfer_info* info) {
    if (info == nullptr)
        return;
    if (info->read_stream != nullptr) {
        TerminateReadStream(info->read_stream);
        info->read_stream = nullptr;
    }
    if (info->request != nullptr)
        CFRelease(info->request);
    if (info->auth != nullptr)
        CFRelease(info->auth);
    if (info->credentials != nullptr)
        CFRelease(info->credentials);
    if (info->retry_timer != nullptr) {
        CFRunLoopTimerInvalidate(info->retry_timer);
        CFRelease(info->retry_timer);
    }
    if (info->url != nullptr)
        CFRelease(info->url);
    if (info->validator != nullptr)
        CFRelease(info->validator);
    sysmem_freeptr(info);
}

// Releases the local file's read stream, then the FTP write stream (which
// cancels an upload the server has not confirmed), then the record. A null
// record is ignored. The caller sets the object's info to null.
void TerminateUpload(xfer_info* info) {
    if (info == nullptr)
        return;
    if (info->read_stream != nullptr) {
        TerminateReadStream(info->read_stream);
        info->read_stream = nullptr;
    }
    if (info->write_stream != nullptr) {
        CFWriteStreamSetClient(info->write_stream, 0, nullptr, nullptr);
        CFWriteStreamUnscheduleFromRunLoop(info->write_stream, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        CFWriteStreamClose(info->write_stream);
        CFRelease(info->write_stream);
        info->write_stream = nullptr;
    }
    sysmem_freeptr(info);
}
