// Fuzz target: the HTTP response header reader and authentication.
//
// Input: raw response header lines as curl hands them over (each up to and
// including its LF; the last may lack one), possibly several header blocks
// one after the other ("HTTP/1.1 401 ...", fields, an empty line, ...).
//
// Every complete block becomes a response. The first one with a usable
// challenge makes an authentication object, whose credentials are applied
// to a request; each later block is taken as the server's answer to that
// request, after which the object is asked whether it is still valid and,
// if so, applied again, as the download's retry does (which gives up when
// credentials cannot be applied).
//
// Checked: status codes have at most three digits and every field can be
// read back; applying valid credentials succeeds and sets exactly the
// Authorization (Proxy-Authorization for a 407) field, one line without a
// line break; a Basic answer is the base64 of "user:password"; a Digest
// answer never holds the password; a non-challenge answer keeps the object
// valid; and challenges after an answer are followed at most three times
// (stale renewals), so that a retry loop always ends.
#include <string.h>

#include <string>
#include <vector>

#include "cf.h"
#include "fuzz_check.h"
#include "http/http_message.h"

namespace {

const char kUser[] = "fuzz-user";
const char kPassword[] = "Pw-fz-93hK2q";

std::string base64(const std::string& in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size())
            v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size())
            v |= (unsigned char)in[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[v & 63] : '=';
    }
    return out;
}

std::string text_of(CFStringRef s) {
    return s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : "";
}

// The complete header blocks of the input, as the HTTP stream reads them.
std::vector<CFHTTPMessageRef> read_blocks(const uint8_t* data, size_t size) {
    std::vector<CFHTTPMessageRef> blocks;
    CFHTTPMessageRef building = nullptr;
    size_t at = 0;
    while (at < size) {
        const void* lf = memchr(data + at, '\n', size - at);
        size_t len = lf ? (size_t)((const uint8_t*)lf - (data + at)) + 1 : size - at;
        cf::HttpHeaderLine kind = cf::http_response_read_line(&building, (const char*)data + at, len);
        if (kind == cf::HttpHeaderLine::Status || kind == cf::HttpHeaderLine::Field || kind == cf::HttpHeaderLine::End)
            FUZZ_CHECK(building != nullptr);
        if (kind == cf::HttpHeaderLine::End) {
            blocks.push_back(building);
            building = nullptr;
        }
        at += len;
    }
    if (building)
        CFRelease(building);
    return blocks;
}

void check_fields(CFHTTPMessageRef response) {
    CFIndex status = CFHTTPMessageGetResponseStatusCode(response);
    FUZZ_CHECK(status >= 0 && status <= 999);
    for (const auto& field : response->fields) {
        CFStringRef name = CFStringCreateWithCString(nullptr, field.first.c_str(), kCFStringEncodingUTF8);
        if (!name)
            continue;  // a name that is not UTF-8 cannot be asked for
        CFStringRef value = CFHTTPMessageCopyHeaderFieldValue(response, name);
        FUZZ_CHECK(value != nullptr);
        CFRelease(value);
        CFRelease(name);
    }
}

// Applies the credentials and checks the answer the request now carries;
// false when they could not be applied (the download then fails).
bool apply(CFHTTPMessageRef request, CFHTTPAuthenticationRef auth, CFDictionaryRef credentials, bool proxy,
           const std::string& challenges) {
    CFStreamError error{};
    Boolean applied = CFHTTPMessageApplyCredentialDictionary(request, auth, credentials, &error);
    CFStringRef other_value = CFHTTPMessageCopyHeaderFieldValue(request, proxy ? CFSTR("Authorization")
                                                                              : CFSTR("Proxy-Authorization"));
    FUZZ_CHECK(other_value == nullptr);
    if (!applied)
        return false;
    CFStringRef value =
        CFHTTPMessageCopyHeaderFieldValue(request, proxy ? CFSTR("Proxy-Authorization") : CFSTR("Authorization"));
    FUZZ_CHECK(value != nullptr);
    std::string answer = text_of(value);
    CFRelease(value);
    FUZZ_CHECK(answer.find_first_of("\r\n") == std::string::npos);
    if (answer.compare(0, 6, "Basic ") == 0) {
        FUZZ_CHECK(answer == "Basic " + base64(std::string(kUser) + ":" + kPassword));
    } else {
        FUZZ_CHECK(answer.compare(0, 7, "Digest ") == 0);
        // (Unless the server itself sent that text back.)
        if (challenges.find(kPassword) == std::string::npos)
            FUZZ_CHECK(answer.find(kPassword) == std::string::npos);
    }
    return true;
}

std::string challenge_text(CFHTTPMessageRef response) {
    std::string all;
    for (const auto& field : response->fields)
        all += field.second + "\n";
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<CFHTTPMessageRef> blocks = read_blocks(data, size);
    for (CFHTTPMessageRef b : blocks)
        check_fields(b);

    CFURLRef url = CFURLCreateWithString(nullptr, CFSTR("http://127.0.0.1:8080/dir/file.bin?q=1#part"), nullptr);
    CFHTTPMessageRef request = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), url, kCFHTTPVersion1_1);
    FUZZ_CHECK(request != nullptr);
    CFMutableDictionaryRef credentials =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef user = CFStringCreateWithCString(nullptr, kUser, kCFStringEncodingUTF8);
    CFStringRef password = CFStringCreateWithCString(nullptr, kPassword, kCFStringEncodingUTF8);
    CFDictionarySetValue(credentials, kCFHTTPAuthenticationUsername, user);
    CFDictionarySetValue(credentials, kCFHTTPAuthenticationPassword, password);

    CFHTTPAuthenticationRef auth = nullptr;
    bool proxy = false;
    std::string challenges;
    int followed = 0;  // challenges answered after the first
    for (CFHTTPMessageRef response : blocks) {
        CFIndex status = CFHTTPMessageGetResponseStatusCode(response);
        bool challenge = status == 401 || status == 407;
        if (!auth) {
            auth = CFHTTPAuthenticationCreateFromResponse(nullptr, response);
            FUZZ_CHECK(auth == nullptr || challenge);
            if (!auth)
                continue;
            FUZZ_CHECK(CFHTTPAuthenticationRequiresUserNameAndPassword(auth));
            FUZZ_CHECK(CFHTTPAuthenticationIsValid(auth, nullptr));
            proxy = status == 407;
            challenges = challenge_text(response);
            if (!apply(request, auth, credentials, proxy, challenges))
                break;
            continue;
        }
        // The server's answer to the request that carries the credentials.
        cf::http_request_note_response(request, response);
        CFStreamError error{};
        bool valid = CFHTTPAuthenticationIsValid(auth, &error);
        if (!challenge)
            FUZZ_CHECK(valid);
        if (!valid) {
            FUZZ_CHECK(error.domain == kCFStreamErrorDomainHTTP && error.error == (proxy ? 407 : 401));
            FUZZ_CHECK(!CFHTTPMessageApplyCredentialDictionary(request, auth, credentials, nullptr));
            break;
        }
        if (challenge) {
            followed++;
            FUZZ_CHECK(followed <= 3);
            challenges += challenge_text(response);
        }
        if (!apply(request, auth, credentials, proxy, challenges))
            break;
    }

    if (auth)
        CFRelease(auth);
    for (CFHTTPMessageRef b : blocks)
        CFRelease(b);
    CFRelease(password);
    CFRelease(user);
    CFRelease(credentials);
    CFRelease(request);
    CFRelease(url);
    return 0;
}
