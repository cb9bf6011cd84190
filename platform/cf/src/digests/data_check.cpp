// What a stream's data goes into as it arrives: the caller's digest and
// the check against the server's.
#include <openssl/evp.h>

#include "digests/data_check.h"

namespace cf {
// Runs arriving data through up to two digests: the caller's, reached through a ticket, and an
// OpenSSL context compared with what the server announced. begin fixes the starting offset, the
// add calls move it on, and server_verdict closes the server side.
DataCheck::~DataCheck() {
    EVP_MD_CTX_free(server_ctx_);
    if (digest_ != nullptr) {
        CFRelease(digest_);
    }
}

void DataCheck::set_digest(CFDigestRef d) {
    // The new one is retained before the old is released, so setting the same digest again cannot
    // free it in between.
    if (d != nullptr) {
        CFRetain(d);
    }
    if (digest_ != nullptr) {
        CFRelease(digest_);
    }
    digest_ = d;
}

void DataCheck::claim() {
    if (digest_ != nullptr) {
        ticket_ = digest_claim(digest_);
    }
}

void DataCheck::begin(int64_t start, const ServerDigest* server) {
    at_ = start;
    taken_at_ = start;
    begun_ = true;
    if (digest_ != nullptr) {
        digest_start(digest_, ticket_, start);
    }
    EVP_MD_CTX_free(server_ctx_);
    server_ctx_ = nullptr;
    if (server != nullptr && check_server) {
        // A kind without an EVP_MD or a failed setup leaves server_ctx_ null, and server_verdict
        // then has nothing to compare and returns true.
        const EVP_MD* md = digest_md(server->kind);
        server_ctx_ = md != nullptr ? EVP_MD_CTX_new() : nullptr;
        if (server_ctx_ != nullptr && EVP_DigestInit_ex(server_ctx_, md, nullptr) != 1) {
            EVP_MD_CTX_free(server_ctx_);
            server_ctx_ = nullptr;
        }
        if (server_ctx_ != nullptr) {
            server_ = *server;
        }
    }
}

void DataCheck::add(const void* data, size_t length) {
    if (!begun_) {
        begin(0, nullptr);
    }
    if (digest_ != nullptr) {
        digest_add(digest_, ticket_, at_, data, length);
    }
    at_ += static_cast<int64_t>(length);
    if (server_ctx_ != nullptr) {
        EVP_DigestUpdate(server_ctx_, data, length);
    }
}

void DataCheck::add_arrived(const void* data, size_t length) {
    if (!begun_) {
        begin(0, nullptr);
    }
    at_ += static_cast<int64_t>(length);
    if (server_ctx_ != nullptr) {
        EVP_DigestUpdate(server_ctx_, data, length);
    }
}

// Counts apart from at_: after begin(0), 300 bytes arrived and 100 taken leave at_ at 300 and
// taken_at_ at 100. add does not move taken_at_.
void DataCheck::add_taken(const void* data, size_t length) {
    if (digest_ != nullptr) {
        digest_add(digest_, ticket_, taken_at_, data, length);
    }
    taken_at_ += static_cast<int64_t>(length);
}

// Finishes the context, so a second call returns true without comparing. why is written only on
// false.
bool DataCheck::server_verdict(std::string* why) {
    if (server_ctx_ == nullptr) {
        return true;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool done = EVP_DigestFinal_ex(server_ctx_, value, &size) == 1;
    EVP_MD_CTX_free(server_ctx_);
    server_ctx_ = nullptr;
    // expected holds raw digest bytes, not hex; the hex is made only for the message.
    if (!done || std::string(reinterpret_cast<char*>(value), size) == server_.expected) {
        return true;
    }
    *why = "its " + server_.field + (server_.algorithm.empty() ? "" : " " + server_.algorithm) + " is " +
           digest_hex(reinterpret_cast<const unsigned char*>(server_.expected.data()), server_.expected.size()) +
           ", the data's is " + digest_hex(value, size);
    return false;
}

}  // namespace cf
