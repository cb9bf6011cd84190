// Line-break normalisation of the text buffer, so that every line end is a
// single CR, the one line end the matrix packing knows:
//   "a\r\nb\nc\rd"  ->  "a\rb\rc\rd"
// A CR LF pair becomes one CR, any other LF becomes a CR, every other byte
// keeps its value and order. No line end is added or removed.
#include <string.h>

#include "norv_trell_xfer.h"

enum { kCR = 13, kLF = 10 };

// Runs once per download into the matrix, after its last byte, while the
// caller holds dlbuffer locked. Works in place in one pass, a read index
// ahead of a write index, and resizes the handle at most once, only when a
// pair was merged. A null record or buffer is accepted and nothing happens.
void norv_trell_xfer_convert_breaks(norv_trell_xfer* x) {
    if (!x || !x->dlbuffer)
        return;
    long n = trell_handle_size_get(x->dlbuffer);
    if (n <= 0)
        return;

    char* text = *x->dlbuffer;
    long r = 0;  // next byte to examine
    long w = 0;  // where it goes
    while (r < n) {
        const char* lf = (const char*)memchr(text + r, kLF, (size_t)(n - r));
        long end = lf ? lf - text : n;  // the bytes [r, end) hold no LF and stay as they are
        // A CR just before this LF, among the bytes still to be examined, is
        // the first half of a pair: it stays and the LF goes. Otherwise the LF
        // becomes a CR.
        bool pair = lf && end > r && text[end - 1] == kCR;
        if (w != r)
            memmove(text + w, text + r, (size_t)(end - r));
        w += end - r;
        if (!lf)
            break;
        if (!pair)
            text[w++] = kCR;
        r = end + 1;
    }
    if (w != n)
        trell_handle_size_set(x->dlbuffer, w);
}
