// Converting the line breaks of a 64 MiB text with CR LF line ends and
// packing it into the output matrix, beside a plain copy of the same bytes.
// Prints each time (the best of several runs) and its ratio to the copy.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "norv_trell_xfer.h"
#include "trell_xfer.h"

extern "C" int norv_trell_xfer_main();

namespace {

const long kTextSize = 64L << 20;
const int kRuns = 5;

// Lines of 40 to 78 letters, each ended by CR LF, like ordinary text.
std::vector<char> make_text() {
    std::vector<char> text;
    text.reserve((size_t)kTextSize);
    long line = 0;
    while ((long)text.size() < kTextSize) {
        long len = 40 + (line * 7) % 39;
        for (long i = 0; i < len && (long)text.size() < kTextSize; i++)
            text.push_back((char)('a' + (line + i) % 26));
        text.push_back('\r');
        text.push_back('\n');
        line++;
    }
    text.resize((size_t)kTextSize);
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    norv_set_console_handler([](void*, void*, int, const char* text) { fprintf(stderr, "%s\n", text); },
                             nullptr);
    norv_register_module("trell.xfer", norv_trell_xfer_main);
    norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
    if (!x) {
        fprintf(stderr, "convert_pack_bench: could not create trell.xfer\n");
        return 1;
    }
    const std::vector<char> text = make_text();
    std::vector<char> copy(text.size(), 1);  // touched, so the copy pays no page faults

    void* matrix = norv_object_output_matrix(x);
    trell_matrix_info info{};
    double copy_best = 1e9, convert_best = 1e9, pack_best = 1e9, host_best = 1e9;
    long converted_size = 0;
    for (int run = 0; run < kRuns; run++) {
        auto t0 = std::chrono::steady_clock::now();
        memcpy(copy.data(), text.data(), text.size());
        copy_best = std::min(copy_best, seconds_since(t0));

        if (trell_handle_size_set(x->dlbuffer, kTextSize) != 0) {
            fprintf(stderr, "convert_pack_bench: out of memory\n");
            return 1;
        }
        memcpy(*x->dlbuffer, text.data(), text.size());
        trell_handle_lock(x->dlbuffer, 1);
        t0 = std::chrono::steady_clock::now();
        norv_trell_xfer_convert_breaks(x);
        convert_best = std::min(convert_best, seconds_since(t0));
        converted_size = trell_handle_size_get(x->dlbuffer);

        // What a finished download into the matrix does next.
        void* mop = norv_trell_obex_adornment_get(x, _trell_sym_trell_mop);
        void* inner = norv_trell_obex_trellob_get(x);
        trell_attr_setlong(inner, gensym("dlbuffer"), (long)(intptr_t)x->dlbuffer);
        trell_attr_setlong(inner, gensym("dlsize"), converted_size);
        void* outputs = trell_object_method(mop, _trell_sym_getoutputlist);
        void* inputs = trell_object_method(mop, _trell_sym_getinputlist);
        t0 = std::chrono::steady_clock::now();
        trell_object_method(inner, gensym("matrix_adapt"), inputs, outputs);
        pack_best = std::min(pack_best, seconds_since(t0));
        trell_handle_lock(x->dlbuffer, 0);

        // The host's share of the packing: a new geometry gives the matrix
        // new zero-filled data, which the packing then clears and writes.
        trell_object_method(matrix, _trell_sym_getinfo, &info);
        t0 = std::chrono::steady_clock::now();
        trell_object_method(matrix, _trell_sym_setinfo, &info);
        char* data = nullptr;
        trell_object_method(matrix, _trell_sym_getdata, &data);
        trell_object_method(matrix, _trell_sym_clear);
        host_best = std::min(host_best, seconds_since(t0));
    }
    printf("text: %ld bytes, CR LF line ends; converted: %ld bytes; matrix %ld x %ld\n", kTextSize,
           converted_size, info.dim[0], info.dim[1]);
    printf("copy       %8.2f ms\n", copy_best * 1e3);
    printf("conversion %8.2f ms   ratio to copy %.2f\n", convert_best * 1e3, convert_best / copy_best);
    printf("packing    %8.2f ms   ratio to copy %.2f\n", pack_best * 1e3, pack_best / copy_best);
    printf("  of which the host's resize and clear of the %ld-byte matrix: %.2f ms (ratio %.2f)\n", info.size,
           host_best * 1e3, host_best / copy_best);
    printf("  the rest, counting and writing the lines: %.2f ms (ratio %.2f)\n", (pack_best - host_best) * 1e3,
           (pack_best - host_best) / copy_best);
    freeobject(x);
    return 0;
}
