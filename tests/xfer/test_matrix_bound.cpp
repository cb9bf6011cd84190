// The lines of a download into the matrix, followed chunk by chunk as they
// arrive, are the lines the matrix gets at the end: the same count and the
// same longest line, whatever the chunks and line ends.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "download_internal.h"

namespace {

// Lines and longest line of the text as the matrix takes it: after the
// conversion when converting (LF and CR LF become CR), then CR-ended lines,
// an unterminated last one included.
void reference_geometry(std::string t, bool convert, int64_t* lines, int64_t* longest) {
    if (convert) {
        std::string c;
        for (size_t i = 0; i < t.size(); i++) {
            if (t[i] == '\n' && i > 0 && t[i - 1] == '\r')
                continue;
            c += t[i] == '\n' ? '\r' : t[i];
        }
        t = c;
    }
    *lines = 0;
    *longest = 0;
    int64_t len = 0;
    for (char ch : t) {
        if (ch == '\r') {
            *longest = std::max(*longest, len);
            ++*lines;
            len = 0;
        } else {
            len++;
        }
    }
    if (len > 0) {
        *longest = std::max(*longest, len);
        ++*lines;
    }
}

TEST(MatrixBound, LinesFollowedAsTheyArriveAreTheMatrixLines) {
    if (ps_matrix == nullptr)
        ps_matrix = gensym("matrix");
    std::mt19937 rng(7);
    const char alphabet[] = {'a', 'b', '\r', '\n'};
    for (int round = 0; round < 2000; round++) {
        std::string text;
        int n = (int)(rng() % 40);
        for (int i = 0; i < n; i++)
            text += alphabet[rng() % 4];
        for (bool convert : {false, true}) {
            norv_trell_xfer x{};
            xfer_info* info = norv_trell_xfer_transfer_new(&x);
            ASSERT_NE(info, nullptr);
            x.info = info;
            char name[kXferTextMax] = "";
            ASSERT_TRUE(norv_trell_xfer_open_destination(&x, nullptr, ps_matrix, name));
            x.url_dl = gensym("http://127.0.0.1/t.txt");
            x.convert = convert;
            for (size_t at = 0; at < text.size();) {
                size_t piece = std::min(text.size() - at, (size_t)(1 + rng() % 5));
                ASSERT_TRUE(norv_trell_xfer_store_data(&x, text.data() + at, (long)piece));
                at += piece;
            }
            int64_t lines = 0, longest = 0;
            reference_geometry(text, convert, &lines, &longest);
            int64_t rows = info->text_lines + (info->text_line > 0 ? 1 : 0);
            int64_t width = std::max(info->text_longest, info->text_line);
            EXPECT_EQ(rows, lines) << "convert " << convert << " text of " << text.size();
            EXPECT_EQ(width, longest) << "convert " << convert << " text of " << text.size();
            EXPECT_EQ(trell_handle_size_get(x.dlbuffer), (long)text.size());
            trell_handle_free(x.dlbuffer);
            norv_trell_xfer_transfer_free(info);
        }
    }
}

}  // namespace
