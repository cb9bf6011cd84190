// Inside the stream framework: decoding an HTTP body's content coding
// (gzip, deflate, br, zstd) as it arrives, with zlib, brotli and zstd.
//
// The HTTP reader decodes itself rather than let curl do it: curl 7.88.1
// keeps whatever a paused transfer's chunk decodes to (a 100 KiB chunk of
// text can become megabytes) and fails past 64 MiB, and it takes a stream
// that ends early, or a brotli stream followed by garbage, for a whole
// body. Here the output goes only where there is room, the input not yet
// decoded waits (at most one chunk), and the end of the body must be the
// end of the coded stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace cf {

class ContentDecoder {
public:
    virtual ~ContentDecoder() = default;

    // The decoder of a Content-Encoding value: one coding of gzip (or
    // x-gzip), deflate, br, zstd, in any case; null for identity, an
    // empty value, a list of several codings or one unknown here (the body
    // then goes out as it came).
    static std::unique_ptr<ContentDecoder> make(const std::string& content_encoding);

    // Decodes from *in (advanced past what was used) into out, at most
    // out_cap bytes (*written: how many). Stops when the input is used up
    // or out is full; false on corrupt input (why() says what).
    virtual bool decode(const uint8_t** in, size_t* in_len, uint8_t* out, size_t out_cap, size_t* written) = 0;
    // The last decode filled its output: the decoder may hold more output
    // for the same input, to be had by a decode without new input.
    bool may_hold_output() const { return full_; }
    // The coded stream has reached its end.
    virtual bool finished() const = 0;

    // The coding's name as the response gave it (gzip, deflate, br, zstd).
    const std::string& name() const { return name_; }
    // Why decoding failed, e.g. "invalid block type".
    const std::string& why() const { return why_; }

protected:
    explicit ContentDecoder(std::string name) : name_(std::move(name)) {}
    void note_output(size_t written, size_t cap) { full_ = cap > 0 && written == cap; }
    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }

private:
    std::string name_;
    std::string why_;
    bool full_ = false;
};

}  // namespace cf
