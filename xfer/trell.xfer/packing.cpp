// Text into the output matrix: the method matrix_adapt of the inner class.
// The text is bytes; a CR (13) ends a line and belongs to no line, the last
// line may lack one, and every other byte (LF and 0 included) is part of its
// line. The matrix gets one row per line, as wide as the longest line, and
// the cells beyond a short line stay 0:
//
//   "a\rbb\r"  ->  2 x 2:  a 0
//                          b b
#include <stdint.h>
#include <string.h>

#include "trell_xfer.h"

enum { kCR = 13 };

static long min_long(long a, long b) {
    return a < b ? a : b;
}

// One pass over the text: the longest line (its CR not counted) and the
// number of lines, an unterminated last line included.
static void trell_xfer_count_lines(const char* text, long n, long* longest, long* lines) {
    const char* p = text;
    const char* end = text + n;
    long max = 0;
    long count = 0;
    while (p < end) {
        const char* cr = (const char*)memchr(p, kCR, (size_t)(end - p));
        long len = (cr ? cr : end) - p;
        if (len > max)
            max = len;
        count++;
        if (!cr)
            break;
        p = cr + 1;
    }
    *longest = max;
    *lines = count;
}

// Runs after a download into the matrix has finished (called by selector on
// the inner object, with the matrix operator's input and output lists).
// Resizes the output matrix to the text and packs the text into it. Returns
// 0; INVP without an object or output matrix; INVO when the matrix has no
// data after locking (it keeps the new geometry and its old lock state).
// An empty text gives one empty row: the matrix must not keep an earlier
// download's text after this one succeeded, and a dimension of size 0
// would leave it without data.
long trell_xfer_tomatrix_adapt(trell_xfer* x, void* inputs, void* outputs) {
    (void)inputs;
    void* matrix = outputs ? trell_object_method(outputs, _trell_sym_getindex, 0L) : nullptr;
    if (!x || !matrix)
        return kResultINVP;

    trell_matrix_info info;
    memset(&info, 0, sizeof info);
    trell_object_method(matrix, _trell_sym_getinfo, &info);

    norv_handle text = (norv_handle)trell_attr_getlong(x, gensym("dlbuffer"));
    long n = trell_attr_getlong(x, gensym("dlsize"));
    long longest = 0;
    long lines = 0;
    if (text && *text && n > 0)
        trell_xfer_count_lines(*text, n, &longest, &lines);
    if (longest == 0 && lines == 0) {
        longest = 1;
        lines = 1;
    }

    info.type = _trell_sym_char;
    info.planecount = 1;
    info.dimcount = 2;
    info.dim[0] = longest;
    info.dim[1] = lines;
    trell_object_method(matrix, _trell_sym_setinfo, &info);
    trell_object_method(matrix, _trell_sym_getinfo, &info);

    long was_locked = (long)(intptr_t)trell_object_method(matrix, _trell_sym_lock, 1L);
    char* data = nullptr;
    trell_object_method(matrix, _trell_sym_getdata, &data);

    long result = 0;
    if (!data) {
        result = kResultINVO;
    } else {
        trell_object_method(matrix, _trell_sym_clear);
        // A matrix may keep a smaller geometry than asked for: write only
        // inside what it reports.
        long have_width = info.dimcount >= 1 ? info.dim[0] : 0;
        long have_height = info.dimcount >= 2 ? info.dim[1] : (info.dimcount == 1 ? 1 : 0);
        long dim[2] = {min_long(longest, have_width < 0 ? 0 : have_width),
                       min_long(lines, have_height < 0 ? 0 : have_height)};
        trell_xfer_packmatrix(x, 2, dim, &info, data);
    }
    trell_object_method(matrix, _trell_sym_lock, was_locked);
    return result;
}

// Walks the dimensions down to two-dimensional slices (width first in dim)
// and packs each slice from the start of the text. A one-dimensional matrix
// is packed as one row; only char matrices are written.
void trell_xfer_packmatrix(trell_xfer* x, long dimcount, long* dim, trell_matrix_info* info, char* bp) {
    if (dimcount < 1)
        return;
    if (dimcount == 1) {
        dim[1] = 1;
        dimcount = 2;
    }
    if (dimcount == 2) {
        if (info->type == _trell_sym_char)
            trell_xfer_read_char(x, dim, info, bp);
        return;
    }
    for (long i = 0; i < dim[dimcount - 1]; i++)
        trell_xfer_packmatrix(x, dimcount - 1, dim, info, bp + i * info->dimstride[dimcount - 1]);
}

// Packs the text into a dim[0] by dim[1] char slice at bp, one line per row,
// with the plane count and row stride that info reports. A line longer than
// the width is cut there. Returns the bytes of text left over (0 or less
// when it was used up). Reads no byte beyond the text.
long trell_xfer_read_char(trell_xfer* x, long* dim, trell_matrix_info* info, char* bp) {
    long width = dim[0];
    long height = dim[1];
    long planes = info->planecount;
    long rowstride = info->dimstride[1];
    long left = x->dlsize;
    norv_handle text = (norv_handle)x->dlbuffer;
    if (left == 0 || height <= 0 || left < 0 || !text || !*text)
        return left;

    const char* p = *text;
    for (long r = 0;; r++) {
        char* row = bp + r * rowstride;
        bool line_ended = false;  // a CR ended the row
        long col = 0;
        if (planes == 1) {
            long span = min_long(width, left);
            const char* cr = span > 0 ? (const char*)memchr(p, kCR, (size_t)span) : nullptr;
            if (cr) {
                long len = cr - p;
                memcpy(row, p, (size_t)len);
                p += len + 1;
                left -= len + 1;
                line_ended = true;
            } else {
                memcpy(row, p, (size_t)span);
                p += span;
                left -= span;
                col = span;
            }
        } else {
            while (col < width && left > 0 && !line_ended) {
                char* cell = row + col * planes;
                for (long k = 0; k < planes && left > 0; k++) {
                    char c = *p++;
                    left--;
                    if (c == kCR) {
                        line_ended = true;
                        break;
                    }
                    cell[k] = c;
                }
                if (!line_ended)
                    col++;
            }
        }
        // The row is full: the rest of its line, up to and including its
        // CR, has no place in the matrix.
        if (!line_ended && col >= width && left > 0) {
            const char* cr = (const char*)memchr(p, kCR, (size_t)left);
            long skip = cr ? (cr - p) + 1 : left;
            p += skip;
            left -= skip;
        }
        if (r == height - 1 || left <= 0)
            break;
    }
    return left;
}
