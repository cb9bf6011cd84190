// What a patch sets for its HTTP requests and streams beyond the URL: the
// User-Agent, header fields of its own ("header NAME VALUE...", removed by
// "clearheaders"), and the timeout for connecting and for a stall.
//
// A field name must be an HTTP token and neither it nor its value may hold
// CR, LF or NUL, so that a setting can never add a field or a request of its
// own to what goes out. A name given again replaces the earlier value.
#include <stdio.h>
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "cf_ref.h"
#include "norv_trell_xfer.h"
#include "notices.h"

struct xfer_headers {
    std::vector<std::pair<std::string, std::string>> fields;
};

// The characters of an HTTP token (a field name, a method).
bool norv_trell_xfer_is_token(const std::string& text) {
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string("!#$%&'*+-.^_`|~").find((char)c) == std::string::npos)
            return false;
    }
    return true;
}

static bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string norv_trell_xfer_atom_text(const norv_atom* a) {
    char number[64];
    switch (a->a_type) {
    case NORV_ATOM_LONG:
        snprintf(number, sizeof number, "%ld", trell_atom_getlong(a));
        return number;
    case NORV_ATOM_FLOAT:
        snprintf(number, sizeof number, "%g", (double)trell_atom_getfloat(a));
        return number;
    case NORV_ATOM_SYM:
        return trell_atom_getsym(a)->s_name;
    default:
        return std::string();
    }
}

std::string norv_trell_xfer_words_text(const norv_atom* first, long count) {
    std::string text;
    for (long i = 0; i < count && first != nullptr; i++) {
        if (i > 0)
            text += ' ';
        text += norv_trell_xfer_atom_text(first + i);
    }
    return text;
}

long norv_trell_xfer_useragent_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv) {
    (void)attr;
    if (argc == 0 || argv == nullptr)
        return 0;
    std::string text = norv_trell_xfer_atom_text(argv);
    if (has_line_break(text)) {
        norv_trell_xfer_error(x, "trell.xfer: useragent refused: CR, LF and NUL are not allowed in it");
        return 0;
    }
    norv_symbol* value = gensym(text.c_str());
    if (value == nullptr) {
        norv_trell_xfer_error(x, "trell.xfer: out of memory");
        return 0;
    }
    x->useragent = value;
    return 0;
}

CFStringRef norv_trell_xfer_http_version(const norv_trell_xfer* x) {
    return x->httpversion > 1.5f ? kCFHTTPVersion2_0 : kCFHTTPVersion1_1;
}

// "header NAME VALUE...": the value is the words after the name, joined by
// one blank.
void norv_trell_xfer_header(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    if (argc < 2 || argv == nullptr) {
        norv_trell_xfer_error(x, "trell.xfer: header needs a field name and a value");
        return;
    }
    std::string name = norv_trell_xfer_atom_text(argv);
    if (!norv_trell_xfer_is_token(name)) {
        norv_trell_xfer_error(x, "trell.xfer: header refused: a field name holds only letters, digits and "
                              "!#$%%&'*+-.^_`|~");
        return;
    }
    std::string value = norv_trell_xfer_words_text(argv + 1, argc - 1);
    if (has_line_break(value)) {
        norv_trell_xfer_error(x, "trell.xfer: header %s refused: CR, LF and NUL are not allowed in a value",
                           name.c_str());
        return;
    }
    if (x->headers == nullptr)
        x->headers = new xfer_headers;
    for (auto& field : x->headers->fields) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            field.second = value;
            return;
        }
    }
    x->headers->fields.emplace_back(name, value);
}

void norv_trell_xfer_clearheaders(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    (void)argc;
    (void)argv;
    norv_trell_xfer_free_headers(x);
}

void norv_trell_xfer_free_headers(norv_trell_xfer* x) {
    delete x->headers;
    x->headers = nullptr;
}

// Sets one field; a text that cannot be a string is left out.
static void set_field(CFHTTPMessageRef request, const char* name, const char* value) {
    cf_ref<CFStringRef> n(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8));
    cf_ref<CFStringRef> v(CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8));
    if (n && v)
        CFHTTPMessageSetHeaderFieldValue(request, n.get(), v.get());
}

void norv_trell_xfer_apply_request_settings(norv_trell_xfer* x, CFHTTPMessageRef request) {
    if (x->useragent != nullptr && x->useragent->s_name[0] != 0)
        set_field(request, "User-Agent", x->useragent->s_name);
    if (x->headers == nullptr)
        return;
    for (const auto& field : x->headers->fields)
        set_field(request, field.first.c_str(), field.second.c_str());
}

void norv_trell_xfer_apply_timeout(norv_trell_xfer* x, CFTypeRef stream) {
    if (!(x->timeout > 0))
        return;
    // Below a millisecond the stream layer would see 0, which is no
    // timeout at all: a positive timeout is at least 1 ms.
    double seconds = x->timeout < 0.001 ? 0.001 : x->timeout;
    cf_ref<CFNumberRef> value(CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &seconds));
    if (CFGetTypeID(stream) == CFReadStreamGetTypeID())
        CFReadStreamSetProperty((CFReadStreamRef)stream, kCFStreamPropertyTimeout, value.get());
    else
        CFWriteStreamSetProperty((CFWriteStreamRef)stream, kCFStreamPropertyTimeout, value.get());
}

void norv_trell_xfer_post_busy(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    std::string name = argc > 0 && argv != nullptr ? norv_trell_xfer_atom_text(argv) : std::string(s != nullptr ? s->s_name : "");
    norv_trell_xfer_post(x, "trell.xfer: busy: a transfer is running; %s ignored", name.c_str());
}
