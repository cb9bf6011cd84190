// Making and taking down a transfer record. A record is taken down when its
// transfer ends, when it cannot start, and when its object is destroyed;
// always on the main thread. Every stream loses its client first, so no
// event reaches a record that is being freed.
#include <new>

#include "norv_trell_xfer.h"
#include "notices.h"

// The record lives in the host's memory, whose limit the host enforces.
xfer_info* norv_trell_xfer_transfer_new(norv_trell_xfer* x) {
    void* block = sysmem_newptrclear((long)sizeof(xfer_info));
    return block != nullptr ? new (block) xfer_info(x) : nullptr;
}

unsigned char* norv_trell_xfer_shared_buffer() {
    static unsigned char shared[kXferBufferSize];
    return shared;
}

bool norv_trell_xfer_own_buffer(norv_trell_xfer* x, xfer_info* info) {
    if (info->own_buffer == nullptr) {
        info->own_buffer = (unsigned char*)sysmem_newptrclear(kXferBufferSize);
        if (info->own_buffer == nullptr) {
            norv_trell_xfer_notice(x, "out of memory");
            return false;
        }
    }
    info->buffer = info->own_buffer;
    return true;
}

void norv_trell_xfer_transfer_free(xfer_info* info) {
    if (info == nullptr)
        return;
    info->~xfer_info();
    sysmem_freeptr(info);
}

void xfer_info::close_read_stream() {
    if (!read_stream)
        return;
    CFReadStreamSetClient(read_stream.get(), 0, nullptr, nullptr);
    CFReadStreamUnscheduleFromRunLoop(read_stream.get(), CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    CFReadStreamClose(read_stream.get());
    read_stream.reset();
}

// The read stream goes first (a download's source, an upload's local file),
// then the FTP write stream, whose close cancels an upload the server has
// not confirmed; the other references go with their holders.
xfer_info::~xfer_info() {
    close_read_stream();
    if (own_buffer != nullptr)
        sysmem_freeptr(own_buffer);
    if (write_stream) {
        CFWriteStreamSetClient(write_stream.get(), 0, nullptr, nullptr);
        CFWriteStreamUnscheduleFromRunLoop(write_stream.get(), CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        CFWriteStreamClose(write_stream.get());
    }
    if (retry_timer)
        CFRunLoopTimerInvalidate(retry_timer.get());
    // A .part the download never got to use: kept, unless it is empty.
    if (partial != nullptr) {
        long pos = 0;
        sysfile_getpos(partial, &pos);
        if (pos == 0)
            sysfile_discard(partial);
        else
            sysfile_close(partial);
    }
}
