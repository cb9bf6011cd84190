// Refusing texts that would break out of the line they are sent on.
#include "sendable_text.h"

#include "notices.h"

#include <string.h>
#include <strings.h>

// Whether text holds a raw CR or LF, or (escaped) one of the escapes that
// decode to CR, LF or NUL.
static bool holds_line_break(const char* text, bool escaped) {
    if (strpbrk(text, "\r\n") != nullptr)
        return true;
    if (!escaped)
        return false;
    for (const char* p = strchr(text, '%'); p != nullptr; p = strchr(p + 1, '%')) {
        if (strncasecmp(p, "%0d", 3) == 0 || strncasecmp(p, "%0a", 3) == 0 || strncmp(p, "%00", 3) == 0)
            return true;
    }
    return false;
}

bool norv_trell_xfer_text_sendable(norv_trell_xfer* x, const char* what, const char* text, bool escaped) {
    if (!holds_line_break(text, escaped))
        return true;
    if (escaped)
        norv_trell_xfer_error(x, "trell.xfer: %s holds a line break or NUL (CR, LF, %%0D, %%0A or %%00); it is not sent",
                           what);
    else
        norv_trell_xfer_error(x, "trell.xfer: %s holds a line break (CR or LF); it is not sent", what);
    return false;
}

bool norv_trell_xfer_credentials_sendable(norv_trell_xfer* x) {
    return norv_trell_xfer_text_sendable(x, "username", x->username->s_name, false) &&
           norv_trell_xfer_text_sendable(x, "password", x->password->s_name, false);
}
