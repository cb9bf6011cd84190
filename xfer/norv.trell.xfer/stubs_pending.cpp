// Placeholders for the download and upload engines until they land: weak,
// so the real definitions replace them. They start nothing, post nothing and
// never report success.
#include "norv_trell_xfer.h"

__attribute__((weak)) void norv_trell_xfer_download(norv_trell_xfer*, norv_symbol*, long, norv_atom*) {}
__attribute__((weak)) void norv_trell_xfer_upload(norv_trell_xfer*, norv_symbol*, long, norv_atom*) {}
__attribute__((weak)) void TerminateDownload(xfer_info*) {}
__attribute__((weak)) void TerminateUpload(xfer_info*) {}
