// Which digest of its body a response promises. Repr-Digest and
// Content-Digest are dictionaries of ":base64:" byte sequences keyed by
// algorithm; the older Digest lists "ALGORITHM=base64"; Content-MD5 is one
// base64 value. Every one of them is over the bytes as sent, so a body with
// a content coding (which the stream may decode) and a part of a resource
// (206) are not checked.
#include <openssl/evp.h>
#include <strings.h>

#include <iterator>
#include <vector>

#include "digests/data_check.h"
#include "http/http_message.h"

namespace cf {
namespace {

struct Known {
    const char* name;
    CFDigestAlgorithm kind;
};

// Strongest first: the one a check uses when a field offers several.
constexpr Known kStructured[] = {{"sha-512", kCFDigestSHA512}, {"sha-256", kCFDigestSHA256}};
constexpr Known kLegacy[] = {
    {"sha-512", kCFDigestSHA512}, {"sha-256", kCFDigestSHA256}, {"sha", kCFDigestSHA1}, {"md5", kCFDigestMD5}};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return std::string();
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Standard base64 (padding optional) of exactly size bytes; false otherwise.
bool decode_base64(const std::string& text, size_t size, std::string* out) {
    std::string t = text;
    while (!t.empty() && t.back() == '=') {
        t.pop_back();
    }
    if (t.empty() || t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") !=
                         std::string::npos) {
        return false;
    }
    size_t padded = (t.size() + 3) / 4 * 4;
    size_t pad = padded - t.size();
    if (pad == 3) {
        return false;
    }
    t.append(pad, '=');
    std::string bytes(padded / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]), reinterpret_cast<const unsigned char*>(t.data()),
                            static_cast<int>(t.size()));
    if (n < 0 || static_cast<size_t>(n) - pad != size) {
        return false;
    }
    bytes.resize(size);
    *out = std::move(bytes);
    return true;
}

// The comma-separated members of a field value as key and value.
std::vector<std::pair<std::string, std::string>> members(const std::string& value) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        std::string item = trim(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            out.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return out;
}

// A digest from a field of listed algorithms; structured: the values are
// ":base64:" with optional ";parameters" after them.
bool pick(const std::string& field, const std::string& value, const Known* known, size_t count, bool structured,
          ServerDigest* digest) {
    auto list = members(value);
    for (size_t k = 0; k < count; k++) {
        for (const auto& [key, raw] : list) {
            if (strcasecmp(key.c_str(), known[k].name) != 0) {
                continue;
            }
            std::string text = raw;
            if (structured) {
                size_t end = text.size() >= 2 && text[0] == ':' ? text.find(':', 1) : std::string::npos;
                if (end == std::string::npos) {
                    continue;
                }
                text = text.substr(1, end - 1);
            }
            std::string bytes;
            if (decode_base64(text, static_cast<size_t>(CFDigestGetSize(known[k].kind)), &bytes)) {
                *digest = ServerDigest{field, known[k].name, known[k].kind, std::move(bytes)};
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool server_digest_of(CFHTTPMessageRef response, ServerDigest* digest) {
    if (response == nullptr || response->status < 200 || response->status > 299 || response->status == 204 ||
        response->status == 206) {
        return false;
    }
    if (const std::string* coding = http_field(response, "Content-Encoding")) {
        std::string c = trim(*coding);
        if (!c.empty() && strcasecmp(c.c_str(), "identity") != 0) {
            return false;
        }
    }
    for (const char* name : {"Repr-Digest", "Content-Digest"}) {
        if (const std::string* v = http_field(response, name)) {
            if (pick(name, *v, kStructured, std::size(kStructured), true, digest)) {
                return true;
            }
        }
    }
    if (const std::string* v = http_field(response, "Digest")) {
        if (pick("Digest", *v, kLegacy, std::size(kLegacy), false, digest)) {
            return true;
        }
    }
    if (const std::string* v = http_field(response, "Content-MD5")) {
        std::string bytes;
        if (decode_base64(trim(*v), 16, &bytes)) {
            *digest = ServerDigest{"Content-MD5", "", kCFDigestMD5, std::move(bytes)};
            return true;
        }
    }
    return false;
}

}  // namespace cf
