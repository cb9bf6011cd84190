// Inside the stream framework: the pieces of HTTP authentication that tests
// and fuzzers reach directly (challenge parsing, the Digest computation).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cf {

// One challenge of a WWW-Authenticate or Proxy-Authenticate field:
//   Digest realm="a, b", nonce="xyz", qop="auth"   -> scheme Digest, three params
//   Negotiate YIIC==                                -> scheme Negotiate, token68
struct AuthChallenge {
    std::string scheme;                                       // as sent
    std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, values unquoted
    std::string token68;

    // The first parameter of that (lower-case) name, or null.
    const std::string* param(std::string_view name) const;
};

// Every challenge of a field value, in order. Several challenges may share
// the value, separated by commas (also when the HTTP layer joined repeated
// fields). Never fails: what cannot be parsed is skipped up to the next
// comma.
std::vector<AuthChallenge> http_auth_parse_challenges(std::string_view value);

// Whether two tokens are equal, ignoring case.
bool http_token_equal(std::string_view a, std::string_view b);
// Whether the comma-separated list (e.g. a qop value "auth, auth-int") holds
// the token.
bool http_list_has(std::string_view list, std::string_view token);
// Lower-case hex of n bytes.
std::string http_hex(const unsigned char* bytes, size_t n);

enum class DigestAlgorithm { MD5, MD5Sess, SHA256, SHA256Sess };

// "MD5", "MD5-sess", "SHA-256", "SHA-256-sess" in any case; false for others.
bool http_digest_algorithm(std::string_view name, DigestAlgorithm* out);
const char* http_digest_algorithm_name(DigestAlgorithm a);

struct DigestInput {
    DigestAlgorithm algorithm = DigestAlgorithm::MD5;
    std::string_view user, realm, password, method, uri, nonce;
    std::string_view nc;      // "00000001"; unused without qop
    std::string_view cnonce;  // used with qop and by the -sess algorithms
    std::string_view qop;     // "auth", or empty for the old form without qop
};

// The request-digest of RFC 7616 section 3.4.1 as lower-case hex; "" when
// the digest cannot be computed.
std::string http_digest_response(const DigestInput& in);

}  // namespace cf
