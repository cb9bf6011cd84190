// HTTP messages: request fields set, replaced and looked up without regard
// to case, in their order; values that would inject header lines refused;
// responses built the way the HTTP stream builds them.
#include <string>

#include <gtest/gtest.h>

#include "cf.h"
#include "http/http_message.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

std::string field(CFHTTPMessageRef m, const char* name) {
    CFStringRef n = str(name);
    CFStringRef v = CFHTTPMessageCopyHeaderFieldValue(m, n);
    CFRelease(n);
    if (v == nullptr) {
        return "<none>";
    }
    std::string out = CFStringGetCStringPtr(v, kCFStringEncodingUTF8);
    CFRelease(v);
    return out;
}

// A null value is passed on as a null CFString, which is how a test asks for removal. It needs the
// guard below because CFRelease must not be given null.
void set(CFHTTPMessageRef m, const char* name, const char* value) {
    CFStringRef n = str(name);
    CFStringRef v = value != nullptr ? str(value) : nullptr;
    CFHTTPMessageSetHeaderFieldValue(m, n, v);
    CFRelease(n);
    if (v != nullptr) {
        CFRelease(v);
    }
}

TEST(HttpMessage, RequestFieldsAreReplacedAndFoundWithoutRegardToCase) {
    CFURLRef u = make_url("http://127.0.0.1/a%20b?q=1");
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(CFGetTypeID(req), CFHTTPMessageGetTypeID());
    set(req, "Authorization", "Basic one");
    set(req, "X-First", "1");
    set(req, "AUTHORIZATION", "Basic two");  // replaces, keeps its place
    set(req, "X-Gone", "soon");
    set(req, "x-gone", nullptr);             // a null value removes
    set(req, "X-Bad", "a\r\nInjected: yes");  // refused
    set(req, "Bad:Name", "x");               // refused
    // Names are looked up in a different case from the one they were set in. The "Injected" row
    // checks that the refused CRLF value did not turn into a field of its own.
    struct Case {
        const char* name;
        std::string value;
    } cases[] = {
        {"authorization", "Basic two"}, {"X-FIRST", "1"}, {"X-Gone", "<none>"},
        {"X-Bad", "<none>"},            {"Injected", "<none>"}, {"Bad:Name", "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(field(req, c.name), c.value) << c.name;
    }
    // Seven calls leave two fields. The assert stops the test here on a wrong size, before the
    // indexing below could run past the end. Entry 0 still has its first spelling, though
    // "AUTHORIZATION" replaced its value.
    ASSERT_EQ(req->fields.size(), 2u);
    EXPECT_EQ(req->fields[0].first, "Authorization");
    EXPECT_EQ(req->fields[1].first, "X-First");
    EXPECT_STREQ(cf_http_message_method(req), "GET");
    // The copy is a reference of its own, released apart from u.
    CFURLRef back = CFHTTPMessageCopyRequestURL(req);
    EXPECT_TRUE(CFEqual(back, u));
    CFRelease(back);
    EXPECT_EQ(CFHTTPMessageGetResponseStatusCode(req), 0) << "a request has no status";
    EXPECT_EQ(cf_http_request_last_response(req), nullptr);
    EXPECT_EQ(cf_http_request_response_count(req), 0);
    CFRelease(req);
    CFRelease(u);
}

TEST(HttpMessage, ResponsesJoinRepeatedFieldsAndTakeLatin1Bytes) {
    CFHTTPMessageRef resp = cf::http_response_create(401);
    cf::http_response_add_field(resp, "WWW-Authenticate", "Basic realm=\"a\"");
    cf::http_response_add_field(resp, "www-authenticate", "Digest realm=\"b\"");
    // Byte E9 is é in Latin-1; field() reads it back as UTF-8, hence the two bytes C3 A9 expected
    // below.
    cf::http_response_add_field(resp, "X-Latin1", "caf\xe9");
    EXPECT_EQ(CFHTTPMessageGetResponseStatusCode(resp), 401);
    // Values join with ", " in the order they were added, even though the two names differ in
    // case.
    EXPECT_EQ(field(resp, "Www-Authenticate"), "Basic realm=\"a\", Digest realm=\"b\"");
    EXPECT_EQ(field(resp, "x-latin1"), "caf\xc3\xa9");

    CFURLRef u = make_url("http://127.0.0.1/");
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
    // Noting the same response twice must give a count of 2: notes are counted, not distinct
    // responses.
    cf::http_request_note_response(req, resp);
    cf::http_request_note_response(req, resp);
    EXPECT_EQ(cf_http_request_last_response(req), resp);
    EXPECT_EQ(cf_http_request_response_count(req), 2);
    CFRelease(resp);  // the request still holds it
    // Reads through the request after the test gave up its own reference, so this relies on the
    // one req holds. The returned pointer is borrowed and is not released here.
    EXPECT_EQ(CFHTTPMessageGetResponseStatusCode(cf_http_request_last_response(req)), 401);
    CFRelease(req);
    CFRelease(u);
}

TEST(HttpMessage, StreamsAreMadeOnlyForHttpRequests) {
    for (const char* url : {"ftp://127.0.0.1/x", "file:///tmp/x"}) {
        CFURLRef u = make_url(url);
        CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
        // Null is the expected result, so there is no stream to release.
        EXPECT_EQ(CFReadStreamCreateForHTTPRequest(nullptr, req), nullptr) << url;
        CFRelease(req);
        CFRelease(u);
    }
    // Requests and responses share the CFHTTPMessageRef type, so the compiler cannot reject this
    // call; the refusal has to come at run time.
    CFHTTPMessageRef resp = cf::http_response_create(200);
    EXPECT_EQ(CFReadStreamCreateForHTTPRequest(nullptr, resp), nullptr) << "a response is no request";
    CFRelease(resp);
}

}  // namespace
