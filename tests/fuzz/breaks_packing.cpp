// Fuzz target: line-break conversion of a download's text and its packing
// into the output matrix of a real trell.xfer object.
//
// Input: byte 0 chooses the matrix (bits 0-1: 0 takes any geometry,
// otherwise the matrix keeps at most a width of 1 + bits 2-4 and a height
// of 1 + bits 5-7); the rest is the downloaded text.
//
// Checked: the conversion equals a plain reference (a CR LF pair becomes
// CR, any other LF becomes CR, every other byte stays), and the matrix is a
// one-plane char matrix of one row per line, as wide as the longest line
// (within the bounds it keeps), each row holding its line's bytes and zeros
// after them.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "norv_trell_xfer.h"
#include "trell_xfer.h"

extern "C" int norv_trell_xfer_main();

namespace {

void quiet_console(void*, void*, int, const char*) {}

struct Host {
    void* obj = nullptr;
    void* inner = nullptr;
    void* inputs = nullptr;
    void* outputs = nullptr;
    void* matrix = nullptr;
};

Host& host() {
    static Host h = [] {
        Host made;
        norv_set_console_handler(quiet_console, nullptr);
        norv_register_module("trell.xfer", norv_trell_xfer_main);
        made.obj = norv_object_create("trell.xfer", 0, nullptr);
        FUZZ_CHECK(made.obj != nullptr);
        made.inner = norv_trell_obex_trellob_get(made.obj);
        void* mop = norv_trell_obex_adornment_get(made.obj, _trell_sym_trell_mop);
        FUZZ_CHECK(made.inner != nullptr && mop != nullptr);
        made.inputs = trell_object_method(mop, _trell_sym_getinputlist);
        made.outputs = trell_object_method(mop, _trell_sym_getoutputlist);
        made.matrix = trell_object_method(made.outputs, _trell_sym_getindex, 0L);
        FUZZ_CHECK(made.matrix != nullptr);
        return made;
    }();
    return h;
}

std::string reference_convert(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
            out.push_back('\r');
            i++;
        } else if (in[i] == '\n') {
            out.push_back('\r');
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// The lines of a text whose line ends are CRs (an unterminated last line
// counts; a final CR starts no new line).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t cr = text.find('\r', start);
        if (cr == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, cr - start));
        start = cr + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Host& h = host();
    unsigned char shape = data[0];
    std::string text((const char*)data + 1, size - 1);

    // The conversion, as a finished download into the matrix runs it.
    norv_trell_xfer x{};
    x.dlbuffer = trell_handle_new((long)text.size());
    FUZZ_CHECK(x.dlbuffer != nullptr);
    if (!text.empty())
        memcpy(*x.dlbuffer, text.data(), text.size());
    trell_handle_lock(x.dlbuffer, 1);
    norv_trell_xfer_convert_breaks(&x);
    long n = trell_handle_size_get(x.dlbuffer);
    std::string converted(n > 0 ? *x.dlbuffer : "", (size_t)(n > 0 ? n : 0));
    FUZZ_CHECK(converted == reference_convert(text));

    // The packing, through the matrix operator's output list.
    long max_width = -1, max_height = -1;
    if (shape & 3) {
        max_width = 1 + ((shape >> 2) & 7);
        max_height = 1 + ((shape >> 5) & 7);
    }
    norv_matrix_set_max_dims(h.matrix, max_width, max_height);

    trell_attr_setlong(h.inner, gensym("dlbuffer"), (long)(intptr_t)x.dlbuffer);
    trell_attr_setlong(h.inner, gensym("dlsize"), n);
    long result = (long)(intptr_t)trell_object_method(h.inner, gensym("matrix_adapt"), h.inputs, h.outputs);
    trell_attr_setlong(h.inner, gensym("dlbuffer"), 0L);
    trell_attr_setlong(h.inner, gensym("dlsize"), 0L);
    trell_handle_lock(x.dlbuffer, 0);
    trell_handle_free(x.dlbuffer);
    // The lock state the matrix had (unlocked) is back.
    FUZZ_CHECK((long)(intptr_t)trell_object_method(h.matrix, _trell_sym_lock, 0L) == 0);

    trell_matrix_info info{};
    trell_object_method(h.matrix, _trell_sym_getinfo, &info);
    std::vector<std::string> lines = lines_of(converted);
    if (lines.empty()) {
        // An empty text gives one empty row: no earlier text stays behind.
        FUZZ_CHECK(result == 0 && info.type == _trell_sym_char && info.planecount == 1 && info.dimcount == 2 &&
                   info.dim[0] == 1 && info.dim[1] == 1);
        return 0;
    }
    long longest = 0;
    for (const std::string& l : lines)
        longest = std::max(longest, (long)l.size());
    long want_width = max_width < 0 ? longest : std::min(longest, max_width);
    long want_height = max_height < 0 ? (long)lines.size() : std::min((long)lines.size(), max_height);
    FUZZ_CHECK(info.type == _trell_sym_char && info.planecount == 1 && info.dimcount == 2);
    FUZZ_CHECK(info.dim[0] == want_width && info.dim[1] == want_height);

    char* cells = nullptr;
    trell_object_method(h.matrix, _trell_sym_getdata, &cells);
    if (want_width == 0) {
        // Only empty lines: a matrix of width 0 has no data to hold them.
        FUZZ_CHECK(result == kResultINVO && cells == nullptr);
        return 0;
    }
    FUZZ_CHECK(result == 0 && cells != nullptr);
    for (long r = 0; r < want_height; r++) {
        const std::string& line = lines[(size_t)r];
        const char* row = cells + r * info.dimstride[1];
        for (long c = 0; c < want_width; c++) {
            char want = c < (long)line.size() ? line[(size_t)c] : 0;
            FUZZ_CHECK(row[c] == want);
        }
    }
    return 0;
}
