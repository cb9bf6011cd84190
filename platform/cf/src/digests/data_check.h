// Inside the stream framework: the digests a stream's data goes into as it
// arrives. A reader (engine thread for network streams, the main thread for
// files) owns one DataCheck: the caller's CFDigest, which may span several
// streams of one download, and the check against a digest the server sent
// with this response, which is this stream's alone.
#pragma once

#include <stdint.h>

#include <string>

#include "cf.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace cf {

// --- The caller's digest (digest.cpp) ----------------------------------
// OpenSSL's digest of an algorithm; null when unknown.
const EVP_MD* digest_md(CFDigestAlgorithm algorithm);
// Makes the stream about to open the only one that adds to d; returns its
// ticket. Main thread, at the stream's start.
uint64_t digest_claim(CFDigestRef d);
// The stream's data starts at position start of the resource: 0 starts the
// digest afresh, a position past its length leaves a gap.
void digest_start(CFDigestRef d, uint64_t ticket, int64_t start);
// Adds data found at position at; the part the digest already has is left
// out. Ignored when ticket is no longer the latest claim.
void digest_add(CFDigestRef d, uint64_t ticket, int64_t at, const void* data, size_t length);
// Whether the digest still reads bytes of a file that come before any
// stream's (CFDigestUpdateFromFile).
bool digest_reading_file(CFDigestRef d);

// The digest as lower-case hexadecimal.
std::string digest_hex(const unsigned char* value, size_t length);

// --- A digest the server sent (server_digest.cpp) -----------------------
struct ServerDigest {
    std::string field;      // the header field that carried it, e.g. "Repr-Digest"
    std::string algorithm;  // as the field names it, e.g. "sha-256" ("" for Content-MD5)
    CFDigestAlgorithm kind = 0;
    std::string expected;   // the raw digest it promises
};

// The strongest digest of the body that the response promises, in the
// order Repr-Digest, Content-Digest, Digest, Content-MD5; false when it
// promises none that applies (no such field, a status other than 2xx or a
// 206 or 204, a Content-Encoding, values that cannot be read).
bool server_digest_of(CFHTTPMessageRef response, ServerDigest* digest);

class DataCheck {
public:
    DataCheck() = default;
    ~DataCheck();
    DataCheck(const DataCheck&) = delete;
    DataCheck& operator=(const DataCheck&) = delete;

    // The caller's digest (retained) and whether a server's digest is
    // checked. Main thread, before the stream starts.
    void set_digest(CFDigestRef d);
    CFDigestRef digest() const { return digest_; }
    bool check_server = true;

    // Main thread, at the start: claims the caller's digest.
    void claim();
    // The data of the response begins at position start; digest: the
    // server's promise for it, or null. Reader's thread.
    void begin(int64_t start, const ServerDigest* server);
    // Data as the reader takes it, into both. Reader's thread.
    void add(const void* data, size_t length);
    // The same in two halves, for a reader whose consumer is on another
    // thread: the server's check as the data arrives (reader's thread), the
    // caller's digest as the consumer takes it, in the same order (the
    // consumer's thread, after begin in the order of a lock they share). So
    // the thread that receives does not copy the data a second time.
    void add_arrived(const void* data, size_t length);
    void add_taken(const void* data, size_t length);
    // At the end: false when the body differs from the server's digest;
    // *why then says how. Reader's thread.
    bool server_verdict(std::string* why);

private:
    CFDigestRef digest_ = nullptr;
    uint64_t ticket_ = 0;
    int64_t at_ = 0;
    int64_t taken_at_ = 0;  // add_taken's position
    bool begun_ = false;
    ServerDigest server_;
    EVP_MD_CTX* server_ctx_ = nullptr;
};

}  // namespace cf
