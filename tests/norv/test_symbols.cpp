// Symbols are interned once per text; atoms convert between their types.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "norv.h"

// Checks that gensym gives one pointer per text, so that symbols can be compared by address, and
// that atoms convert by fixed rules. A getter whose type does not match the atom gives zero or the
// empty symbol instead of failing, while trell_atom_arg_getsym reports an error.
TEST(Symbols, OneSymbolPerText) {
    std::string text = "download";
    norv_symbol* a = gensym(text.c_str());
    text[0] = 'D';  // the symbol owns its text
    EXPECT_EQ(a, gensym("download"));
    EXPECT_STREQ(a->s_name, "download");
    EXPECT_NE(a, gensym("Download"));
    EXPECT_NE(gensym("a"), gensym("a "));
}

TEST(Symbols, PredefinedBeforeAnyUse) {
    EXPECT_EQ(_trell_sym_nothing, gensym(""));
    EXPECT_STREQ(_trell_sym_nothing->s_name, "");
    EXPECT_EQ(_trell_sym_char, gensym("char"));
    EXPECT_EQ(_trell_sym_trell_matrix, gensym("trell_matrix"));
    EXPECT_EQ(_trell_sym_outputmode, gensym("outputmode"));
    // A null text gives the same symbol as the empty text.
    EXPECT_EQ(gensym(nullptr), _trell_sym_nothing);
}

TEST(Atoms, SettersAndConversions) {
    norv_atom a;
    trell_atom_setlong(&a, -42);
    EXPECT_EQ(a.a_type, NORV_ATOM_LONG);
    EXPECT_EQ(trell_atom_getlong(&a), -42);
    EXPECT_EQ(trell_atom_getfloat(&a), -42.0);
    EXPECT_EQ(trell_atom_getsym(&a), _trell_sym_nothing);

    trell_atom_setfloat(&a, 2.75);
    EXPECT_EQ(a.a_type, NORV_ATOM_FLOAT);
    EXPECT_EQ(trell_atom_getlong(&a), 2);
    EXPECT_FLOAT_EQ(trell_atom_getfloat(&a), 2.75f);
    // The fraction is cut towards zero, so -2.75 gives -2 and not -3.
    trell_atom_setfloat(&a, -2.75);
    EXPECT_EQ(trell_atom_getlong(&a), -2);
    // A plain cast of NaN or 1e30 to long is undefined in C++, so the conversion has to handle
    // both: NaN gives 0 and 1e30 the largest long.
    trell_atom_setfloat(&a, NAN);
    EXPECT_EQ(trell_atom_getlong(&a), 0);
    trell_atom_setfloat(&a, 1e30);
    EXPECT_EQ(trell_atom_getlong(&a), __LONG_MAX__);

    trell_atom_setsym(&a, gensym("x"));
    EXPECT_EQ(a.a_type, NORV_ATOM_SYM);
    EXPECT_EQ(trell_atom_getsym(&a), gensym("x"));
    EXPECT_EQ(trell_atom_getlong(&a), 0);
    EXPECT_EQ(trell_atom_getfloat(&a), 0.0);
    EXPECT_EQ(trell_atom_getsym(nullptr), _trell_sym_nothing);
}

TEST(Atoms, ArgGetsymLeavesOutputAloneWhenAbsent) {
    norv_atom argv[2];
    trell_atom_setsym(&argv[0], gensym("url"));
    trell_atom_setlong(&argv[1], 5);
    norv_symbol* keep = gensym("keep");

    norv_symbol* s = keep;
    EXPECT_EQ(trell_atom_arg_getsym(&s, 0, 2, argv), 0);
    EXPECT_EQ(s, gensym("url"));

    // In turn: an argument that is not a symbol, an index at argc, an index past a shorter argc, a
    // negative index and no array.
    struct Case {
        long index, argc;
        const norv_atom* argv;
    } cases[] = {{1, 2, argv}, {2, 2, argv}, {1, 1, argv}, {-1, 2, argv}, {0, 1, nullptr}};
    for (const Case& c : cases) {
        s = keep;
        EXPECT_NE(trell_atom_arg_getsym(&s, c.index, c.argc, c.argv), 0) << "index " << c.index;
        EXPECT_EQ(s, keep) << "index " << c.index << " argc " << c.argc;
    }
}
