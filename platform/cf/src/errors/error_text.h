// Inside the stream framework: what a stream knows about its failure (the
// server, the file, the system's errno, the certificate check, the FTP
// server's reply) and the one routine that turns an error and that context
// into the readable text of CFReadStreamCopyError / CFWriteStreamCopyError.
// The texts are listed in ERRORS.md.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "cf.h"

namespace cf {

struct ErrorContext {
    std::string scheme;       // the scheme of the URL the transfer ended on
    std::string host;         // the server (or proxy) the error concerns
    std::string proxy;        // "HOST port N" of the proxy the transfer went through, "" when none
    long port = 0;            // its port, 0 when unknown
    std::string path;         // the local file of a file stream
    int os_errno = 0;         // the system's errno behind the failure, 0 when none
    long verify_result = 0;   // the certificate check's X509 result, 0 when it passed
    long proxy_code = 0;      // a proxy's answer to CONNECT when it refused the tunnel
    bool connected = false;   // a connection had been made before the failure
    double seconds = 0;       // the timeout that expired
    std::string reply;        // FTP: the last refusal (4xx/5xx) of the server
    std::string detail;       // curl's message, or the stream's own reason
    std::string digests;      // the digests of data that did not match (own text, never cut)
    // The passwords the stream knows (its login, the one written into its
    // URL, as written and decoded): never part of a text. Wiped with the
    // context, and so with every copy of it.
    std::vector<std::string> secrets;

    ErrorContext() = default;
    ErrorContext(const ErrorContext&) = default;
    ErrorContext& operator=(const ErrorContext& other) {
        if (this != &other) {
            wipe_secrets();
            scheme = other.scheme, host = other.host, proxy = other.proxy, port = other.port, path = other.path;
            os_errno = other.os_errno, verify_result = other.verify_result, proxy_code = other.proxy_code;
            connected = other.connected, seconds = other.seconds, reply = other.reply, detail = other.detail;
            digests = other.digests;
            secrets = other.secrets;
        }
        return *this;
    }
    ~ErrorContext() { wipe_secrets(); }
    void wipe_secrets();
    // Adds a password, and the password written into url (an ftp or http
    // URL's "user:password@"), as written and decoded.
    void add_secret(const std::string& password);
    void add_url_secret(const std::string& url);
};

// The readable cause of error, e.g. "connection refused by 127.0.0.1 port 1"
// or "server said: 530 Login incorrect."; valid UTF-8 without control
// characters, at most a few hundred bytes.
std::string error_text(CFStreamError error, const ErrorContext& context);

// Fills context from a transfer that curl has just failed (its handle still
// valid): the host and port of the URL it ended on, or those curl names in
// its message, the errno, the certificate result, the proxy's answer.
// error_buffer is curl's CURLOPT_ERRORBUFFER text ("" when none).
void error_context_from_curl(ErrorContext* context, CURL* easy, const char* error_buffer);

// Keeps an FTP server reply line when it is a refusal (4xx or 5xx).
void error_context_note_reply(ErrorContext* context, const char* line, size_t len);

}  // namespace cf
