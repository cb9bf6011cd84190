// What a patch learns of the HTTP responses: "httpstatus N" for each, and,
// with responseheaders, each response's header fields as "responseheader
// NAME VALUE", the redirects the stream followed first, each after its own
// status. The last response is kept for "getresponseheader NAME".
#include <vector>

#include "norv_trell_xfer.h"
#include "notices.h"

// A field name or value as one symbol: blanks stay inside it.
static norv_symbol* text_symbol(CFStringRef text) {
    return gensym(text != nullptr ? CFStringGetCStringPtr(text, kCFStringEncodingUTF8) : "");
}

static void report_status(norv_trell_xfer* x, CFHTTPMessageRef response) {
    norv_atom a;
    trell_atom_setlong(&a, CFHTTPMessageGetResponseStatusCode(response));
    norv_trell_obex_dumpout(x, gensym("httpstatus"), 1, &a);
}

static void report_field(norv_trell_xfer* x, norv_symbol* name, norv_symbol* value) {
    norv_atom a[2];
    trell_atom_setsym(a, name);
    trell_atom_setsym(a + 1, value);
    norv_trell_obex_dumpout(x, gensym("responseheader"), 2, a);
}

static void report_fields(norv_trell_xfer* x, CFHTTPMessageRef response) {
    cf_ref<CFDictionaryRef> fields(CFHTTPMessageCopyAllHeaderFields(response));
    if (!fields)
        return;
    CFIndex n = CFDictionaryGetCount(fields.get());
    std::vector<const void*> names((size_t)n), values((size_t)n);
    CFDictionaryGetKeysAndValues(fields.get(), names.data(), values.data());
    for (CFIndex i = 0; i < n; i++)
        report_field(x, text_symbol((CFStringRef)names[(size_t)i]), text_symbol((CFStringRef)values[(size_t)i]));
}

void norv_trell_xfer_report_response(norv_trell_xfer* x, CFReadStreamRef stream, CFHTTPMessageRef response) {
    if (x->responseheaders) {
        cf_ref<CFArrayRef> hops((CFArrayRef)CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPRedirectResponses));
        for (CFIndex i = 0; hops && i < CFArrayGetCount(hops.get()); i++) {
            CFHTTPMessageRef hop = (CFHTTPMessageRef)CFArrayGetValueAtIndex(hops.get(), i);
            report_status(x, hop);
            report_fields(x, hop);
        }
    }
    report_status(x, response);
    if (x->responseheaders)
        report_fields(x, response);
    norv_trell_xfer_forget_response(x);
    x->last_response = (CFHTTPMessageRef)CFRetain(response);
}

void norv_trell_xfer_forget_response(norv_trell_xfer* x) {
    if (x->last_response != nullptr)
        CFRelease(x->last_response);
    x->last_response = nullptr;
}

// "getresponseheader NAME": "responseheader NAME VALUE", NAME as asked
// (any case), VALUE the empty symbol when the last response has no such
// field or there is none.
void norv_trell_xfer_getresponseheader(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    if (argc < 1 || argv == nullptr || argv[0].a_type != NORV_ATOM_SYM) {
        norv_trell_xfer_error(x, "trell.xfer: getresponseheader needs a field name");
        return;
    }
    norv_trell_xfer_notice_extra_words(x, "getresponseheader", "one field name", 1, argc, argv);
    norv_symbol* name = trell_atom_getsym(argv);
    norv_symbol* value = ps_null;
    if (x->last_response != nullptr) {
        cf_ref<CFStringRef> key(CFStringCreateWithCString(kCFAllocatorDefault, name->s_name, kCFStringEncodingUTF8));
        cf_ref<CFStringRef> found(key ? CFHTTPMessageCopyHeaderFieldValue(x->last_response, key.get()) : nullptr);
        if (found)
            value = text_symbol(found.get());
    }
    report_field(x, name, value);
}
