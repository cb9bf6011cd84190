// HTTP authentication for 401 (server) and 407 (proxy) challenges: Basic,
// and Digest with MD5 or SHA-256 (also -sess), qop=auth or the old form
// without qop. The object is made from a challenge response, answers it by
// setting Authorization (or Proxy-Authorization) on the request, and turns
// invalid once the answer was met by another challenge, so that a wrong
// password ends a transfer instead of looping.
//
// A challenge (parsed in http_challenge.cpp) is answered with
//   Authorization: Digest username="Mufasa", realm="http-auth@example.org",
//       uri="/dir/index.html", algorithm=SHA-256, nonce="7ypf/xlj9XXw...",
//       nc=00000001, cnonce="f2/wE4q74E6z...", qop=auth, response="7539...",
//       opaque="FQhe/qaU925k..."
//
// Credentials are used while an answer is built and then wiped; they are
// never stored in the object, logged or put into an error.
#include "http/http_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "objects/core.h"
#include "http/http_message.h"
#include "export_boundary.h"

CF_CONSTANT_STRING(kCFHTTPAuthenticationUsername, "kCFHTTPAuthenticationUsername");
CF_CONSTANT_STRING(kCFHTTPAuthenticationPassword, "kCFHTTPAuthenticationPassword");

namespace cf {
namespace {

// Digest stale=true renewals accepted for one object: a server that keeps
// calling every nonce stale is refusing, not renewing.
constexpr int kMaxStaleRenewals = 3;

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Wipes a text that held a secret before it is freed.
void wipe(std::string* s) { wipe_secret(s); }

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace
}  // namespace cf

// ---------------------------------------------------------------------------
// The authentication object

enum class AuthScheme { Basic, Digest };

struct _CFHTTPAuthentication {
    CFObjectHeader header;
    AuthScheme scheme = AuthScheme::Basic;
    bool proxy = false;  // a 407: answer with Proxy-Authorization
    bool tunnel = false;  // the 407 answered the CONNECT of a tunnel (https through a proxy)
    // Digest state, from the challenge (and renewed by stale=true).
    cf::DigestAlgorithm algorithm = cf::DigestAlgorithm::MD5;
    bool qop_auth = false;  // false: the old form without qop
    std::string realm, nonce, opaque;
    bool has_opaque = false;
    uint32_t nc = 0;  // requests answered with this nonce
    int stale_renewals = 0;
    // The request the credentials were last applied to (retained) and how
    // many responses it had then; a later challenge to it is a rejection.
    CFHTTPMessageRef applied_request = nullptr;
    CFIndex applied_count = 0;
    bool rejected = false;
};

namespace cf {
namespace {

void finalize_auth(CFObjectHeader* h) {
    auto* a = reinterpret_cast<_CFHTTPAuthentication*>(h);
    if (a->applied_request != nullptr) CFRelease(a->applied_request);
    delete a;
}

bool is_auth(CFHTTPAuthenticationRef a) {
    return a != nullptr && a->header.type == kCFTypeIDHTTPAuthentication;
}

bool is_message_of_kind(CFHTTPMessageRef m, bool request) {
    return m != nullptr && m->header.type == kCFTypeIDHTTPMessage && m->is_request == request;
}

// How strong a challenge is, or 0 when it cannot be answered: Digest
// SHA-256 over Digest MD5 over Basic.
int strength(const AuthChallenge& ch, DigestAlgorithm* algorithm) {
    if (http_token_equal(ch.scheme, "Basic")) return 1;
    if (!http_token_equal(ch.scheme, "Digest") || ch.param("nonce") == nullptr) return 0;
    const std::string* alg = ch.param("algorithm");
    if (!cf::http_digest_algorithm(alg != nullptr ? *alg : "MD5", algorithm)) return 0;
    const std::string* qop = ch.param("qop");
    if (qop != nullptr && !http_list_has(*qop, "auth")) return 0;  // auth-int only
    return (*algorithm == DigestAlgorithm::SHA256 || *algorithm == DigestAlgorithm::SHA256Sess) ? 3 : 2;
}

// Takes the Digest parameters of a challenge (strength() accepted it).
void adopt_digest(_CFHTTPAuthentication* a, const AuthChallenge& ch, DigestAlgorithm algorithm) {
    a->scheme = AuthScheme::Digest;
    a->algorithm = algorithm;
    const std::string* realm = ch.param("realm");
    const std::string* opaque = ch.param("opaque");
    a->realm = realm != nullptr ? *realm : "";
    a->nonce = *ch.param("nonce");
    a->has_opaque = opaque != nullptr;
    a->opaque = opaque != nullptr ? *opaque : "";
    a->qop_auth = ch.param("qop") != nullptr;
    a->nc = 0;
}

// The challenge field of a response that asks for credentials, or null.
const std::string* challenge_field(CFHTTPMessageRef response, bool* proxy) {
    CFIndex status = response->status;
    if (status != 401 && status != 407) return nullptr;
    *proxy = status == 407;
    return cf::http_field(response, *proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
}

// The request-target the credentials are computed for: path and query of
// the URL ("/" when it has no path), or for a proxy the absolute URL, as the
// request line shows it. The fragment never goes on the wire.
std::string request_target(CFURLRef url, bool proxy) {
    std::string_view s = CFStringGetBytes(CFURLGetString(url));
    size_t hash = s.find('#');
    if (hash != std::string_view::npos) s = s.substr(0, hash);
    if (proxy) return std::string(s);
    size_t scheme_end = s.find("://");
    size_t start = scheme_end == std::string_view::npos ? 0 : s.find_first_of("/?", scheme_end + 3);
    if (start == std::string_view::npos) return "/";
    std::string target(s.substr(start));
    if (target[0] == '?') target.insert(0, "/");
    return target;
}

// The target of the CONNECT that opens a tunnel to the URL's host, as the
// request line shows it: HOST:PORT, an IPv6 address in brackets, the
// scheme's port when the URL names none.
std::string tunnel_target(CFURLRef url) {
    std::string host;
    if (CFStringRef name = CFURLCopyHostName(url)) {
        host = CFStringCopyStd(name);
        CFRelease(name);
    }
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    SInt32 port = CFURLGetPortNumber(url);
    if (port < 0) {
        std::string scheme;
        if (CFStringRef s = CFURLCopyScheme(url)) {
            scheme = CFStringCopyStd(s);
            CFRelease(s);
        }
        port = strcasecmp(scheme.c_str(), "http") == 0 ? 80 : 443;
    }
    return host + ":" + std::to_string(port);
}

// The text of a credentials entry; "" when missing or not a string.
std::string credential(CFDictionaryRef dict, CFStringRef key) {
    if (dict == nullptr) return "";
    CFTypeRef v = CFDictionaryGetValue(dict, key);
    if (v == nullptr || CFGetTypeID(v) != CFStringGetTypeID()) return "";
    return CFStringCopyStd(static_cast<CFStringRef>(v));
}

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The Authorization value for Basic or Digest; "" when it cannot be made.
std::string build_answer(_CFHTTPAuthentication* a, CFHTTPMessageRef request, std::string user,
                         std::string password) {
    std::string answer;
    if (a->scheme == AuthScheme::Basic) {
        std::string pair = user + ":" + password;
        answer = "Basic " + base64(pair);
        wipe(&pair);
    } else if (!has_control(user)) {
        unsigned char random[16];
        if (RAND_bytes(random, sizeof random) == 1) {
            std::string cnonce = http_hex(random, sizeof random);
            char nc[9];
            snprintf(nc, sizeof nc, "%08x", a->nc + 1);
            std::string uri = a->tunnel ? tunnel_target(request->url) : request_target(request->url, a->proxy);
            cf::DigestInput in;
            in.algorithm = a->algorithm;
            in.user = user;
            in.realm = a->realm;
            in.password = password;
            in.method = a->tunnel ? std::string_view("CONNECT") : std::string_view(request->method);
            in.uri = uri;
            in.nonce = a->nonce;
            in.nc = nc;
            in.cnonce = cnonce;
            in.qop = a->qop_auth ? "auth" : "";
            std::string response = cf::http_digest_response(in);
            if (!response.empty()) {
                a->nc++;
                answer = "Digest username=" + quote(user) + ", realm=" + quote(a->realm) +
                         ", nonce=" + quote(a->nonce) + ", uri=" + quote(uri) +
                         ", algorithm=" + cf::http_digest_algorithm_name(a->algorithm) +
                         ", response=\"" + response + "\"";
                if (a->qop_auth) answer += ", qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\"";
                if (a->has_opaque) answer += ", opaque=" + quote(a->opaque);
            }
        }
    }
    wipe(&user);
    wipe(&password);
    return answer;
}

// Runs from IsValid when the request answered with the credentials got a
// new challenge: true when that challenge is a Digest stale=true that the
// object may follow (it then takes the new nonce).
bool renew_if_stale(_CFHTTPAuthentication* a, CFHTTPMessageRef response) {
    if (a->scheme != AuthScheme::Digest || a->stale_renewals >= kMaxStaleRenewals) return false;
    bool proxy = false;
    const std::string* field = challenge_field(response, &proxy);
    if (field == nullptr || proxy != a->proxy) return false;
    for (const AuthChallenge& ch : cf::http_auth_parse_challenges(*field)) {
        DigestAlgorithm alg;
        const std::string* stale = ch.param("stale");
        if (strength(ch, &alg) >= 2 && stale != nullptr && http_token_equal(*stale, "true")) {
            adopt_digest(a, ch, alg);
            a->stale_renewals++;
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace cf

using namespace cf;

extern "C" {

CFTypeID CFHTTPAuthenticationGetTypeID(void) EXPORT_ANY_THREAD {
    return kCFTypeIDHTTPAuthentication;
} EXPORT_END(CFHTTPAuthenticationGetTypeID, 0)

// Null unless response is a 401 or 407 response with at least one
// challenge of a supported scheme; the strongest one is taken (the first of
// equal strength).
CFHTTPAuthenticationRef CFHTTPAuthenticationCreateFromResponse(CFAllocatorRef,
                                                               CFHTTPMessageRef response) EXPORT_MAIN_THREAD {
    if (!is_message_of_kind(response, false)) return nullptr;
    bool proxy = false;
    const std::string* field = challenge_field(response, &proxy);
    if (field == nullptr) return nullptr;
    const AuthChallenge* best = nullptr;
    DigestAlgorithm best_alg = DigestAlgorithm::MD5;
    int best_strength = 0;
    std::vector<AuthChallenge> challenges = cf::http_auth_parse_challenges(*field);
    for (const AuthChallenge& ch : challenges) {
        DigestAlgorithm alg = DigestAlgorithm::MD5;
        int s = strength(ch, &alg);
        if (s > best_strength) {
            best = &ch;
            best_alg = alg;
            best_strength = s;
        }
    }
    if (best == nullptr) return nullptr;
    auto* a = new _CFHTTPAuthentication;
    CFObjectInit(&a->header, kCFTypeIDHTTPAuthentication, finalize_auth);
    a->proxy = proxy;
    a->tunnel = proxy && response->from_tunnel;
    if (best_strength >= 2) adopt_digest(a, *best, best_alg);
    return a;
} EXPORT_END(CFHTTPAuthenticationCreateFromResponse, nullptr)

// False once a request answered with these credentials received another
// challenge (the server rejected them), except a Digest stale=true renewal
// (at most kMaxStaleRenewals times). error, when given, receives the HTTP
// domain and the status of the rejecting response.
Boolean CFHTTPAuthenticationIsValid(CFHTTPAuthenticationRef auth, CFStreamError* error) EXPORT_MAIN_THREAD {
    if (!is_auth(auth)) return false;
    if (!auth->rejected && auth->applied_request != nullptr) {
        CFHTTPMessageRef request = auth->applied_request;
        CFHTTPMessageRef last = cf_http_request_last_response(request);
        if (cf_http_request_response_count(request) > auth->applied_count && last != nullptr &&
            (last->status == 401 || last->status == 407)) {
            if (renew_if_stale(auth, last)) {
                auth->applied_count = cf_http_request_response_count(request);
            } else {
                auth->rejected = true;
            }
        }
    }
    if (auth->rejected && error != nullptr) {
        error->domain = kCFStreamErrorDomainHTTP;
        error->error = auth->proxy ? 407 : 401;
    }
    return !auth->rejected;
} EXPORT_END(CFHTTPAuthenticationIsValid, false)

// Basic and Digest both need a user name and a password.
Boolean CFHTTPAuthenticationRequiresUserNameAndPassword(CFHTTPAuthenticationRef auth) EXPORT_MAIN_THREAD {
    return is_auth(auth);
} EXPORT_END(CFHTTPAuthenticationRequiresUserNameAndPassword, false)

// Sets Authorization (Proxy-Authorization for a 407) on request from the
// dictionary's user name and password (missing entries are taken as "").
// False, with the request unchanged, when the object is not valid, the
// request is not a request, or the answer cannot be built (a user name or
// password holding CR, LF or NUL, a Digest user name holding other control
// characters, a challenge value holding a line break or a NUL, no random
// bytes for the cnonce).
Boolean CFHTTPMessageApplyCredentialDictionary(CFHTTPMessageRef request, CFHTTPAuthenticationRef auth,
                                               CFDictionaryRef dict, CFStreamError* error) EXPORT_MAIN_THREAD {
    if (error != nullptr) *error = CFStreamError{0, 0};
    if (!is_message_of_kind(request, true) || request->url == nullptr || !is_auth(auth) || auth->rejected) {
        if (error != nullptr) *error = CFStreamError{kCFStreamErrorDomainCustom, -1};
        return false;
    }
    _CFHTTPAuthentication* a = auth;
    std::string user = credential(dict, kCFHTTPAuthenticationUsername);
    std::string password = credential(dict, kCFHTTPAuthenticationPassword);
    // Credentials with a line break or a NUL are not what the user meant to
    // send, whichever scheme would carry them.
    constexpr std::string_view kBreaks("\r\n\0", 3);
    if (user.find_first_of(kBreaks) != std::string::npos || password.find_first_of(kBreaks) != std::string::npos) {
        wipe(&user);
        wipe(&password);
        if (error != nullptr) *error = CFStreamError{kCFStreamErrorDomainCustom, -1};
        return false;
    }
    std::string answer = build_answer(a, request, std::move(user), std::move(password));
    // A challenge value with a line break or a NUL, echoed in a Digest
    // answer, cannot stand in a header line: the request could not carry it.
    if (answer.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) wipe(&answer);
    CFStringRef value = answer.empty() ? nullptr : CFStringCreateWithUTF8Bytes(answer.data(), answer.size());
    wipe(&answer);
    if (value == nullptr) {
        if (error != nullptr) *error = CFStreamError{kCFStreamErrorDomainCustom, -1};
        return false;
    }
    CFHTTPMessageSetHeaderFieldValue(request, a->proxy ? CFSTR("Proxy-Authorization") : CFSTR("Authorization"),
                                     value);
    CFRelease(value);
    if (a->applied_request != request) {
        CFRetain(request);
        if (a->applied_request != nullptr) CFRelease(a->applied_request);
        a->applied_request = request;
    }
    a->applied_count = cf_http_request_response_count(request);
    return true;
} EXPORT_END(CFHTTPMessageApplyCredentialDictionary, false)

}  // extern "C"
