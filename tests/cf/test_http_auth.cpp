// HTTP authentication: challenge parsing, the choice of scheme, the Digest
// computation against the RFC 2069, 2617 and 7616 examples, the rule that rejected credentials
// make the object invalid, and the whole 401/407 exchange against the fault
// server over real HTTP streams.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cf.h"
#include "objects/core.h"
#include "http/http_auth.h"
#include "http/http_message.h"
#include "stream_test_util.h"

namespace {

using cf::AuthChallenge;

// ---------------------------------------------------------------------------
// Helpers

CFHTTPMessageRef challenge_response(CFIndex status, const std::vector<std::pair<std::string, std::string>>& fields) {
    CFHTTPMessageRef r = cf::http_response_create(status);
    for (const auto& [name, value] : fields) cf::http_response_add_field(r, name, value);
    return r;
}

CFHTTPMessageRef get_request(const std::string& url) {
    CFURLRef u = streamtest::make_url(url);
    CFHTTPMessageRef req = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), u, kCFHTTPVersion1_1);
    CFRelease(u);
    return req;
}

CFMutableDictionaryRef credentials(const std::string& user, const std::string& password) {
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Bytes as they are, a NUL included.
    CFStringRef u = CFStringCreateWithUTF8Bytes(user.data(), user.size());
    CFStringRef p = CFStringCreateWithUTF8Bytes(password.data(), password.size());
    CFDictionarySetValue(d, kCFHTTPAuthenticationUsername, u);
    CFDictionarySetValue(d, kCFHTTPAuthenticationPassword, p);
    CFRelease(u);
    CFRelease(p);
    return d;
}

// Applying creds to a new request fails and leaves it without Authorization.
void expect_apply_refused(CFHTTPAuthenticationRef auth, CFMutableDictionaryRef creds) {
    CFHTTPMessageRef req = get_request("http://127.0.0.1:1/x");
    EXPECT_FALSE(CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr));
    EXPECT_EQ(cf::http_field(req, "Authorization"), nullptr);
    CFRelease(req);
    CFRelease(creds);
}

std::string field(CFHTTPMessageRef m, const char* name) {
    const std::string* v = cf::http_field(m, name);
    return v == nullptr ? std::string() : *v;
}

// The parameters of a Digest Authorization value, written independently of
// the layer's parser.
std::map<std::string, std::string> digest_params(const std::string& value) {
    std::map<std::string, std::string> out;
    size_t i = value.find(' ') + 1;
    while (i < value.size()) {
        size_t eq = value.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = value.substr(i, eq - i);
        std::string v;
        size_t j = eq + 1;
        if (value[j] == '"') {
            for (j++; j < value.size() && value[j] != '"'; j++) {
                if (value[j] == '\\') j++;
                v += value[j];
            }
            j++;
        } else {
            while (j < value.size() && value[j] != ',') v += value[j++];
        }
        out[name] = v;
        while (j < value.size() && (value[j] == ',' || value[j] == ' ')) j++;
        i = j;
    }
    return out;
}

// The fault server's body pattern: byte i is i % 251.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 251);
    return s;
}

// ---------------------------------------------------------------------------
// Challenge parsing

struct ParseCase {
    const char* value;
    std::vector<std::string> schemes;
    std::map<std::string, std::string> params_of_last;  // params of the last challenge to check
};

TEST(HttpAuthChallenge, ParsesTheFieldGrammar) {
    const ParseCase cases[] = {
        {R"(Basic realm="xfer")", {"Basic"}, {{"realm", "xfer"}}},
        {R"(Digest realm="a, b", nonce="n1", qop="auth,auth-int", algorithm=SHA-256)",
         {"Digest"},
         {{"realm", "a, b"}, {"nonce", "n1"}, {"qop", "auth,auth-int"}, {"algorithm", "SHA-256"}}},
        {R"(Basic realm="x", Digest realm="y", nonce="z")", {"Basic", "Digest"}, {{"realm", "y"}, {"nonce", "z"}}},
        {R"(Newauth realm="apps", type=1, title="Login to \"apps\"", Basic realm="simple")",
         {"Newauth", "Basic"},
         {{"realm", "simple"}}},
        {"Negotiate, NTLM", {"Negotiate", "NTLM"}, {}},
        {"Negotiate YIIC==, Basic realm=r", {"Negotiate", "Basic"}, {{"realm", "r"}}},
        {R"(DIGEST REALM="Upper", NONCE=abc)", {"DIGEST"}, {{"realm", "Upper"}, {"nonce", "abc"}}},
        {R"(  ,, Basic   realm = "spaced" ,,  )", {"Basic"}, {{"realm", "spaced"}}},
        {R"(Digest realm="unterminated, nonce="x")", {"Digest"}, {}},
        {R"(Digest nonce="a", "junk", realm=r)", {"Digest"}, {{"nonce", "a"}, {"realm", "r"}}},
        {"", {}, {}},
        {"\"\" , = ,", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<AuthChallenge> got = cf::http_auth_parse_challenges(c.value);
        std::vector<std::string> schemes;
        for (const auto& ch : got) schemes.push_back(ch.scheme);
        EXPECT_EQ(schemes, c.schemes) << c.value;
        if (got.empty()) continue;
        for (const auto& [name, value] : c.params_of_last) {
            const std::string* v = got.back().param(name);
            ASSERT_NE(v, nullptr) << c.value << " param " << name;
            EXPECT_EQ(*v, value) << c.value;
        }
    }
    EXPECT_EQ(cf::http_auth_parse_challenges("Negotiate YIIC==")[0].token68, "YIIC==");
}

// Which scheme the object answers with, seen through the header it sets:
// "Basic", "Digest MD5", "Digest SHA-256" (...), or "none" when no object is made.
std::string chosen(CFIndex status, const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string* header_name = nullptr) {
    CFHTTPMessageRef resp = challenge_response(status, fields);
    CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, resp);
    CFRelease(resp);
    if (auth == nullptr) return "none";
    EXPECT_TRUE(CFHTTPAuthenticationRequiresUserNameAndPassword(auth));
    CFHTTPMessageRef req = get_request("http://127.0.0.1:1/p");
    CFMutableDictionaryRef creds = credentials("u", "p");
    std::string out = "apply failed";
    if (CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr)) {
        std::string name = cf::http_field(req, "Authorization") != nullptr ? "Authorization" : "Proxy-Authorization";
        if (header_name != nullptr) *header_name = name;
        std::string value = field(req, name.c_str());
        out = value.substr(0, value.find(' '));
        if (out == "Digest") out += " " + digest_params(value)["algorithm"];
    }
    CFRelease(creds);
    CFRelease(req);
    CFRelease(auth);
    return out;
}

TEST(HttpAuthChallenge, PicksTheStrongestSupportedScheme) {
    const std::string md5 = R"(Digest realm="r", nonce="n", qop="auth", algorithm=MD5)";
    const std::string sha = R"(Digest realm="r", nonce="n", qop="auth", algorithm=SHA-256)";
    const std::string basic = R"(Basic realm="r")";
    const struct {
        const char* label;
        CFIndex status;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* expected;
    } cases[] = {
        {"basic", 401, {{"WWW-Authenticate", basic}}, "Basic"},
        {"digest over basic", 401, {{"WWW-Authenticate", basic}, {"WWW-Authenticate", md5}}, "Digest MD5"},
        {"sha-256 over md5, separate fields",
         401,
         {{"WWW-Authenticate", basic}, {"WWW-Authenticate", md5}, {"WWW-Authenticate", sha}},
         "Digest SHA-256"},
        {"sha-256 over md5, one line", 401, {{"WWW-Authenticate", md5 + ", " + sha + ", " + basic}}, "Digest SHA-256"},
        {"no algorithm is MD5", 401, {{"WWW-Authenticate", R"(Digest realm="r", nonce="n")"}}, "Digest MD5"},
        {"sess variant", 401, {{"WWW-Authenticate", R"(Digest realm="r", nonce="n", algorithm=SHA-256-sess)"}},
         "Digest SHA-256-sess"},
        {"lower-case scheme names", 401, {{"www-authenticate", R"(digest realm="r", nonce="n", algorithm=md5)"}},
         "Digest MD5"},
        {"auth-int only falls back", 401,
         {{"WWW-Authenticate", R"(Digest realm="r", nonce="n", qop="auth-int")"}, {"WWW-Authenticate", basic}},
         "Basic"},
        {"unknown algorithm only", 401, {{"WWW-Authenticate", R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)"}},
         "none"},
        {"digest without nonce", 401, {{"WWW-Authenticate", R"(Digest realm="r")"}}, "none"},
        {"unknown schemes", 401, {{"WWW-Authenticate", R"(Negotiate, NTLM realm="x", Bearer realm="y")"}}, "none"},
        {"no challenge", 401, {}, "none"},
        {"407 reads Proxy-Authenticate", 407, {{"Proxy-Authenticate", basic}}, "Basic"},
        {"401 ignores Proxy-Authenticate", 401, {{"Proxy-Authenticate", basic}}, "none"},
        {"407 ignores WWW-Authenticate", 407, {{"WWW-Authenticate", basic}}, "none"},
        {"not a challenge status", 200, {{"WWW-Authenticate", basic}}, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(chosen(c.status, c.fields), c.expected) << c.label;

    std::string name;
    chosen(407, {{"Proxy-Authenticate", md5}}, &name);
    EXPECT_EQ(name, "Proxy-Authorization");
    chosen(401, {{"WWW-Authenticate", md5}}, &name);
    EXPECT_EQ(name, "Authorization");
}

TEST(HttpAuthChallenge, RefusesWhatIsNotAResponse) {
    CFHTTPMessageRef req = get_request("http://127.0.0.1:1/");
    EXPECT_EQ(CFHTTPAuthenticationCreateFromResponse(nullptr, req), nullptr);
    EXPECT_EQ(CFHTTPAuthenticationCreateFromResponse(nullptr, nullptr), nullptr);
    CFRelease(req);
}

// ---------------------------------------------------------------------------
// Digest and Basic values

TEST(HttpDigest, MatchesTheRfcExamples) {
    cf::DigestInput rfc2617;
    rfc2617.user = "Mufasa";
    rfc2617.realm = "testrealm@host.com";
    rfc2617.password = "Circle Of Life";
    rfc2617.method = "GET";
    rfc2617.uri = "/dir/index.html";
    rfc2617.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    rfc2617.nc = "00000001";
    rfc2617.cnonce = "0a4f113b";
    rfc2617.qop = "auth";
    EXPECT_EQ(cf::http_digest_response(rfc2617), "6629fae49393a05397450978507c4ef1");

    cf::DigestInput rfc2069 = rfc2617;  // the old form without qop
    rfc2069.password = "CircleOfLife";
    rfc2069.qop = "";
    EXPECT_EQ(cf::http_digest_response(rfc2069), "1949323746fe6a43ef61f9606e7febea");

    cf::DigestInput rfc7616;
    rfc7616.user = "Mufasa";
    rfc7616.realm = "http-auth@example.org";
    rfc7616.password = "Circle of Life";
    rfc7616.method = "GET";
    rfc7616.uri = "/dir/index.html";
    rfc7616.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    rfc7616.nc = "00000001";
    rfc7616.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    rfc7616.qop = "auth";
    EXPECT_EQ(cf::http_digest_response(rfc7616), "8ca523f5e9506fed4657c9700eebdbec");
    rfc7616.algorithm = cf::DigestAlgorithm::SHA256;
    EXPECT_EQ(cf::http_digest_response(rfc7616), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

TEST(HttpDigest, AnswerCarriesEveryFieldAndCountsRequests) {
    // The RFC 7616 challenge, answered twice on a URL with a query.
    CFHTTPMessageRef resp = challenge_response(
        401, {{"WWW-Authenticate",
               R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=SHA-256, )"
               R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")"}});
    CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, resp);
    ASSERT_NE(auth, nullptr);
    CFHTTPMessageRef req = get_request("http://127.0.0.1:8080/dir/index.html?a=1&b=%20#frag");
    CFMutableDictionaryRef creds = credentials("Mufasa", "Circle of Life");
    std::string previous_cnonce;
    for (const char* nc : {"00000001", "00000002"}) {
        ASSERT_TRUE(CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr));
        std::string value = field(req, "Authorization");
        EXPECT_EQ(value.find("Circle of Life"), std::string::npos);
        auto p = digest_params(value);
        EXPECT_EQ(p["username"], "Mufasa");
        EXPECT_EQ(p["realm"], "http-auth@example.org");
        EXPECT_EQ(p["uri"], "/dir/index.html?a=1&b=%20");
        EXPECT_EQ(p["algorithm"], "SHA-256");
        EXPECT_EQ(p["qop"], "auth");
        EXPECT_EQ(p["nc"], nc);
        EXPECT_EQ(p["opaque"], "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
        EXPECT_GE(p["cnonce"].size(), 16u);
        EXPECT_NE(p["cnonce"], previous_cnonce);
        previous_cnonce = p["cnonce"];
        // The computation itself is checked against the RFC examples above
        // and, end to end, by the fault server's own implementation.
        cf::DigestInput in;
        in.algorithm = cf::DigestAlgorithm::SHA256;
        in.user = "Mufasa";
        in.realm = "http-auth@example.org";
        in.password = "Circle of Life";
        in.method = "GET";
        in.uri = "/dir/index.html?a=1&b=%20";
        in.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
        in.nc = nc;
        in.cnonce = p["cnonce"];
        in.qop = "auth";
        EXPECT_EQ(p["response"], cf::http_digest_response(in));
    }
    EXPECT_TRUE(CFHTTPAuthenticationIsValid(auth, nullptr));  // no new response yet
    CFRelease(creds);
    CFRelease(req);
    CFRelease(auth);
    CFRelease(resp);
}

// A proxy's 407 to the CONNECT of a tunnel (https through a proxy) is
// answered for that CONNECT: method CONNECT and HOST:PORT as its target, the
// scheme's port when the URL names none; a proxy's 407 to a forward request
// keeps the absolute URL and the request's method.
TEST(HttpDigest, ATunnelsChallengeIsAnsweredForTheConnect) {
    struct Case {
        const char* url;
        bool tunnel;
        const char* method;
        const char* uri;
    } cases[] = {
        {"https://localhost:8443/a/b.bin?x=1", true, "CONNECT", "localhost:8443"},
        {"https://example.org/a", true, "CONNECT", "example.org:443"},
        {"https://[::1]:9443/", true, "CONNECT", "[::1]:9443"},
        {"http://example.org/a?x=1", false, "GET", "http://example.org/a?x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CFHTTPMessageRef resp = challenge_response(
            407, {{"Proxy-Authenticate", R"(Digest realm="proxy", qop="auth", algorithm=MD5, nonce="n1")"}});
        resp->from_tunnel = c.tunnel;
        CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, resp);
        ASSERT_NE(auth, nullptr);
        CFHTTPMessageRef req = get_request(c.url);
        CFMutableDictionaryRef creds = credentials("puser", "ppass");
        ASSERT_TRUE(CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr));
        auto p = digest_params(field(req, "Proxy-Authorization"));
        EXPECT_EQ(p["uri"], c.uri);
        cf::DigestInput in;
        in.user = "puser";
        in.realm = "proxy";
        in.password = "ppass";
        in.method = c.method;
        in.uri = c.uri;
        in.nonce = "n1";
        in.nc = p["nc"];
        in.cnonce = p["cnonce"];
        in.qop = "auth";
        EXPECT_EQ(p["response"], cf::http_digest_response(in));
        CFRelease(creds);
        CFRelease(req);
        CFRelease(auth);
        CFRelease(resp);
    }
}

TEST(HttpDigest, BasicValueAndEmptyCredentials) {
    CFHTTPMessageRef resp = challenge_response(401, {{"WWW-Authenticate", R"(Basic realm="WallyWorld")"}});
    CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, resp);
    ASSERT_NE(auth, nullptr);
    CFHTTPMessageRef req = get_request("http://127.0.0.1:1/");
    CFMutableDictionaryRef creds = credentials("Aladdin", "open sesame");
    ASSERT_TRUE(CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr));
    EXPECT_EQ(field(req, "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    CFMutableDictionaryRef empty =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    ASSERT_TRUE(CFHTTPMessageApplyCredentialDictionary(req, auth, empty, nullptr));
    EXPECT_EQ(field(req, "Authorization"), "Basic Og==");  // ":"
    CFRelease(empty);
    CFRelease(creds);
    CFRelease(req);
    CFRelease(auth);
    CFRelease(resp);
}

// A user name or password with CR, LF or NUL is refused for both schemes:
// in a Digest answer it would end the header line, and in either it is not
// what the user meant to send.
TEST(HttpDigest, CredentialsWithLineBreaksOrNulAreRefused) {
    const char* const challenges[] = {R"(Basic realm="r")", R"(Digest realm="r", nonce="n", qop="auth")"};
    const std::pair<std::string, std::string> bad[] = {
        {"user\r\nX-Injected: 1", "secret"},
        {"user", "sec\nret"},
        {"us\rer", "secret"},
        {std::string("us\0er", 5), "secret"},
        {"user", std::string("sec\0ret", 7)},
    };
    for (const char* challenge : challenges) {
        CFHTTPMessageRef resp = challenge_response(401, {{"WWW-Authenticate", challenge}});
        CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, resp);
        ASSERT_NE(auth, nullptr);
        for (const auto& [user, password] : bad) {
            SCOPED_TRACE(std::string(challenge) + " / " + user + " / " + password);
            expect_apply_refused(auth, credentials(user, password));
        }
        CFRelease(auth);
        CFRelease(resp);
    }
}

// ---------------------------------------------------------------------------
// Validity: rejected credentials end the exchange

const char* const kDigest = R"(Digest realm="r", nonce="first", qop="auth")";

TEST(HttpAuthValidity, ANewChallengeAfterTheAnswerMakesTheObjectInvalid) {
    CFHTTPMessageRef req = get_request("http://127.0.0.1:1/x");
    CFHTTPMessageRef first = challenge_response(401, {{"WWW-Authenticate", kDigest}});
    cf::http_request_note_response(req, first);
    CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, first);
    ASSERT_NE(auth, nullptr);
    CFMutableDictionaryRef creds = credentials("u", "wrong");

    EXPECT_TRUE(CFHTTPAuthenticationIsValid(auth, nullptr));  // nothing answered yet
    ASSERT_TRUE(CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr));
    EXPECT_TRUE(CFHTTPAuthenticationIsValid(auth, nullptr));  // no response to the answer yet

    CFHTTPMessageRef again = challenge_response(401, {{"WWW-Authenticate", kDigest}});
    cf::http_request_note_response(req, again);
    CFStreamError err{0, 0};
    EXPECT_FALSE(CFHTTPAuthenticationIsValid(auth, &err));
    EXPECT_EQ(err.domain, kCFStreamErrorDomainHTTP);
    EXPECT_EQ(err.error, 401);
    EXPECT_FALSE(CFHTTPAuthenticationIsValid(auth, nullptr));  // and stays so
    EXPECT_FALSE(CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr));

    CFRelease(again);
    CFRelease(creds);
    CFRelease(auth);
    CFRelease(first);
    CFRelease(req);
}

TEST(HttpAuthValidity, AnAcceptedAnswerStaysValid) {
    CFHTTPMessageRef req = get_request("http://127.0.0.1:1/x");
    CFHTTPMessageRef first = challenge_response(407, {{"Proxy-Authenticate", R"(Basic realm="proxy")"}});
    CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, first);
    CFMutableDictionaryRef creds = credentials("u", "p");
    ASSERT_TRUE(CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr));
    CFHTTPMessageRef ok = challenge_response(200, {});
    cf::http_request_note_response(req, ok);
    EXPECT_TRUE(CFHTTPAuthenticationIsValid(auth, nullptr));
    CFRelease(ok);
    CFRelease(creds);
    CFRelease(auth);
    CFRelease(first);
    CFRelease(req);
}

TEST(HttpAuthValidity, StaleNonceRenewsABoundedNumberOfTimes) {
    CFHTTPMessageRef req = get_request("http://127.0.0.1:1/x");
    CFHTTPMessageRef first = challenge_response(401, {{"WWW-Authenticate", kDigest}});
    CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, first);
    CFMutableDictionaryRef creds = credentials("u", "p");
    int renewals = 0;
    for (int round = 0; round < 10; round++) {
        ASSERT_TRUE(CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr));
        auto p = digest_params(field(req, "Authorization"));
        EXPECT_EQ(p["nonce"], round == 0 ? "first" : "n" + std::to_string(round));
        EXPECT_EQ(p["nc"], "00000001");  // a new nonce counts afresh
        std::string stale = R"(Digest realm="r", qop="auth", stale=TRUE, nonce="n)" + std::to_string(round + 1) + "\"";
        CFHTTPMessageRef renewed = challenge_response(401, {{"WWW-Authenticate", stale}});
        cf::http_request_note_response(req, renewed);
        CFRelease(renewed);
        if (!CFHTTPAuthenticationIsValid(auth, nullptr)) break;
        renewals++;
    }
    EXPECT_EQ(renewals, 3);
    CFRelease(creds);
    CFRelease(auth);
    CFRelease(first);
    CFRelease(req);
}

// ---------------------------------------------------------------------------
// The whole exchange over HTTP streams, as a download drives it: a stream per
// attempt from the same request, credentials applied after each challenge,
// until a response is not a challenge or the object turns invalid.

struct Exchange {
    CFIndex status = 0;
    std::string body;
    int attempts = 0;
};

Exchange authenticate(const std::string& url, const std::string& user, const std::string& password) {
    Exchange out;
    CFHTTPMessageRef req = get_request(url);
    CFHTTPAuthenticationRef auth = nullptr;
    CFMutableDictionaryRef creds = credentials(user, password);
    for (out.attempts = 1; out.attempts <= 10; out.attempts++) {
        CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, req);
        CFReadStreamSetProperty(s, kCFStreamPropertyHTTPShouldAutoredirect, kCFBooleanTrue);
        streamtest::Recording r = streamtest::read_all(s, 20);
        CFHTTPMessageRef resp = cf_http_request_last_response(req);
        out.status = resp != nullptr ? CFHTTPMessageGetResponseStatusCode(resp) : 0;
        out.body = r.data;
        if (out.status != 401 && out.status != 407) break;
        if (auth == nullptr) auth = CFHTTPAuthenticationCreateFromResponse(nullptr, resp);
        if (auth == nullptr || !CFHTTPAuthenticationIsValid(auth, nullptr)) break;
        if (!CFHTTPMessageApplyCredentialDictionary(req, auth, creds, nullptr)) break;
    }
    if (auth != nullptr) CFRelease(auth);
    CFRelease(creds);
    CFRelease(req);
    return out;
}

class HttpAuthExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new streamtest::TestServer;
        if (!server_->start("fault")) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr) GTEST_FAIL() << "fault server did not start";
        unsetenv("http_proxy");
        unsetenv("all_proxy");
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    std::string user() const { return server_->json("user"); }
    std::string password() const { return server_->json("password"); }
    static streamtest::TestServer* server_;
};
streamtest::TestServer* HttpAuthExchange::server_ = nullptr;

TEST_F(HttpAuthExchange, RightCredentialsGetOnlyTheAuthorisedBody) {
    const struct {
        const char* path;
        int attempts;
    } cases[] = {
        {"/basic/ok", 2},         {"/digest/md5", 2},      {"/digest/sha256", 2}, {"/digest/md5-sess", 2},
        {"/digest/sha256-sess", 2}, {"/digest/noqop", 2},  {"/digest/auth-int", 2}, {"/digest/multi", 2},
        {"/digest/stale", 3},
    };
    for (const auto& c : cases) {
        Exchange e = authenticate(url(std::string(c.path) + "?len=5000"), user(), password());
        EXPECT_EQ(e.status, 200) << c.path;
        EXPECT_EQ(e.attempts, c.attempts) << c.path;
        EXPECT_TRUE(e.body == pattern(5000)) << c.path << ": " << e.body.substr(0, 40);
    }
}

TEST_F(HttpAuthExchange, RejectedCredentialsEndAfterOneAnswer) {
    for (const char* path : {"/basic/ok", "/digest/md5", "/digest/sha256", "/digest/never", "/basic/never"}) {
        bool never = std::string(path).find("never") != std::string::npos;
        Exchange e = authenticate(url(path), user(), never ? password() : "wrong password");
        EXPECT_EQ(e.status, 401) << path;
        EXPECT_EQ(e.attempts, 2) << path;  // the challenge, one answer, and the end
    }
    Exchange unknown = authenticate(url("/auth/unknown"), user(), password());
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.attempts, 1);
}

TEST_F(HttpAuthExchange, CredentialsDoNotFollowARedirectToAnotherHost) {
    streamtest::read_all(streamtest::http_stream(url("/_log?clear=1")));
    Exchange e = authenticate(url("/basic/ok?redirect=other-host"), user(), password());
    EXPECT_EQ(e.status, 200);
    std::string log = streamtest::read_all(streamtest::http_stream(url("/_log"))).data;
    size_t landing = log.find("\"target\": \"/headers?from=/basic/ok\"");
    ASSERT_NE(landing, std::string::npos) << log;
    std::string entry = log.substr(landing, log.find("\"seq\"", landing) - landing);
    EXPECT_NE(entry.find("\"host\": \"localhost:"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"authorization\": null"), std::string::npos) << entry;
    EXPECT_EQ(log.find(password()), std::string::npos);
}

TEST_F(HttpAuthExchange, ProxyChallengeIsAnsweredWithProxyAuthorization) {
    streamtest::ScopedEnv proxy("http_proxy", url(""));
    Exchange ok = authenticate("http://example.invalid/len/300", user(), password());
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.attempts, 2);
    EXPECT_TRUE(ok.body == pattern(300));
    Exchange digest = authenticate("http://example.invalid/proxy-digest/len/30", user(), password());
    EXPECT_EQ(digest.status, 200);
    EXPECT_TRUE(digest.body == pattern(30));
    Exchange wrong = authenticate("http://example.invalid/len/300", user(), "wrong password");
    EXPECT_EQ(wrong.status, 407);
    EXPECT_EQ(wrong.attempts, 2);
}

// ---------------------------------------------------------------------------
// Regression cases from fuzzing

// A Digest challenge whose values hold a CR, LF or NUL (a malicious server's
// header line; curl splits lines only at LF) cannot be answered: the answer
// echoes them, and a header line cannot carry them. Applying used to report
// success while the request stayed without Authorization.
TEST(HttpAuthFuzzRegressions, ChallengeValuesThatCannotStandInAHeaderAreRefused) {
    const std::string values[] = {"nonce=\"a\rb\"", "nonce=\"n\", realm=\"r\nx\"",
                                  std::string("nonce=\"n\", opaque=\"o\0p\"", 23)};
    for (const std::string& params : values) {
        SCOPED_TRACE(params);
        CFHTTPMessageRef resp = challenge_response(401, {{"WWW-Authenticate", "Digest " + params}});
        CFHTTPAuthenticationRef auth = CFHTTPAuthenticationCreateFromResponse(nullptr, resp);
        ASSERT_NE(auth, nullptr);
        expect_apply_refused(auth, credentials("user", "secret"));
        CFRelease(auth);
        CFRelease(resp);
    }
}

}  // namespace
