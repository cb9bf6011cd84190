// Fuzz target: the FTP listing parser and the object's listing renderer.
//
// Input: byte 0 gives the number n (0-15) of chunk sizes that follow in
// bytes 1..n (each 1-256 bytes, used in turn); the rest is the raw listing.
// The listing is fed to norv_trell_xfer_render_listing the way the
// download's bytes-available events do (each read behind the pending bytes
// of the previous one, never more than the buffer has room for), once in
// reads that fill the buffer and once in the chunks the input asks for.
//
// Checked: the parser keeps its contract (-1, 0, or at most the bytes given;
// values of the documented kinds) within a transfer and outside of one, every rendered line ends in its one LF
// within the line buffer, and the split does not change the outcome, the
// text or the bytes left pending.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "listing/ftp_listing_state.h"
#include "fuzz_check.h"
#include "listing.h"
#include "download_internal.h"

extern "C" int norv_trell_xfer_main();

namespace {

void quiet_console(void*, void*, int, const char*) {}

norv_trell_xfer* listing_object() {
    static norv_trell_xfer* x = [] {
        setenv("TZ", "UTC", 1);
        tzset();
        norv_set_console_handler(quiet_console, nullptr);
        norv_register_module("trell.xfer", norv_trell_xfer_main);
        auto* obj = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
        FUZZ_CHECK(obj != nullptr);
        return obj;
    }();
    return x;
}

// What one feeding gave.
struct Rendered {
    bool ok = true;  // every call rendered
    std::string text;
    std::string pending;
};

// Feeds raw through render_listing into the matrix text of x. sizes empty:
// every read fills the buffer.
Rendered feed(norv_trell_xfer* x, xfer_info* info, const std::string& raw, const std::vector<long>& sizes) {
    cf::ListingScope transfer;  // each feeding is a transfer of its own to the parser
    char name[kXferTextMax] = "";
    FUZZ_CHECK(norv_trell_xfer_open_destination(x, nullptr, ps_matrix, name) == ps_matrix);
    if (x->dlbuffer)
        trell_handle_size_set(x->dlbuffer, 0);
    info->pending = 0;
    Rendered out;
    size_t at = 0;
    size_t turn = 0;
    while (at < raw.size()) {
        long room = kXferBufferSize - info->pending;
        FUZZ_CHECK(room > 0);
        long n = sizes.empty() ? room : sizes[turn++ % sizes.size()];
        if (n > room)
            n = room;
        if ((size_t)n > raw.size() - at)
            n = (long)(raw.size() - at);
        memcpy(info->buffer + info->pending, raw.data() + at, (size_t)n);
        at += (size_t)n;
        if (!norv_trell_xfer_render_listing(x, info, n)) {
            out.ok = false;
            break;
        }
        FUZZ_CHECK(info->pending >= 0 && info->pending < kXferBufferSize);
    }
    if (out.ok)
        out.pending.assign((const char*)info->buffer, (size_t)info->pending);
    // The end of the data renders a last line without its line end.
    if (out.ok && !norv_trell_xfer_finish_listing(x, info))
        out.ok = false;
    FUZZ_CHECK(!out.ok || info->pending == 0);
    long n = x->dlbuffer ? trell_handle_size_get(x->dlbuffer) : 0;
    if (n > 0)
        out.text.assign(*x->dlbuffer, (size_t)n);
    norv_trell_xfer_discard_destination(x);
    return out;
}

// Walks the parser over raw line by line and checks what it returns;
// within one transfer, or each line on its own (outside every transfer).
void check_parser(const std::string& raw, bool transfer) {
    std::optional<cf::ListingScope> scope;
    if (transfer)
        scope.emplace();
    const UInt8* p = (const UInt8*)raw.data();
    CFIndex left = (CFIndex)raw.size();
    while (left > 0) {
        CFDictionaryRef entry = nullptr;
        CFIndex consumed = CFFTPCreateParsedResourceListing(nullptr, p, left, &entry);
        FUZZ_CHECK(consumed >= -1 && consumed <= left);
        FUZZ_CHECK(consumed > 0 || entry == nullptr);
        if (entry) {
            struct {
                CFStringRef key;
                CFTypeID type;
            } kinds[] = {
                {kCFFTPResourceMode, CFNumberGetTypeID()},   {kCFFTPResourceName, CFStringGetTypeID()},
                {kCFFTPResourceOwner, CFStringGetTypeID()},  {kCFFTPResourceGroup, CFStringGetTypeID()},
                {kCFFTPResourceLink, CFStringGetTypeID()},   {kCFFTPResourceSize, CFNumberGetTypeID()},
                {kCFFTPResourceType, CFNumberGetTypeID()},   {kCFFTPResourceModDate, CFDateGetTypeID()},
            };
            for (const auto& k : kinds) {
                CFTypeRef v = CFDictionaryGetValue(entry, k.key);
                FUZZ_CHECK(v == nullptr || CFGetTypeID(v) == k.type);
            }
            char line[kListingLineSize];
            long len = listing_render_entry(entry, line);
            FUZZ_CHECK(len >= 0 && len < kListingLineSize);
            FUZZ_CHECK((long)strlen(line) == len);
            if (len > 0) {
                FUZZ_CHECK(line[len - 1] == '\n');
                FUZZ_CHECK(memchr(line, '\n', (size_t)len) == line + len - 1);
            }
            CFRelease(entry);
        }
        if (consumed <= 0)
            break;
        p += consumed;
        left -= consumed;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t count = data[0] & 15;
    if (size < 1 + count)
        return 0;
    std::vector<long> sizes;
    for (size_t i = 0; i < count; i++)
        sizes.push_back(1 + (long)data[1 + i]);
    std::string raw((const char*)data + 1 + count, size - 1 - count);

    check_parser(raw, true);
    check_parser(raw, false);

    norv_trell_xfer* x = listing_object();
    xfer_info* info = norv_trell_xfer_transfer_new(x);
    FUZZ_CHECK(info != nullptr);
    Rendered whole = feed(x, info, raw, {});
    Rendered split = feed(x, info, raw, sizes);
    norv_trell_xfer_transfer_free(info);

    FUZZ_CHECK(whole.ok == split.ok);
    if (whole.ok) {
        FUZZ_CHECK(whole.text == split.text);
        FUZZ_CHECK(whole.pending == split.pending);
    }
    return 0;
}
