// What the object refuses to hand to a server: texts that would end the
// FTP command or HTTP header line they travel on, so that the rest would
// reach the server as a command or header of its own (USER a, then
// DELE victim). Each check posts which text it refused.
#pragma once

#include "norv_trell_xfer.h"

// True when neither username nor password holds CR or LF; otherwise posts
// which of them does and returns false. Runs before credentials go to an
// FTP server or into an HTTP answer to a challenge.
bool norv_trell_xfer_credentials_sendable(norv_trell_xfer* x);

// True when the text holds no CR or LF and, when escaped is true (a URL,
// which an FTP stream decodes into its commands), no escaped %0D, %0A or
// %00; otherwise posts that what holds one and returns false.
bool norv_trell_xfer_text_sendable(norv_trell_xfer* x, const char* what, const char* text, bool escaped);
