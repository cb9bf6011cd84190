// HTTP messages: requests made by the caller (method, URL, version, ordered
// header fields) and responses filled in by the HTTP stream (status and the
// fields of the final response header block).
#include "http/http_message.h"
#include "export_boundary.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <new>

#include "objects/core.h"

namespace {

// Releases the references a message owns: the URL retained by CFHTTPMessageCreateRequest, the
// response kept by http_request_note_response and the body kept by CFHTTPMessageSetBody. A new
// member that holds a reference needs its release here, before the delete that destroys the
// strings and fields.
void finalize_message(CFObjectHeader* h) {
    auto* m = reinterpret_cast<__CFHTTPMessage*>(h);
    if (m->url != nullptr) {
        CFRelease(m->url);
    }
    if (m->last_response != nullptr) {
        CFRelease(m->last_response);
    }
    if (m->body != nullptr) {
        CFRelease(m->body);
    }
    delete m;
}

// Requests and responses both start here, so finalize_message is registered for each of them. Any
// return between this call and handing the message out has to release it.
__CFHTTPMessage* new_message() {
    auto* m = new __CFHTTPMessage;
    CFObjectInit(&m->header, kCFTypeIDHTTPMessage, finalize_message);
    return m;
}

// Reads the type tag through the pointer, so m must be null or point to a live object that begins
// with a CFObjectHeader.
bool is_message(CFHTTPMessageRef m) {
    return m != nullptr && m->header.type == kCFTypeIDHTTPMessage;
}

// Header field values are bytes; what is not UTF-8 is taken as Latin-1.
CFStringRef string_from_bytes(const std::string& bytes) {
    // This create call gives null for bytes that are not valid UTF-8, which is what selects the
    // Latin-1 path below.
    CFStringRef s = CFStringCreateWithCString(nullptr, bytes.c_str(), kCFStringEncodingUTF8);
    if (s != nullptr) {
        return s;
    }
    std::string utf8;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            // Latin-1 codes equal the Unicode code points, so a byte from 0x80 up becomes two
            // UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return CFStringCreateWithCString(nullptr, utf8.c_str(), kCFStringEncodingUTF8);
}

}  // namespace

namespace cf {

CFHTTPMessageRef http_response_create(CFIndex status) {
    __CFHTTPMessage* m = new_message();
    m->status = status;
    return m;
}

// The result points into the message's own field list. Use or copy it before the fields change or
// the message is released.
const std::string* http_field(CFHTTPMessageRef m, const char* name) {
    if (!is_message(m)) {
        return nullptr;
    }
    for (const auto& f : m->fields) {
        if (strcasecmp(f.first.c_str(), name) == 0) {
            return &f.second;
        }
    }
    return nullptr;
}

// Keeps one entry per name by joining repeats, with the spelling that came first. Two
// WWW-Authenticate lines, one Basic and one Digest, become a single comma-separated value, which
// http_auth_parse_challenges takes apart again.
void http_response_add_field(CFHTTPMessageRef response, std::string name, std::string value) {
    for (auto& f : response->fields) {
        if (strcasecmp(f.first.c_str(), name.c_str()) == 0) {
            f.second += ", ";
            f.second += value;
            return;
        }
    }
    response->fields.emplace_back(std::move(name), std::move(value));
}

namespace {

// Works on the half-open range from b to e, which needs no closing NUL. Line ends are stripped
// only at the back; a range of nothing but blanks gives an empty string.
std::string trim(const char* b, const char* e) {
    while (b < e && (*b == ' ' || *b == '\t')) {
        b++;
    }
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) {
        e--;
    }
    return std::string(b, e);
}

// "HTTP/1.1 200 OK": the code follows the first blank.
CFIndex status_code(const char* line, const char* end) {
    // Stays 0 when the line has no blank or no digit after it. At most three digits are read, so
    // "HTTP/1.1 200 OK" goes through 2 and 20 to 200, and the version text is never looked at.
    CFIndex status = 0;
    const char* p = static_cast<const char*>(memchr(line, ' ', end - line));
    if (p != nullptr) {
        while (p < end && *p == ' ') {
            p++;
        }
        for (int i = 0; i < 3 && p < end && *p >= '0' && *p <= '9'; i++, p++) {
            status = status * 10 + (*p - '0');
        }
    }
    return status;
}

}  // namespace

// A missing field counts as valid. Repeated fields arrive joined by http_response_add_field, so
// the value is checked as a list: "5, 5" passes, while "5, 6", "5," and "+5" fail.
bool http_content_length_is_valid(CFHTTPMessageRef response) {
    const std::string* field = http_field(response, "Content-Length");
    if (field == nullptr) {
        return true;
    }
    constexpr uint64_t kMax = 9223372036854775807ULL;  // what curl can count
    uint64_t first = 0;
    bool seen = false;
    size_t start = 0;
    while (true) {
        size_t comma = field->find(',', start);
        size_t end = comma == std::string::npos ? field->size() : comma;
        std::string item = trim(field->data() + start, field->data() + end);
        // At most 19 digits, which cannot overflow 64 bits.
        if (item.empty() || item.size() > 19 || item.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        uint64_t value = 0;
        for (char c : item) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        // Nineteen digits can still reach 9999999999999999999, which fits 64 unsigned bits but
        // lies above kMax, so the length check alone is not enough.
        if (value > kMax || (seen && value != first)) {
            return false;
        }
        first = value;
        seen = true;
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// Takes one header line at a time and keeps its state in *building, which is null until a status
// line has been seen. The reference in *building belongs to the caller, also after End is
// returned. The line is bounded by len and needs no closing NUL.
HttpHeaderLine http_response_read_line(CFHTTPMessageRef* building, const char* line, size_t len) {
    const char* end = line + len;
    if (len >= 5 && strncmp(line, "HTTP/", 5) == 0) {
        // A transfer can deliver several header blocks, such as a 100 before the final 200.
        // Dropping the earlier response keeps its fields out of the next one.
        if (*building != nullptr) {
            CFRelease(*building);
        }
        *building = http_response_create(status_code(line, end));
        (*building)->status_line = trim(line, end);
        return HttpHeaderLine::Status;
    }
    if (*building == nullptr) {
        return HttpHeaderLine::Ignored;
    }
    // Tested before the leading-blank check below, so a line holding only blanks ends the block
    // too.
    if (trim(line, end).empty()) {
        return HttpHeaderLine::End;
    }
    if (line[0] == ' ' || line[0] == '\t') {
        // A folded line continues the previous field.
        if (!(*building)->fields.empty()) {
            (*building)->fields.back().second += " " + trim(line, end);
        }
        return HttpHeaderLine::Field;
    }
    const char* colon = static_cast<const char*>(memchr(line, ':', len));
    if (colon == nullptr) {
        return HttpHeaderLine::Ignored;
    }
    http_response_add_field(*building, trim(line, colon), trim(colon + 1, end));
    return HttpHeaderLine::Field;
}

void http_request_note_response(CFHTTPMessageRef request, CFHTTPMessageRef response) {
    if (!is_message(request)) {
        return;
    }
    // Retained before the old one is released, so noting the same response twice cannot free it in
    // between.
    CFRetain(response);
    if (request->last_response != nullptr) {
        CFRelease(request->last_response);
    }
    request->last_response = response;
    // CFHTTPAuthenticationIsValid compares this count with the one saved when credentials were
    // applied: saved at 1, a further 401 makes it 2 and shows that the answer was challenged
    // again.
    request->response_count++;
}

}  // namespace cf

// The reference is borrowed: it holds until the next response is noted or the request is freed, so
// retain it to keep it longer.
CFHTTPMessageRef cf_http_request_last_response(CFHTTPMessageRef request) {
    return is_message(request) ? request->last_response : nullptr;
}

CFIndex cf_http_request_response_count(CFHTTPMessageRef request) {
    return is_message(request) ? request->response_count : 0;
}

// The pointer belongs to the request's method string and must not outlive the request.
const char* cf_http_message_method(CFHTTPMessageRef request) {
    return is_message(request) ? request->method.c_str() : "";
}

extern "C" {

CFTypeID CFHTTPMessageGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDHTTPMessage;
} EXPORT_END(CFHTTPMessageGetTypeID, 0)

// Null when the method or the URL is missing.
CFHTTPMessageRef CFHTTPMessageCreateRequest(CFAllocatorRef, CFStringRef method, CFURLRef url,
                                            CFStringRef version) EXPORT_ANY_THREAD {
    if (method == nullptr || url == nullptr) {
        return nullptr;
    }
    std::string m = CFStringGetCStringPtr(method, kCFStringEncodingUTF8);
    // Checked before the message is allocated, so this return has nothing to release.
    if (m.empty()) {
        return nullptr;
    }
    __CFHTTPMessage* msg = new_message();
    msg->is_request = true;
    msg->method = std::move(m);
    msg->url = (CFURLRef)CFRetain(url);
    msg->version = version != nullptr ? CFStringGetCStringPtr(version, kCFStringEncodingUTF8) : "HTTP/1.1";
    return msg;
} EXPORT_END(CFHTTPMessageCreateRequest, nullptr)

// Replaces the field of that name (any case) or adds it at the end; a null
// value removes it. Names or values holding a line break are refused: they
// would inject header lines. Without memory the message stays as it was.
void CFHTTPMessageSetHeaderFieldValue(CFHTTPMessageRef m, CFStringRef name, CFStringRef value) EXPORT_ANY_THREAD {
    if (!is_message(m) || name == nullptr) {
        return;
    }
    std::string n = CFStringGetCStringPtr(name, kCFStringEncodingUTF8);
    // A colon would end the name early in the header line, so it is refused here but allowed in
    // values.
    if (n.empty() || n.find_first_of(":\r\n") != std::string::npos) {
        return;
    }
    auto& fields = m->fields;
    auto it = fields.begin();
    while (it != fields.end() && strcasecmp(it->first.c_str(), n.c_str()) != 0) {
        ++it;
    }
    if (value == nullptr) {
        if (it != fields.end()) {
            fields.erase(it);
        }
        return;
    }
    std::string v = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
    // Tested before anything is stored, so a refused value leaves the earlier one in place.
    if (v.find_first_of("\r\n") != std::string::npos) {
        return;
    }
    if (it != fields.end()) {
        // Only the value changes: the field keeps its position and the spelling of its name from
        // when it was first added.
        it->second = std::move(v);
    } else {
        fields.emplace_back(std::move(n), std::move(v));
    }
} EXPORT_END(CFHTTPMessageSetHeaderFieldValue)

CFStringRef CFHTTPMessageCopyHeaderFieldValue(CFHTTPMessageRef m, CFStringRef name) EXPORT_ANY_THREAD {
    if (!is_message(m) || name == nullptr) {
        return nullptr;
    }
    const std::string* v = cf::http_field(m, CFStringGetCStringPtr(name, kCFStringEncodingUTF8));
    return v == nullptr ? nullptr : string_from_bytes(*v);
} EXPORT_END(CFHTTPMessageCopyHeaderFieldValue, nullptr)

CFDictionaryRef CFHTTPMessageCopyAllHeaderFields(CFHTTPMessageRef m) EXPORT_ANY_THREAD {
    if (!is_message(m)) {
        return nullptr;
    }
    // Keys keep the spelling stored in the message and are compared exactly, so a lookup here
    // depends on case, unlike CFHTTPMessageCopyHeaderFieldValue.
    CFMutableDictionaryRef all = CFDictionaryCreateMutable(nullptr, static_cast<CFIndex>(m->fields.size()),
                                                           &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
    if (all == nullptr) {
        return nullptr;
    }
    for (const auto& [name, value] : m->fields) {
        CFStringRef n = string_from_bytes(name);
        CFStringRef v = string_from_bytes(value);
        if (n != nullptr && v != nullptr) {
            // The dictionary retains both strings through its type callbacks, which is why the
            // loop below gives up the local references. A pair with a failed conversion is left
            // out.
            CFDictionarySetValue(all, n, v);
        }
        for (CFStringRef s : {n, v}) {
            if (s != nullptr) {
                CFRelease(s);
            }
        }
    }
    return all;
} EXPORT_END(CFHTTPMessageCopyAllHeaderFields, nullptr)

CFIndex CFHTTPMessageGetResponseStatusCode(CFHTTPMessageRef response) EXPORT_ANY_THREAD {
    // 0 stands for a request or a foreign object, and also for a response whose status line
    // carried no code.
    return is_message(response) && !response->is_request ? response->status : 0;
} EXPORT_END(CFHTTPMessageGetResponseStatusCode, 0)

CFStringRef CFHTTPMessageCopyResponseStatusLine(CFHTTPMessageRef response) EXPORT_ANY_THREAD {
    if (!is_message(response) || response->is_request) {
        return nullptr;
    }
    // Bytes from the server: only valid UTF-8 makes a string.
    return CFStringCreateWithUTF8Bytes(response->status_line.data(), response->status_line.size());
} EXPORT_END(CFHTTPMessageCopyResponseStatusLine, nullptr)

CFURLRef CFHTTPMessageCopyRequestURL(CFHTTPMessageRef request) EXPORT_ANY_THREAD {
    if (!is_message(request) || request->url == nullptr) {
        return nullptr;
    }
    return (CFURLRef)CFRetain(request->url);
} EXPORT_END(CFHTTPMessageCopyRequestURL, nullptr)

CFStringRef CFHTTPMessageCopyRequestMethod(CFHTTPMessageRef request) EXPORT_ANY_THREAD {
    if (!is_message(request) || !request->is_request) {
        return nullptr;
    }
    return CFStringCreateWithCString(nullptr, request->method.c_str(), kCFStringEncodingUTF8);
} EXPORT_END(CFHTTPMessageCopyRequestMethod, nullptr)

void CFHTTPMessageSetBody(CFHTTPMessageRef m, CFDataRef body) EXPORT_ANY_THREAD {
    // A null body is accepted and clears the current one; an object of another type leaves the
    // message unchanged.
    if (!is_message(m) || (body != nullptr && CFGetTypeID(body) != CFDataGetTypeID())) {
        return;
    }
    // Retaining first keeps the data alive when the caller sets the body the message already
    // holds.
    if (body != nullptr) {
        CFRetain(body);
    }
    if (m->body != nullptr) {
        CFRelease(m->body);
    }
    m->body = body;
} EXPORT_END(CFHTTPMessageSetBody)

CFDataRef CFHTTPMessageCopyBody(CFHTTPMessageRef m) EXPORT_ANY_THREAD {
    if (!is_message(m) || m->body == nullptr) {
        return nullptr;
    }
    return (CFDataRef)CFRetain(m->body);
} EXPORT_END(CFHTTPMessageCopyBody, nullptr)

}  // extern "C"
