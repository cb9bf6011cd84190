// The descriptions of stream errors for what the loopback servers cannot
// easily make happen: a server reply that echoes the password or holds
// control bytes, a refusal code without its reply, system errors; and a
// stream that has not failed has no error to copy.
#include <errno.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cf.h"
#include "errors/error_text.h"
#include "stream_test_util.h"

namespace {

struct Case {
    const char* label;
    CFStreamError error;
    std::function<void(cf::ErrorContext*)> context;
    std::string text;
};

TEST(ErrorText, NamesTheCauseAndItsSubject) {
    auto server = [](cf::ErrorContext* c) {
        c->host = "127.0.0.1";
        c->port = 21;
    };
    const Case cases[] = {
        {"a reply echoing the password", {kCFStreamErrorDomainFTP, 530},
         [&](cf::ErrorContext* c) {
             server(c);
             c->add_secret("S3cr3t");
             c->reply = "530 Password S3cr3t refused, S3cr3t is wrong";
         },
         "server said: 530 Password ****** refused, ****** is wrong"},
        // Masked before the reply is cut and its control bytes become '?'.
        {"a password across the cut", {kCFStreamErrorDomainFTP, 530},
         [&](cf::ErrorContext* c) {
             c->add_secret("Secret-Password");
             c->reply = "530 " + std::string(290, 'x') + " Secret-Password";
         },
         "server said: 530 " + std::string(290, 'x') + " *****"},  // the mask is cut, not the password
        {"a password holding a tab", {kCFStreamErrorDomainFTP, 530},
         [&](cf::ErrorContext* c) {
             c->add_secret("ab\tPW");
             c->reply = "530 no ab\tPW";
         },
         "server said: 530 no ******"},
        {"the password of the URL, as written and decoded", {kCFStreamErrorDomainFTP, 530},
         [&](cf::ErrorContext* c) {
             c->add_url_secret("ftp://u:p%40ss%2Fw@127.0.0.1/f");
             c->reply = "530 p@ss/w or p%40ss%2Fw";
         },
         "server said: 530 ****** or ******"},
        {"control bytes and bytes that are not UTF-8 in a reply", {kCFStreamErrorDomainFTP, 550},
         [&](cf::ErrorContext* c) { c->reply = "550 a\x1b[2Jb\xff\xc3\xa9"; }, "server said: 550 a?[2Jb?\xc3\xa9"},
        {"a refusal code without its reply", {kCFStreamErrorDomainFTP, 425},
         [&](cf::ErrorContext* c) {
             server(c);
             c->reply = "550 SIZE not allowed";
         },
         "no data connection with 127.0.0.1 port 21"},
        {"another code without its reply", {kCFStreamErrorDomainFTP, 552}, server,
         "127.0.0.1 port 21 refused the transfer (FTP 552)"},
        {"unreachable", {kCFStreamErrorDomainNetwork, -1004},
         [&](cf::ErrorContext* c) {
             server(c);
             c->os_errno = ENETUNREACH;
         },
         "could not connect to 127.0.0.1 port 21: Network is unreachable"},
        {"no descriptor for a socket", {kCFStreamErrorDomainPOSIX, EMFILE}, server,
         "cannot connect to 127.0.0.1 port 21: Too many open files"},
        {"a file that cannot be read", {kCFStreamErrorDomainPOSIX, EIO},
         [](cf::ErrorContext* c) { c->path = "/mnt/x.bin"; }, "cannot read /mnt/x.bin: Input/output error"},
        {"a self-signed certificate", {kCFStreamErrorDomainNetwork, -1202},
         [&](cf::ErrorContext* c) {
             server(c);
             c->verify_result = 18;  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
         },
         "certificate of 127.0.0.1 not trusted (self-signed certificate)"},
        {"a proxy refusing the tunnel", {kCFStreamErrorDomainNetwork, -1004},
         [&](cf::ErrorContext* c) {
             server(c);
             c->proxy_code = 403;
         },
         "the proxy refused the connection to 127.0.0.1 port 21 (HTTP 403)"},
        {"no host known", {kCFStreamErrorDomainNetwork, -1}, [](cf::ErrorContext*) {},
         "transfer with the server failed"},
        {"an unknown domain", {kCFStreamErrorDomainCustom, 7}, [](cf::ErrorContext*) {}, "error 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cf::ErrorContext context;
        c.context(&context);
        EXPECT_EQ(cf::error_text(c.error, context), c.text);
    }
}

TEST(ErrorText, AStreamThatHasNotFailedHasNoError) {
    streamtest::TempDir dir;
    CFURLRef url = streamtest::make_url("file://" + streamtest::escape(dir.write("a.txt", "abc")));
    CFReadStreamRef s = CFReadStreamCreateWithFile(nullptr, url);
    CFRelease(url);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFReadStreamCopyError(s), nullptr);
    ASSERT_TRUE(CFReadStreamOpen(s));
    EXPECT_EQ(CFReadStreamCopyError(s), nullptr);
    CFReadStreamClose(s);
    EXPECT_EQ(CFReadStreamCopyError(s), nullptr);
    CFRelease(s);
}

}  // namespace
