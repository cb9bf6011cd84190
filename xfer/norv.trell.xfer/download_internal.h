// What the parts of the download engine share beyond the record header:
// the data sink and the progress step of the stream events, used again by
// the listing renderer, which hands its text over in pieces.
#pragma once

#include "norv_trell_xfer.h"

// Appends count bytes to the download's destination: the local file, or the
// text buffer of a download into the matrix. Runs inside a bytes-available
// event. False when they could not be stored; the error has been posted and
// the failure ending is due.
bool norv_trell_xfer_store_data(norv_trell_xfer* x, const void* data, long count);

// Sends "percent" with the fraction received so far, when percent is on and
// the size of the download is known.
void norv_trell_xfer_download_progress(norv_trell_xfer* x);
