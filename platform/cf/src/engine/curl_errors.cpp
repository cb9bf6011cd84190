// The mapping of curl's results to the stream errors, from the curl column
// of the error table (cf_stream_errors.h).
#include <errno.h>
#include <string.h>

#include "engine/engine.h"

namespace cf {
namespace {

// When a row's curl results are tried: for SFTP before all others, before
// an FTP server's own refusal, for FTP only after it, or after it for any
// protocol.
enum CurlPhase { kCurlNone, kCurlSsh, kCurlEarly, kCurlFtp, kCurlLate };

struct CurlRow {
    CFStreamErrorDomain domain;
    SInt32 number;
    CurlPhase phase;
    CURLcode results[16];  // ended by CURLE_OK, which is no failure
};

#define CF_CURL_NONE kCurlNone, {}
#define CF_CURL_SSH(...) kCurlSsh, {__VA_ARGS__}
#define CF_CURL_EARLY(...) kCurlEarly, {__VA_ARGS__}
#define CF_CURL_FTP(...) kCurlFtp, {__VA_ARGS__}
#define CF_CURL_LATE(...) kCurlLate, {__VA_ARGS__}
#define CF_CURL_ROW(name, domain, number, retryable, exit, curl, ...) {kCFStreamErrorDomain##domain, number, curl},
const CurlRow kCurlRows[] = {CF_STREAM_ERRORS(CF_CURL_ROW)};
#undef CF_CURL_ROW

// The error of the row of phase that lists rc.
bool mapped(CurlPhase phase, CURLcode rc, CFStreamError* error) {
    for (const CurlRow& row : kCurlRows) {
        if (row.phase != phase) {
            continue;
        }
        for (CURLcode r : row.results) {
            if (r == CURLE_OK) {
                break;
            }
            if (r == rc) {
                *error = CFStreamError{row.domain, row.number};
                return true;
            }
        }
    }
    return false;
}

}  // namespace

CFStreamError curl_engine_map_error(CURL* easy, CURLcode rc, bool ftp) {
    CurlTransfer* owner = owner_of(easy);
    // One of our own allocations for the transfer failed (curl's own end
    // of memory keeps its row of the table).
    if (owner != nullptr && owner->out_of_memory) {
        return CFStreamError{kCFStreamErrorDomainPOSIX, ENOMEM};
    }
    if (owner != nullptr && owner->socket_errno != 0) {
        return CFStreamError{kCFStreamErrorDomainPOSIX, owner->socket_errno};
    }
    CFStreamError error;
    // An HTTP/2 stream that ended uncleanly is a transfer broken off
    // (-1005, its row), unless the stream was reset for a malformed
    // response (PROTOCOL_ERROR: an invalid Content-Length or field, by the
    // server or by the HTTP/2 library on our side), which is a bad response
    // as over HTTP/1.1.
    if (rc == CURLE_HTTP2_STREAM && owner != nullptr && strstr(owner->error_buffer, "PROTOCOL_ERROR") != nullptr) {
        return CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorBadServerResponse};
    }
    bool ssh = owner != nullptr && owner->ssh;
    if (ssh && mapped(kCurlSsh, rc, &error)) {
        return error;
    }
    if (mapped(kCurlEarly, rc, &error)) {
        return error;
    }
    // SFTP has no reply codes: its server's statuses are curl's results.
    if (ftp && !ssh) {
        long reply = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
        if (reply >= 400 && reply <= 599) {
            return CFStreamError{kCFStreamErrorDomainFTP, static_cast<SInt32>(reply)};
        }
        if (mapped(kCurlFtp, rc, &error)) {
            return error;
        }
    }
    if (mapped(kCurlLate, rc, &error)) {
        return error;
    }
    return CFStreamError{kCFStreamErrorDomainNetwork, kCFStreamErrorUnknown};
}

}  // namespace cf
