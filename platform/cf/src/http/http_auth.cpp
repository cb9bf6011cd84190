// HTTP authentication for 401 (server) and 407 (proxy) challenges: Basic,
// and Digest with MD5 or SHA-256 (also -sess), qop=auth or the old form
// without qop. The object is made from a challenge response, answers it by
// setting Authorization (or Proxy-Authorization) on the request, and turns
// invalid once the answer was met by another challenge, so that a wrong
// password ends a transfer instead of looping.
//
// A challenge looks like this (RFC 7235, 7616, 7617):
//   WWW-Authenticate: Digest realm="http-auth@example.org", qop="auth, auth-int",
//       algorithm=SHA-256, nonce="7ypf/xlj9XXw...", opaque="FQhe/qaU925k..."
//   WWW-Authenticate: Basic realm="xfer", charset="UTF-8"
// and is answered with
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

bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token68_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("-._~+/", c) != nullptr;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// A cursor over one field value.
struct Scanner {
    std::string_view s;
    size_t i = 0;

    bool end() const { return i >= s.size(); }
    char peek() const { return end() ? '\0' : s[i]; }
    void skip_ows() {
        while (!end() && is_ows(s[i])) i++;
    }
    void skip_ows_and_commas() {
        while (!end() && (is_ows(s[i]) || s[i] == ',')) i++;
    }
    std::string_view token() {
        size_t start = i;
        while (!end() && is_tchar(s[i])) i++;
        return s.substr(start, i - start);
    }
    // quoted-string with backslash escapes; false (position unchanged) when
    // it is not one or is not closed.
    bool quoted(std::string* out) {
        if (peek() != '"') return false;
        size_t j = i + 1;
        std::string value;
        while (j < s.size() && s[j] != '"') {
            if (s[j] == '\\' && j + 1 < s.size()) j++;
            value += s[j++];
        }
        if (j >= s.size()) return false;
        i = j + 1;
        *out = std::move(value);
        return true;
    }
    // auth-param = token OWS "=" OWS ( token / quoted-string ). On failure
    // the position is unchanged.
    bool auth_param(std::string* name, std::string* value) {
        size_t start = i;
        std::string_view n = token();
        skip_ows();
        if (n.empty() || peek() != '=') {
            i = start;
            return false;
        }
        i++;
        skip_ows();
        if (peek() == '"') {
            if (!quoted(value)) {
                i = start;
                return false;
            }
        } else {
            std::string_view v = token();
            if (v.empty()) {
                i = start;
                return false;
            }
            *value = std::string(v);
        }
        name->assign(n);
        for (char& c : *name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return true;
    }
    // token68 = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=",
    // standing alone up to the end or the next comma.
    bool token68(std::string* out) {
        size_t start = i;
        while (!end() && is_token68_char(s[i])) i++;
        if (i == start) return false;
        while (peek() == '=') i++;
        size_t stop = i;
        skip_ows();
        if (!end() && peek() != ',') {
            i = start;
            return false;
        }
        *out = std::string(s.substr(start, stop - start));
        return true;
    }
    void skip_to_comma() {
        while (!end() && s[i] != ',') {
            if (s[i] == '"') {
                std::string ignored;
                if (!quoted(&ignored)) i = s.size();
                continue;
            }
            i++;
        }
    }
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// True when the comma-separated list (e.g. a qop value "auth, auth-int")
// holds the token.
bool list_has(std::string_view list, std::string_view token) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(pos, comma - pos);
        while (!item.empty() && is_ows(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_ows(item.back())) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        pos = comma + 1;
    }
    return false;
}

std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t k = 0; k < n; k++) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 15];
    }
    return out;
}

// Lower-case hex of the hash of text; "" when the hash fails.
std::string hash_hex(DigestAlgorithm a, std::string_view text) {
    const EVP_MD* md = (a == DigestAlgorithm::MD5 || a == DigestAlgorithm::MD5Sess) ? EVP_md5() : EVP_sha256();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) return "";
    return hex(out, len);
}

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

const std::string* AuthChallenge::param(std::string_view name) const {
    for (const auto& p : params)
        if (p.first == name) return &p.second;
    return nullptr;
}

std::vector<AuthChallenge> http_auth_parse_challenges(std::string_view value) {
    std::vector<AuthChallenge> out;
    Scanner sc{value};
    for (;;) {
        sc.skip_ows_and_commas();
        if (sc.end()) break;
        std::string_view scheme = sc.token();
        if (scheme.empty()) {
            sc.i++;  // not a scheme: skip a byte, then the rest of the item
            sc.skip_to_comma();
            continue;
        }
        AuthChallenge ch;
        ch.scheme.assign(scheme);
        sc.skip_ows();
        std::string name, v;
        if (sc.auth_param(&name, &v)) {
            ch.params.emplace_back(std::move(name), std::move(v));
            // Further params follow after commas; a token not followed by
            // "=" starts the next challenge.
            for (;;) {
                size_t mark = sc.i;
                sc.skip_ows_and_commas();
                if (sc.auth_param(&name, &v)) {
                    ch.params.emplace_back(std::move(name), std::move(v));
                    continue;
                }
                if (!sc.end() && sc.peek() != ',' && !is_tchar(sc.peek())) {
                    sc.skip_to_comma();  // a broken param: drop it, keep the challenge
                    continue;
                }
                if (sc.i == mark) sc.skip_to_comma();
                break;
            }
        } else if (sc.peek() != ',' && !sc.end()) {
            if (!sc.token68(&ch.token68)) sc.skip_to_comma();
        }
        out.push_back(std::move(ch));
    }
    return out;
}

bool http_digest_algorithm(std::string_view name, DigestAlgorithm* out) {
    static const struct {
        const char* name;
        DigestAlgorithm a;
    } table[] = {{"MD5", DigestAlgorithm::MD5},
                 {"MD5-sess", DigestAlgorithm::MD5Sess},
                 {"SHA-256", DigestAlgorithm::SHA256},
                 {"SHA-256-sess", DigestAlgorithm::SHA256Sess}};
    for (const auto& e : table) {
        if (iequals(name, e.name)) {
            *out = e.a;
            return true;
        }
    }
    return false;
}

const char* http_digest_algorithm_name(DigestAlgorithm a) {
    switch (a) {
    case DigestAlgorithm::MD5: return "MD5";
    case DigestAlgorithm::MD5Sess: return "MD5-sess";
    case DigestAlgorithm::SHA256: return "SHA-256";
    case DigestAlgorithm::SHA256Sess: return "SHA-256-sess";
    }
    return "MD5";
}

std::string http_digest_response(const DigestInput& in) {
    std::string a1;
    a1.append(in.user).append(":").append(in.realm).append(":").append(in.password);
    std::string ha1 = hash_hex(in.algorithm, a1);
    wipe(&a1);
    if (in.algorithm == DigestAlgorithm::MD5Sess || in.algorithm == DigestAlgorithm::SHA256Sess) {
        std::string sess = ha1 + ":" + std::string(in.nonce) + ":" + std::string(in.cnonce);
        wipe(&ha1);
        ha1 = hash_hex(in.algorithm, sess);
        wipe(&sess);
    }
    std::string ha2 = hash_hex(in.algorithm, std::string(in.method) + ":" + std::string(in.uri));
    if (ha1.empty() || ha2.empty()) return "";
    std::string kd = ha1 + ":" + std::string(in.nonce) + ":";
    if (!in.qop.empty()) {
        kd.append(in.nc).append(":").append(in.cnonce).append(":").append(in.qop).append(":");
    }
    kd += ha2;
    std::string response = hash_hex(in.algorithm, kd);
    wipe(&ha1);
    wipe(&kd);
    return response;
}

}  // namespace cf

// ---------------------------------------------------------------------------
// The authentication object

enum class AuthScheme { Basic, Digest };

struct _CFHTTPAuthentication {
    CFObjectHeader header;
    AuthScheme scheme = AuthScheme::Basic;
    bool proxy = false;  // a 407: answer with Proxy-Authorization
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
    if (iequals(ch.scheme, "Basic")) return 1;
    if (!iequals(ch.scheme, "Digest") || ch.param("nonce") == nullptr) return 0;
    const std::string* alg = ch.param("algorithm");
    if (!cf::http_digest_algorithm(alg != nullptr ? *alg : "MD5", algorithm)) return 0;
    const std::string* qop = ch.param("qop");
    if (qop != nullptr && !list_has(*qop, "auth")) return 0;  // auth-int only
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
            std::string cnonce = hex(random, sizeof random);
            char nc[9];
            snprintf(nc, sizeof nc, "%08x", a->nc + 1);
            std::string uri = request_target(request->url, a->proxy);
            cf::DigestInput in;
            in.algorithm = a->algorithm;
            in.user = user;
            in.realm = a->realm;
            in.password = password;
            in.method = request->method;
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
        if (strength(ch, &alg) >= 2 && stale != nullptr && iequals(*stale, "true")) {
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
