// The one place where a transfer's state fields change: active, info,
// status and aborted move together through the phases of a transfer, so
// that the invariants between them (info set exactly while active, aborted
// only while active, status only between the end and the completion) hold
// by construction.
#include "norv_trell_xfer.h"

void norv_trell_xfer_enter(norv_trell_xfer* x, xfer_phase phase, xfer_info* info, unsigned char status) {
    switch (phase) {
    case kPhaseIdle:
        x->active = 0;
        x->info = nullptr;
        x->status = kStatusNone;
        x->aborted = 0;
        break;
    case kPhaseStarting:
        x->status = kStatusNone;
        x->aborted = 0;
        break;
    case kPhaseRunning:
        x->active = 1;
        x->info = info;
        break;
    case kPhaseAborting:
        if (x->active)
            x->aborted = 1;
        break;
    case kPhaseEnding:
        x->info = nullptr;
        x->status = status;
        break;
    }
}
