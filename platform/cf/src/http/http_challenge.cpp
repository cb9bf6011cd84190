// The challenge parser and the Digest computation of HTTP authentication
// (http_auth.cpp has the authentication object that uses them).
//
// A challenge looks like this (RFC 7235, 7616, 7617):
//   WWW-Authenticate: Digest realm="http-auth@example.org", qop="auth, auth-int",
//       algorithm=SHA-256, nonce="7ypf/xlj9XXw...", opaque="FQhe/qaU925k..."
//   WWW-Authenticate: Basic realm="xfer", charset="UTF-8"
//
// The secrets a digest is computed from are wiped from every text that held
// them before it is freed.
#include <openssl/evp.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "http/http_auth.h"
#include "objects/core.h"

namespace cf {
namespace {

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

}  // namespace

bool http_token_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}


// True when the comma-separated list (e.g. a qop value "auth, auth-int")
// holds the token.
bool http_list_has(std::string_view list, std::string_view token) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(pos, comma - pos);
        while (!item.empty() && is_ows(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_ows(item.back())) item.remove_suffix(1);
        if (http_token_equal(item, token)) return true;
        pos = comma + 1;
    }
    return false;
}

std::string http_hex(const unsigned char* bytes, size_t n) {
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
static std::string hash_hex(DigestAlgorithm a, std::string_view text) {
    const EVP_MD* md = (a == DigestAlgorithm::MD5 || a == DigestAlgorithm::MD5Sess) ? EVP_md5() : EVP_sha256();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) return "";
    return http_hex(out, len);
}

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
        if (http_token_equal(name, e.name)) {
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
    wipe_secret(&a1);
    if (in.algorithm == DigestAlgorithm::MD5Sess || in.algorithm == DigestAlgorithm::SHA256Sess) {
        std::string sess = ha1 + ":" + std::string(in.nonce) + ":" + std::string(in.cnonce);
        wipe_secret(&ha1);
        ha1 = hash_hex(in.algorithm, sess);
        wipe_secret(&sess);
    }
    std::string ha2 = hash_hex(in.algorithm, std::string(in.method) + ":" + std::string(in.uri));
    if (ha1.empty() || ha2.empty()) return "";
    std::string kd = ha1 + ":" + std::string(in.nonce) + ":";
    if (!in.qop.empty()) {
        kd.append(in.nc).append(":").append(in.cnonce).append(":").append(in.qop).append(":");
    }
    kd += ha2;
    std::string response = hash_hex(in.algorithm, kd);
    wipe_secret(&ha1);
    wipe_secret(&kd);
    return response;
}

}  // namespace cf
