// The content codings a response may use when asked (Accept-Encoding):
// gzip and deflate with zlib, br with brotli, zstd with zstd.
#include "streams/content_decoder.h"

#include <brotli/decode.h>
#include <strings.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>

namespace cf {
namespace {

constexpr const char* kTrailing = "data after the end of the coded body";

// gzip (one member after another, as gzip itself allows) and deflate, which
// servers send in zlib's wrapping as the standard says, or raw.
class ZlibDecoder final : public ContentDecoder {
public:
    ZlibDecoder(std::string name, bool gzip) : ContentDecoder(std::move(name)), gzip_(gzip) {}
    ~ZlibDecoder() override {
        if (started_) {
            inflateEnd(&z_);
        }
    }

    bool decode(const uint8_t** in, size_t* in_len, uint8_t* out, size_t out_cap, size_t* written) override {
        *written = 0;
        if (done_ || !started_) {
            if (*in_len == 0) {
                return true;
            }
        }
        if (done_) {
            if (!gzip_ || (*in)[0] != 0x1f) {
                return fail(kTrailing);
            }
            inflateReset(&z_);
            done_ = false;
        }
        if (!started_ && !start((*in)[0])) {
            return fail("out of memory");
        }
        z_.next_in = const_cast<Bytef*>(*in);
        z_.avail_in = static_cast<uInt>(std::min<size_t>(*in_len, UINT_MAX));
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(std::min<size_t>(out_cap, UINT_MAX));
        uInt offered = z_.avail_in;
        uInt room = z_.avail_out;
        int rc = inflate(&z_, Z_NO_FLUSH);
        size_t used = offered - z_.avail_in;
        *in += used;
        *in_len -= used;
        *written = room - z_.avail_out;
        note_output(*written, out_cap);
        switch (rc) {
        case Z_OK:
        case Z_BUF_ERROR:  // no progress this time: more room or input needed
            return true;
        case Z_STREAM_END:
            done_ = true;
            return true;
        default:
            return fail(z_.msg != nullptr ? z_.msg : "corrupt data");
        }
    }

    bool finished() const override { return done_; }

private:
    // gzip's own header, or for deflate zlib's when the first byte can be
    // one (compression method 8, a window of at most 32 KiB), else raw.
    bool start(uint8_t first) {
        int bits = gzip_ ? 16 + MAX_WBITS : ((first & 0x0f) == 8 && (first >> 4) <= 7 ? MAX_WBITS : -MAX_WBITS);
        if (inflateInit2(&z_, bits) != Z_OK) {
            return false;
        }
        started_ = true;
        return true;
    }

    const bool gzip_;
    bool started_ = false;
    bool done_ = false;
    z_stream z_{};
};

class BrotliDecoder final : public ContentDecoder {
public:
    explicit BrotliDecoder(std::string name)
        : ContentDecoder(std::move(name)), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliDecoder() override {
        if (state_ != nullptr) {
            BrotliDecoderDestroyInstance(state_);
        }
    }

    bool decode(const uint8_t** in, size_t* in_len, uint8_t* out, size_t out_cap, size_t* written) override {
        *written = 0;
        if (state_ == nullptr) {
            return fail("out of memory");
        }
        if (done_) {
            return *in_len == 0 || fail(kTrailing);
        }
        size_t avail_out = out_cap;
        BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, in_len, in, &avail_out, &out, nullptr);
        *written = out_cap - avail_out;
        note_output(*written, out_cap);
        if (rc == BROTLI_DECODER_RESULT_ERROR) {
            return fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
        }
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            done_ = true;
            if (*in_len > 0) {
                return fail(kTrailing);
            }
        }
        return true;
    }

    bool finished() const override { return done_; }

private:
    BrotliDecoderState* state_;
    bool done_ = false;
};

// One frame after another, as zstd allows; a window of at most 8 MiB (what
// HTTP's zstd asks decoders to support), so that a body cannot make us
// allocate zstd's own limit of 128 MiB.
class ZstdDecoder final : public ContentDecoder {
public:
    explicit ZstdDecoder(std::string name) : ContentDecoder(std::move(name)), stream_(ZSTD_createDStream()) {
        if (stream_ != nullptr) {
            ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23);
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

    bool decode(const uint8_t** in, size_t* in_len, uint8_t* out, size_t out_cap, size_t* written) override {
        *written = 0;
        if (stream_ == nullptr) {
            return fail("out of memory");
        }
        if (*in_len == 0 && (done_ || out_cap == 0)) {
            return true;
        }
        ZSTD_inBuffer input = {*in, *in_len, 0};
        ZSTD_outBuffer output = {out, out_cap, 0};
        size_t rc = ZSTD_decompressStream(stream_, &output, &input);
        *in += input.pos;
        *in_len -= input.pos;
        *written = output.pos;
        note_output(*written, out_cap);
        if (ZSTD_isError(rc)) {
            return fail(ZSTD_getErrorName(rc));
        }
        // 0: a frame is complete and all of it given out.
        done_ = rc == 0;
        return true;
    }

    bool finished() const override { return done_; }

private:
    ZSTD_DStream* stream_;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::make(const std::string& content_encoding) {
    size_t first = content_encoding.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return nullptr;
    }
    size_t last = content_encoding.find_last_not_of(" \t");
    std::string coding = content_encoding.substr(first, last - first + 1);
    if (coding.find(',') != std::string::npos) {
        return nullptr;
    }
    for (char& c : coding) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (coding == "gzip" || coding == "x-gzip") {
        return std::make_unique<ZlibDecoder>(coding, true);
    }
    if (coding == "deflate") {
        return std::make_unique<ZlibDecoder>(coding, false);
    }
    if (coding == "br") {
        return std::make_unique<BrotliDecoder>(coding);
    }
    if (coding == "zstd") {
        return std::make_unique<ZstdDecoder>(coding);
    }
    return nullptr;
}

}  // namespace cf
