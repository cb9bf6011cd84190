// Console notices naming the cause of a failure (see notices.h).
#include "notices.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "utf8_text.h"

// Formats into text (kXferTextMax bytes), cut on a character boundary.
static void format_cause(char* text, const char* format, va_list args) {
    int n = vsnprintf(text, kXferTextMax, format, args);
    if (n < 0) {
        text[0] = 0;
        return;
    }
    if (n >= kXferTextMax)
        text[utf8_cut_length(text, strlen(text), kXferTextMax - 1)] = 0;
}

// The description of error in text; "" when there is none.
static void stream_cause(char* text, const cf_ref<CFErrorRef>& error) {
    text[0] = 0;
    if (!error)
        return;
    cf_ref<CFStringRef> description(CFErrorCopyDescription(error.get()));
    if (!description)
        return;
    const char* bytes = CFStringGetCStringPtr(description.get(), kCFStringEncodingUTF8);
    size_t len = utf8_cut_length(bytes, strlen(bytes), kXferTextMax - 1);
    memcpy(text, bytes, len);
    text[len] = 0;
}

void norv_trell_xfer_notice(norv_trell_xfer* x, const char* format, ...) {
    char text[kXferTextMax];
    va_list args;
    va_start(args, format);
    format_cause(text, format, args);
    va_end(args);
    trell_object_post(x, "trell.xfer: %s", text);
}

void norv_trell_xfer_keep_cause(norv_trell_xfer* x, const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_cause(x->last_error_cause, format, args);
    va_end(args);
}

void norv_trell_xfer_keep_stream_error(norv_trell_xfer* x, int32_t number, cf_ref<CFErrorRef> error) {
    norv_trell_xfer_keep_error(x, number);
    stream_cause(x->last_error_cause, error);
}

void norv_trell_xfer_notice_stream_cause(norv_trell_xfer* x, cf_ref<CFErrorRef> error) {
    char text[kXferTextMax];
    stream_cause(text, error);
    if (text[0] != 0)
        trell_object_post(x, "trell.xfer: %s", text);
}

void norv_trell_xfer_post_cause(norv_trell_xfer* x) {
    if (x->last_error_cause[0] != 0)
        trell_object_post(x, "trell.xfer: %s", x->last_error_cause);
    x->last_error_cause[0] = 0;
}

void norv_trell_xfer_hide_password(char* url) {
    char* authority = strstr(url, "://");
    if (authority != nullptr)
        authority += 3;
    else if (strncmp(url, "//", 2) == 0)
        authority = url + 2;
    else
        return;
    size_t length = strcspn(authority, "/?#");
    char* at = nullptr;
    for (size_t i = 0; i < length; i++)
        if (authority[i] == '@')
            at = authority + i;
    if (at == nullptr)
        return;
    char* colon = (char*)memchr(authority, ':', (size_t)(at - authority));
    if (colon == nullptr)
        return;
    memmove(colon, at, strlen(at) + 1);
}

// A copy of url (kXferTextMax bytes) fit for the console.
static void shown_url(char* shown, const char* url) {
    snprintf(shown, kXferTextMax, "%s", url);
    norv_trell_xfer_hide_password(shown);
}

void norv_trell_xfer_notice_no_url(norv_trell_xfer* x, const char* what, const char* attribute,
                                   const norv_atom* given) {
    if (given != nullptr && given->a_type == NORV_ATOM_LONG)
        norv_trell_xfer_notice(x, "%s takes a URL, not the number %ld", what, trell_atom_getlong(given));
    else if (given != nullptr && given->a_type == NORV_ATOM_FLOAT)
        norv_trell_xfer_notice(x, "%s takes a URL, not the number %g", what, (double)trell_atom_getfloat(given));
    else
        norv_trell_xfer_notice(x, "no URL to %s: give one, or set @%s", what, attribute);
}

void norv_trell_xfer_notice_bad_url(norv_trell_xfer* x, const char* url, bool is_text) {
    char shown[kXferTextMax];
    if (!is_text) {
        norv_trell_xfer_notice(x, "the URL is not UTF-8 text");
        return;
    }
    shown_url(shown, url);
    norv_trell_xfer_notice(x, "not a valid URL: %s", shown);
}

void norv_trell_xfer_notice_no_scheme(norv_trell_xfer* x, const char* url, const char* schemes) {
    char shown[kXferTextMax];
    shown_url(shown, url);
    norv_trell_xfer_notice(x, "%s is not a URL: it has no scheme (%s)", shown, schemes);
}

void norv_trell_xfer_notice_no_stream(norv_trell_xfer* x, const char* url, bool file_url) {
    char shown[kXferTextMax];
    shown_url(shown, url);
    if (file_url)
        norv_trell_xfer_notice(x, "%s names no local file: its path is empty, or its escapes do not decode to "
                                  "UTF-8 text without NUL", shown);
    else
        norv_trell_xfer_notice(x, "could not make a stream for %s", shown);
}

void norv_trell_xfer_notice_file_error(norv_trell_xfer* x, const char* verb, short folder, const char* name,
                                       int err) {
    char folder_path[kXferTextMax];
    if (path_topathname(folder, "", folder_path) != 0)
        folder_path[0] = 0;
    if (name[0] == 0 || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        norv_trell_xfer_notice(x, "cannot %s %s in %s: a file name cannot hold / or be . or ..", verb, name,
                               folder_path);
    else
        norv_trell_xfer_notice(x, "cannot %s %s%s%s: %s", verb, folder_path,
                               folder_path[0] != 0 && folder_path[strlen(folder_path) - 1] == '/' ? "" : "/", name,
                               strerror(err));
}

// A line of server text as the console may show it: at most kShown
// characters (then "..."); a control byte, a C1 control and a byte that is
// no UTF-8 as an escape (\t, \r, \x1b, \u009b, \xff). out holds
// kXferTextMax bytes.
static void console_line(const UInt8* text, long length, char* out) {
    enum { kShown = 60 };
    size_t o = 0;
    int shown = 0;
    long i = 0;
    auto put = [&](const char* piece, size_t n) {
        if (o + n < (size_t)kXferTextMax - 4) {
            memcpy(out + o, piece, n);
            o += n;
        }
    };
    while (i < length && shown < kShown) {
        UInt8 c = text[i];
        char escape[8];
        size_t seq = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool whole = seq > 0 && i + (long)seq <= length;
        for (size_t k = 1; whole && k < seq; k++)
            whole = (text[i + (long)k] & 0xC0) == 0x80;
        if (c == '\t' || c == '\r' || c == '\n') {
            put(c == '\t' ? "\\t" : c == '\r' ? "\\r" : "\\n", 2);
        } else if (c < 0x20 || c == 0x7f || !whole) {
            snprintf(escape, sizeof escape, "\\x%02x", c);
            put(escape, 4);
            seq = 1;
        } else if (c == 0xC2 && text[i + 1] < 0xA0) {
            snprintf(escape, sizeof escape, "\\u%04x", text[i + 1]);  // U+0080 to U+009F
            put(escape, 6);
        } else {
            put((const char*)text + i, seq);
        }
        i += (long)(seq ? seq : 1);
        shown++;
    }
    if (i < length)
        put("...", 3);
    out[o] = 0;
}

void norv_trell_xfer_notice_skipped_lines(norv_trell_xfer* x, const char* url, long count, const UInt8* first,
                                          long length) {
    char shown[kXferTextMax];
    char line[kXferTextMax];
    shown_url(shown, url);
    console_line(first, length, line);
    if (count == 1)
        norv_trell_xfer_notice(x, "1 line of the listing of %s is in no layout the parser reads and was skipped: \"%s\"",
                               shown, line);
    else
        norv_trell_xfer_notice(x,
                               "%ld lines of the listing of %s are in no layout the parser reads and were skipped; "
                               "the first: \"%s\"",
                               count, shown, line);
}

void norv_trell_xfer_keep_auth_cause(norv_trell_xfer* x, CFHTTPMessageRef request, long status, auth_failure why) {
    char host[kXferTextMax] = "the server";
    if (status == 407) {
        snprintf(host, sizeof host, "the proxy");
    } else if (request != nullptr) {
        CFURLRef url = CFHTTPMessageCopyRequestURL(request);
        CFStringRef name = url != nullptr ? CFURLCopyHostName(url) : nullptr;
        if (name != nullptr && !CFStringGetCString(name, host, sizeof host, kCFStringEncodingUTF8))
            snprintf(host, sizeof host, "the server");
        if (name != nullptr)
            CFRelease(name);
        if (url != nullptr)
            CFRelease(url);
    }
    if (why == kAuthUnknownScheme)
        norv_trell_xfer_keep_cause(x, "%s asks for a kind of authentication this object cannot answer (HTTP %ld)", host,
                                   status);
    else if (why == kAuthRefused && x->username->s_name[0] == 0)
        norv_trell_xfer_keep_cause(x, "%s asks for a user name and password: set @username and @password (HTTP %ld)",
                                   host, status);
    else if (why == kAuthRefused)
        norv_trell_xfer_keep_cause(x, "%s refused the user name and password (HTTP %ld)", host, status);
    else
        norv_trell_xfer_keep_cause(x, "the authentication %s asks for could not be answered (HTTP %ld)", host, status);
}
