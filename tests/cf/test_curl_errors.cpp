// The mapping of curl's results to stream errors, for the results the
// loopback servers cannot easily make happen, and for the order of the
// table's phases: FTP-only results stay out of other protocols.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include "cf.h"
#include "engine/curl_engine.h"

namespace {

// Each row pairs a curl result and the FTP flag with the expected domain and code.
// CURLE_LOGIN_DENIED appears with both flags: with FTP it is a refused login in the FTP domain,
// without it an unknown network error. CURLE_PARTIAL_FILE also appears twice, and there the flag
// must change nothing.
TEST(CurlErrors, ResultsMapToTheirRowOfTheErrorTable) {
    const struct {
        CURLcode rc;
        bool ftp;
        CFStreamErrorDomain domain;
        SInt32 error;
    } cases[] = {
        {CURLE_COULDNT_RESOLVE_PROXY, false, kCFStreamErrorDomainNetwork, kCFStreamErrorHostNotFound},
        {CURLE_OPERATION_TIMEDOUT, true, kCFStreamErrorDomainNetwork, kCFStreamErrorTimedOut},
        {CURLE_SSL_CIPHER, false, kCFStreamErrorDomainNetwork, kCFStreamErrorSecureConnectionFailed},
        {CURLE_PEER_FAILED_VERIFICATION, false, kCFStreamErrorDomainNetwork, kCFStreamErrorCertificateNotTrusted},
        {CURLE_PARTIAL_FILE, false, kCFStreamErrorDomainNetwork, kCFStreamErrorConnectionLost},
        {CURLE_PARTIAL_FILE, true, kCFStreamErrorDomainNetwork, kCFStreamErrorConnectionLost},
        {CURLE_HTTP2_STREAM, false, kCFStreamErrorDomainNetwork, kCFStreamErrorConnectionLost},
        {CURLE_WEIRD_SERVER_REPLY, true, kCFStreamErrorDomainNetwork, kCFStreamErrorBadServerResponse},
        {CURLE_LOGIN_DENIED, true, kCFStreamErrorDomainFTP, kCFStreamErrorFTPLoginRefused},
        {CURLE_LOGIN_DENIED, false, kCFStreamErrorDomainNetwork, kCFStreamErrorUnknown},
        {CURLE_FTP_COULDNT_RETR_FILE, true, kCFStreamErrorDomainFTP, kCFStreamErrorFTPFileUnavailable},
        {CURLE_REMOTE_DISK_FULL, true, kCFStreamErrorDomainFTP, kCFStreamErrorFTPStorageExceeded},
        {CURLE_UPLOAD_FAILED, true, kCFStreamErrorDomainFTP, kCFStreamErrorFTPFileNameNotAllowed},
        {CURLE_FTP_PORT_FAILED, true, kCFStreamErrorDomainFTP, kCFStreamErrorFTPNoDataConnection},
        {CURLE_OUT_OF_MEMORY, false, kCFStreamErrorDomainNetwork, kCFStreamErrorUnknown},
    };
    // No transfer is ever run on this handle, so it holds no server response and the rows depend
    // on the result and the flag alone.
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    for (const auto& c : cases) {
        CFStreamError e = cf::curl_engine_map_error(easy, c.rc, c.ftp);
        // Domain and code are compared separately because a code has meaning only within its
        // domain. The message adds the flag, since the curl text alone would not tell apart rows
        // that share a result. EXPECT rather than ASSERT lets the remaining rows run and the
        // handle be cleaned up after a mismatch.
        EXPECT_EQ(e.domain, c.domain) << curl_easy_strerror(c.rc) << (c.ftp ? " (ftp)" : "");
        EXPECT_EQ(e.error, c.error) << curl_easy_strerror(c.rc) << (c.ftp ? " (ftp)" : "");
    }
    curl_easy_cleanup(easy);
}

}  // namespace
