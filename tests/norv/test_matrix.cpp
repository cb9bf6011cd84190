// Matrices: geometry and padded strides, empty dimensions, clear, lock,
// getdata, failed setinfo and the test hook that keeps a smaller geometry.
#include <gtest/gtest.h>
#include <string.h>

#include "norv.h"

namespace {

// Owns one runtime matrix and wraps the calls by selector that the tests repeat.
struct Matrix {
    void* m = trell_object_new(_trell_sym_trell_matrix);
    ~Matrix() { freeobject(m); }

    trell_matrix_info info() {
        trell_matrix_info i;
        // Fills the struct with a non-zero pattern first, so a field that getinfo doesn't write
        // can't pass for a 0.
        memset(&i, 0x55, sizeof i);
        trell_object_method(m, _trell_sym_getinfo, &i);
        return i;
    }
    long set(norv_symbol* type, long planes, std::initializer_list<long> dims) {
        // Starts from the current geometry, so fields not set here keep the values the matrix
        // reported. Returns the setinfo result, 0 on success.
        trell_matrix_info i = info();
        i.type = type;
        i.planecount = planes;
        i.dimcount = (long)dims.size();
        long k = 0;
        for (long d : dims)
            i.dim[k++] = d;
        return (long)trell_object_method(m, _trell_sym_setinfo, &i);
    }
    char* data() {
        // Starts from a non-null marker, so a null result proves that getdata wrote it.
        void* p = reinterpret_cast<void*>(1);
        trell_object_method(m, _trell_sym_getdata, &p);
        return static_cast<char*>(p);
    }
};

}  // namespace

TEST(Matrix, NewMatrixIsNamedOneByOneChar) {
    Matrix a, b;
    ASSERT_NE(a.m, nullptr);
    trell_matrix_info i = a.info();
    EXPECT_EQ(i.type, _trell_sym_char);
    EXPECT_EQ(i.planecount, 1);
    EXPECT_EQ(i.dimcount, 2);
    EXPECT_EQ(i.dim[0], 1);
    EXPECT_EQ(i.dim[1], 1);
    EXPECT_NE(a.data(), nullptr);
    norv_symbol* name = norv_matrix_name(a.m);
    EXPECT_EQ(name->s_name[0], 'u');
    // Symbols are compared by pointer, so this shows that two matrices get different names.
    EXPECT_NE(name, norv_matrix_name(b.m));
    EXPECT_EQ(name->s_thing, a.m) << "the name is bound to its matrix";
}

TEST(Matrix, StridesArePaddedPerRow) {
    struct Case {
        norv_symbol* type;
        long planes;
        std::initializer_list<long> dims;
        long stride0, stride1, stride2, size;
    };
    // Rows are rounded up to a multiple of 16 bytes when there is more than one dimension. For
    // float32 with 2 planes and {3, 5, 2}, a cell takes 8 bytes, a row 24 padded to 32, a plane of
    // 5 rows 160, and the whole 320. The one-dimensional float64 case isn't padded: 7 * 8 = 56.
    const Case cases[] = {
        {_trell_sym_char, 1, {5, 3}, 1, 16, 0, 48},
        {_trell_sym_char, 1, {16, 2}, 1, 16, 0, 32},
        {_trell_sym_char, 1, {17, 2}, 1, 32, 0, 64},
        {_trell_sym_char, 4, {3, 2}, 4, 16, 0, 32},
        {_trell_sym_long, 1, {3, 2}, 8, 32, 0, 64},
        {_trell_sym_float32, 2, {3, 5, 2}, 8, 32, 160, 320},
        {_trell_sym_float64, 1, {7}, 8, 0, 0, 56},
    };
    for (const Case& c : cases) {
        Matrix x;
        ASSERT_EQ(x.set(c.type, c.planes, c.dims), 0) << c.type->s_name;
        trell_matrix_info i = x.info();
        SCOPED_TRACE(std::string(c.type->s_name) + " planes " + std::to_string(c.planes) + " dim0 " +
                     std::to_string(*c.dims.begin()));
        EXPECT_EQ(i.type, c.type);
        EXPECT_EQ(i.dimstride[0], c.stride0);
        EXPECT_EQ(i.dimstride[1], c.stride1);
        EXPECT_EQ(i.dimstride[2], c.stride2);
        EXPECT_EQ(i.size, c.size);
        EXPECT_EQ(i.dim[i.dimcount], 0) << "entries past dimcount are 0";
    }
}

TEST(Matrix, ZeroDimensionGivesNoData) {
    Matrix x;
    // A zero dimension is accepted as valid geometry, unlike a negative one; it gives size 0 and a
    // null data pointer.
    ASSERT_EQ(x.set(_trell_sym_char, 1, {0, 2}), 0);
    EXPECT_EQ(x.info().size, 0);
    EXPECT_EQ(x.data(), nullptr);
    ASSERT_EQ(x.set(_trell_sym_char, 1, {4, 0}), 0);
    EXPECT_EQ(x.data(), nullptr);
    trell_object_method(x.m, _trell_sym_clear);  // nothing to clear, no fault
    // Going back to a non-empty geometry must bring the data back.
    ASSERT_EQ(x.set(_trell_sym_char, 1, {4, 1}), 0);
    EXPECT_NE(x.data(), nullptr);
}

TEST(Matrix, ClearZeroesAllDataAndLockReturnsPreviousState) {
    Matrix x;
    ASSERT_EQ(x.set(_trell_sym_char, 1, {5, 3}), 0);
    // The size counts padding, here 3 rows of 16 = 48 bytes for 15 cells, so the test also demands
    // that clear zeroes the bytes between rows.
    memset(x.data(), 'x', (size_t)x.info().size);
    trell_object_method(x.m, _trell_sym_clear);
    for (long k = 0; k < x.info().size; k++)
        ASSERT_EQ(x.data()[k], 0) << k;
    // Each call returns the state before it: 0 at first, then 1, and still 1 from the call that
    // unlocks.
    EXPECT_EQ((long)trell_object_method(x.m, _trell_sym_lock, 1), 0);
    EXPECT_EQ((long)trell_object_method(x.m, _trell_sym_lock, 1), 1);
    EXPECT_EQ((long)trell_object_method(x.m, _trell_sym_lock, 0), 1);
}

TEST(Matrix, InvalidGeometryOrNoMemoryLeavesTheMatrixAlone) {
    Matrix x;
    ASSERT_EQ(x.set(_trell_sym_char, 1, {5, 3}), 0);
    char* before = x.data();
    EXPECT_NE(x.set(gensym("int7"), 1, {2, 2}), 0);
    EXPECT_NE(x.set(_trell_sym_char, 0, {2, 2}), 0);
    EXPECT_NE(x.set(_trell_sym_char, 1, {-1, 2}), 0);
    // Four rows of about half the largest long overflow the total size, which must be refused
    // instead of wrapping.
    EXPECT_NE(x.set(_trell_sym_char, 1, {__LONG_MAX__ / 2, 4}), 0);
    // Leaves room for 100 more bytes, while 1000 x 1000 chars need 1000 rows of 1008 bytes.
    norv_set_alloc_limit(norv_alloc_in_use() + 100);
    EXPECT_NE(x.set(_trell_sym_char, 1, {1000, 1000}), 0);
    norv_set_alloc_limit(-1);
    EXPECT_EQ(x.info().dim[0], 5);
    EXPECT_EQ(x.info().dim[1], 3);
    // The same pointer as before shows that the failed calls didn't replace the data block.
    EXPECT_EQ(x.data(), before);
}

TEST(Matrix, MaxDimsHookKeepsSmallerGeometry) {
    Matrix x;
    norv_matrix_set_max_dims(x.m, 4, 2);
    ASSERT_EQ(x.set(_trell_sym_char, 1, {10, 10}), 0);
    EXPECT_EQ(x.info().dim[0], 4);
    EXPECT_EQ(x.info().dim[1], 2);
    // The request for 10 x 10 succeeds but keeps 4 x 2: a row of 4 is padded to 16, and two rows
    // make 32.
    EXPECT_EQ(x.info().size, 32);
    // Negative limits switch the hook off again.
    norv_matrix_set_max_dims(x.m, -1, -1);
    ASSERT_EQ(x.set(_trell_sym_char, 1, {10, 10}), 0);
    EXPECT_EQ(x.info().dim[0], 10);
}
