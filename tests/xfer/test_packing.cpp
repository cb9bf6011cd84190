// Packing text into the output matrix, one line per row, through the real
// host matrices of a trell.xfer object.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "host_capture.h"
#include "norv_trell_xfer.h"
#include "trell_xfer.h"

namespace {

using namespace std::string_literals;

std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r')
            out += "<CR>";
        else if (c < 0x20 || c > 0x7e)
            out += "<" + std::to_string(c) + ">";
        else
            out += (char)c;
    }
    return out;
}

// What a matrix holds: its geometry and each row's bytes (width bytes).
struct MatrixView {
    norv_symbol* type = nullptr;
    long planes = 0;
    long dimcount = 0;
    long width = 0;
    long height = 0;
    std::vector<std::string> rows;
    bool has_data = false;
    bool only_cells_written = true;  // every byte outside the cells is 0
};

class Packing : public ::testing::Test {
protected:
    void SetUp() override {
        register_trell_xfer();
        obj_ = norv_object_create("trell.xfer", 0, nullptr);
        ASSERT_NE(obj_, nullptr);
        inner_ = norv_trell_obex_trellob_get(obj_);
        mop_ = norv_trell_obex_adornment_get(obj_, _trell_sym_trell_mop);
        ASSERT_NE(inner_, nullptr);
        ASSERT_NE(mop_, nullptr);
        outputs_ = trell_object_method(mop_, _trell_sym_getoutputlist);
        inputs_ = trell_object_method(mop_, _trell_sym_getinputlist);
        matrix_ = trell_object_method(outputs_, _trell_sym_getindex, 0L);
        ASSERT_NE(matrix_, nullptr);
        text_ = trell_handle_new(0);
    }
    void TearDown() override {
        trell_handle_free(text_);
        freeobject(obj_);
    }

    // Hands text to the inner object the way a finished download does and
    // calls matrix_adapt; returns its result.
    long pack(const std::string& text, void* outputs = nullptr) {
        EXPECT_EQ(trell_handle_size_set(text_, (long)text.size()), 0);
        if (!text.empty())
            memcpy(*text_, text.data(), text.size());
        trell_handle_lock(text_, 1);
        trell_attr_setlong(inner_, gensym("dlbuffer"), (long)(intptr_t)text_);
        trell_attr_setlong(inner_, gensym("dlsize"), trell_handle_size_get(text_));
        void* result = trell_object_method(inner_, gensym("matrix_adapt"), inputs_, outputs ? outputs : outputs_);
        trell_handle_lock(text_, 0);
        return (long)(intptr_t)result;
    }

    MatrixView view() {
        MatrixView v;
        trell_matrix_info info{};
        trell_object_method(matrix_, _trell_sym_getinfo, &info);
        v.type = info.type;
        v.planes = info.planecount;
        v.dimcount = info.dimcount;
        v.width = info.dim[0];
        v.height = info.dimcount >= 2 ? info.dim[1] : 1;
        char* data = nullptr;
        trell_object_method(matrix_, _trell_sym_getdata, &data);
        v.has_data = data != nullptr;
        if (!data)
            return v;
        std::vector<bool> cell(info.size, false);
        for (long r = 0; r < v.height; r++) {
            std::string row;
            for (long c = 0; c < v.width; c++) {
                long at = r * info.dimstride[1] + c * info.dimstride[0];
                row += data[at];
                cell[at] = true;
            }
            v.rows.push_back(row);
        }
        for (long i = 0; i < info.size; i++)
            if (!cell[i] && data[i] != 0)
                v.only_cells_written = false;
        return v;
    }

    void* obj_ = nullptr;
    void* inner_ = nullptr;
    void* mop_ = nullptr;
    void* outputs_ = nullptr;
    void* inputs_ = nullptr;
    void* matrix_ = nullptr;
    norv_handle text_ = nullptr;
};

struct PackCase {
    std::string text;
    long width;
    long height;
    std::vector<std::string> rows;
};

TEST_F(Packing, TextBecomesOneRowPerLine) {
    const PackCase cases[] = {
        {"a\rbb\r", 2, 2, {"a\0"s, "bb"}},
        {"a\rbb", 2, 2, {"a\0"s, "bb"}},  // an unterminated last line counts
        {"hello\r\rworld\r", 5, 3, {"hello", "\0\0\0\0\0"s, "world"}},
        {"x", 1, 1, {"x"}},
        {"one\ntwo\n", 8, 1, {"one\ntwo\n"}},  // LF is an ordinary byte
        {"a\0b\rcd"s, 3, 2, {"a\0b"s, "cd\0"s}},
        {"\xff\x80\r\x7f", 2, 2, {"\xff\x80", "\x7f\0"s}},
        {"\rz\r", 1, 2, {"\0"s, "z"}},
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE("text " + show(c.text));
        EXPECT_EQ(pack(c.text), 0);
        MatrixView v = view();
        EXPECT_EQ(v.type, _trell_sym_char);
        EXPECT_EQ(v.planes, 1);
        EXPECT_EQ(v.dimcount, 2);
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.height, c.height);
        ASSERT_EQ(v.rows.size(), c.rows.size());
        for (size_t r = 0; r < c.rows.size(); r++)
            EXPECT_EQ(show(v.rows[r]), show(c.rows[r])) << "row " << r;
        EXPECT_TRUE(v.only_cells_written);
    }
}

TEST_F(Packing, EachCallClearsTheMatrixFirst) {
    EXPECT_EQ(pack("abc\rd"), 0);
    EXPECT_EQ(pack("ab\rxyz"), 0);  // same 3 x 2 geometry
    MatrixView v = view();
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(show(v.rows[0]), show("ab\0"s));
    EXPECT_EQ(v.rows[1], "xyz");
    EXPECT_EQ(pack("ab\rxyz"), 0);
    EXPECT_EQ(show(view().rows[0]), show("ab\0"s));
}

TEST_F(Packing, EmptyTextGivesOneEmptyRow) {
    EXPECT_EQ(pack("keep\rme"), 0);
    EXPECT_EQ(pack(""), 0);
    MatrixView v = view();
    EXPECT_EQ(v.width, 1);
    EXPECT_EQ(v.height, 1);
    EXPECT_EQ(show(v.rows[0]), show("\0"s));
}

TEST_F(Packing, MissingObjectOrMatrixIsINVP) {
    // The input list of this operator holds no matrix at index 0.
    EXPECT_EQ(pack("abc", inputs_), kResultINVP);
    EXPECT_EQ(trell_xfer_tomatrix_adapt(nullptr, inputs_, outputs_), kResultINVP);
}

TEST_F(Packing, MatrixWithoutDataIsINVOAndKeepsItsLockState) {
    // Only line ends: width 0, and this host gives a matrix with a dimension
    // of size 0 no data.
    trell_object_method(matrix_, _trell_sym_lock, 1L);
    EXPECT_EQ(pack("\r\r"), kResultINVO);
    MatrixView v = view();
    EXPECT_EQ(v.width, 0);
    EXPECT_EQ(v.height, 2);
    EXPECT_EQ((long)(intptr_t)trell_object_method(matrix_, _trell_sym_lock, 0L), 1);
}

TEST_F(Packing, LockStateIsRestored) {
    EXPECT_EQ((long)(intptr_t)trell_object_method(matrix_, _trell_sym_lock, 0L), 0);
    EXPECT_EQ(pack("ab\rc"), 0);
    EXPECT_EQ((long)(intptr_t)trell_object_method(matrix_, _trell_sym_lock, 1L), 0);
    EXPECT_EQ(pack("ab\rc"), 0);
    EXPECT_EQ((long)(intptr_t)trell_object_method(matrix_, _trell_sym_lock, 0L), 1);
}

TEST_F(Packing, MatrixKeepingASmallerGeometryIsWrittenOnlyInside) {
    norv_matrix_set_max_dims(matrix_, 3, 2);
    EXPECT_EQ(pack("hello\rworld\rxyz\r"), 0);
    MatrixView v = view();
    EXPECT_EQ(v.width, 3);
    EXPECT_EQ(v.height, 2);
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0], "hel");  // the rest of a line that does not fit is dropped
    EXPECT_EQ(v.rows[1], "wor");
    EXPECT_TRUE(v.only_cells_written);
}

// The dimension walk and the packing of cells of several planes, on a plain
// buffer described by a hand-made information record.
struct Slice {
    trell_matrix_info info{};
    std::vector<char> data;
    Slice(norv_symbol* type, long planes, long width, long height, long depth) {
        info.type = type;
        info.planecount = planes;
        info.dimcount = depth > 1 ? 3 : 2;
        info.dim[0] = width;
        info.dim[1] = height;
        info.dim[2] = depth;
        info.dimstride[0] = planes;
        info.dimstride[1] = planes * width + 3;  // padded rows
        info.dimstride[2] = info.dimstride[1] * height;
        info.size = info.dimstride[2] * depth;
        data.assign((size_t)info.size, 0);
    }
    std::string row(long r, long slice = 0) const {
        const char* p = data.data() + slice * info.dimstride[2] + r * info.dimstride[1];
        return std::string(p, (size_t)info.dimstride[1]);
    }
};

TEST(PackMatrix, DimensionWalkAndPlanes) {
    norv_handle text = trell_handle_new(6);
    memcpy(*text, "abc\rde", 6);
    trell_xfer inner{};
    inner.dlbuffer = (long)(intptr_t)text;
    inner.dlsize = 6;

    {  // two planes: cells are two bytes apart, a CR ends the row mid-cell
        Slice s(_trell_sym_char, 2, 2, 2, 1);
        long dim[2] = {2, 2};
        trell_xfer_packmatrix(&inner, 2, dim, &s.info, s.data.data());
        EXPECT_EQ(show(s.row(0)), show("abc\0\0\0\0"s));
        EXPECT_EQ(show(s.row(1)), show("de\0\0\0\0\0"s));
    }
    {  // three dimensions: every slice is packed from the start of the text
        Slice s(_trell_sym_char, 1, 3, 2, 2);
        long dim[3] = {3, 2, 2};
        trell_xfer_packmatrix(&inner, 3, dim, &s.info, s.data.data());
        for (long k = 0; k < 2; k++) {
            EXPECT_EQ(show(s.row(0, k)), show("abc\0\0\0"s)) << "slice " << k;
            EXPECT_EQ(show(s.row(1, k)), show("de\0\0\0\0"s)) << "slice " << k;
        }
    }
    {  // one dimension: packed as one row
        Slice s(_trell_sym_char, 1, 4, 1, 1);
        long dim[2] = {4, 7};
        trell_xfer_packmatrix(&inner, 1, dim, &s.info, s.data.data());
        EXPECT_EQ(dim[1], 1);
        EXPECT_EQ(show(s.row(0)), show("abc\0\0\0\0"s));
    }
    {  // another type than char: nothing written
        Slice s(_trell_sym_long, 1, 3, 2, 1);
        long dim[2] = {3, 2};
        trell_xfer_packmatrix(&inner, 2, dim, &s.info, s.data.data());
        EXPECT_EQ(std::string(s.data.begin(), s.data.end()), std::string(s.data.size(), '\0'));
    }
    {  // the height stops the packing; the rest of the text is left over
        Slice s(_trell_sym_char, 1, 3, 1, 1);
        long dim[2] = {3, 1};
        EXPECT_EQ(trell_xfer_read_char(&inner, dim, &s.info, s.data.data()), 2);
        EXPECT_EQ(show(s.row(0)), show("abc\0\0\0"s));
    }
    trell_handle_free(text);
}

}  // namespace
