// Objects of a wrapper class around an inner matrix class: creation with
// attribute arguments, attribute access by message and by call, the matrix
// operator, calls by selector, assist and destruction.
#include <gtest/gtest.h>

#include "support/recorder.h"
#include "support/test_class.h"

namespace {

// Gives each test a recorder and a list of objects to free. The recorder is a member, so it exists
// before the test body runs and is still listening during TearDown.
class Objects : public ::testing::Test {
protected:
    Recorder rec;
    std::vector<test_obj*> made;

    // Objects made here are freed in TearDown. A test that frees its own object must call
    // new_test_obj directly, or the object would be freed twice.
    test_obj* make(std::vector<norv_atom> args = {}) {
        test_obj* x = new_test_obj(std::move(args));
        if (x)
            made.push_back(x);
        return x;
    }
    // Returns the runtime's result: 0 when the message was understood, something else when it
    // wasn't.
    long send(void* x, const char* sel, std::vector<norv_atom> args = {}) {
        return norv_object_send(x, gensym(sel), (long)args.size(), args.data());
    }
    void TearDown() override {
        for (test_obj* x : made)
            freeobject(x);
        // Runs what is still queued so that it can't spill into the next test. test_calls is
        // global and is cleared last, because queued handlers may append to it.
        norv_queue_run();
        test_calls.clear();
    }
};

}  // namespace

TEST_F(Objects, WrapperHasInnerObjectOperatorAndOutlets) {
    test_obj* x = make();
    ASSERT_NE(x, nullptr);
    EXPECT_NE(x->obex, nullptr) << "the extension pointer is stored in the obex field";
    void* inner = norv_trell_obex_trellob_get(x);
    ASSERT_NE(inner, nullptr);
    // Compares the class pointer stored in the object's header with the registered class, which
    // shows that the wrapper holds a real test_inner.
    EXPECT_EQ(static_cast<norv_object*>(inner)->o_class, trell_class_findbyname(gensym("test_inner")));
    void* mop = norv_trell_obex_adornment_get(x, _trell_sym_trell_mop);
    ASSERT_NE(mop, nullptr);
    // Output mode 1 is the state the later bang test starts from.
    EXPECT_EQ(trell_attr_getlong(mop, _trell_sym_outputmode), 1);

    norv_trell_obex_dumpout(x, gensym("hello"), 0, nullptr);
    EXPECT_EQ(rec.texts(), std::vector<std::string>{"dumpout 1: hello"}) << "matrix outlet 0, dump outlet 1";
}

TEST_F(Objects, MatrixOperatorListsAndIo) {
    test_obj* x = make();
    void* mop = norv_trell_obex_adornment_get(x, _trell_sym_trell_mop);
    void* outputs = trell_object_method(mop, _trell_sym_getoutputlist);
    void* inputs = trell_object_method(mop, _trell_sym_getinputlist);
    ASSERT_NE(outputs, nullptr);
    ASSERT_NE(inputs, nullptr);
    // The lists count from 0 while getoutput and getinput count from 1, so index 0 here and output
    // 1 below name the same matrix. With one output and no inputs, the next index in each list
    // gives null.
    void* matrix = trell_object_method(outputs, _trell_sym_getindex, 0);
    ASSERT_NE(matrix, nullptr);
    EXPECT_EQ(matrix, norv_object_output_matrix(x));
    EXPECT_EQ(trell_object_method(outputs, _trell_sym_getindex, 1), nullptr);
    EXPECT_EQ(trell_object_method(inputs, _trell_sym_getindex, 0), nullptr) << "no inputs";

    trell_matrix_info info;
    trell_object_method(matrix, _trell_sym_getinfo, &info);
    EXPECT_EQ(info.type, _trell_sym_char) << "the description's single type";
    EXPECT_EQ(info.planecount, 1);

    void* io = trell_object_method(mop, _trell_sym_getoutput, 1);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(trell_object_method(mop, _trell_sym_getoutput, 0), nullptr) << "outputs count from 1";
    EXPECT_EQ(trell_object_method(mop, _trell_sym_getoutput, 2), nullptr);
    EXPECT_EQ(trell_object_method(mop, _trell_sym_getinput, 1), nullptr);
    EXPECT_EQ(trell_object_method(io, _trell_sym_getmatrix), matrix);
    // The output's name attribute has to agree with the matrix it holds, because a receiver finds
    // the matrix by that name.
    EXPECT_EQ(trell_attr_getsym(io, _trell_sym_matrixname), norv_matrix_name(matrix));
    EXPECT_NE(norv_trell_mop_io_getoutlet(io), nullptr);
}

TEST_F(Objects, BangAndOutputmodeAndOutputmatrix) {
    test_obj* x = make();
    // The announcement carries the matrix's name, which differs per matrix, so the expected text
    // is built at run time.
    std::string announce = std::string("outlet 0: trell_matrix ") + norv_matrix_name(norv_object_output_matrix(x))->s_name;
    EXPECT_EQ(norv_trell_mop_bang(x), 0);
    EXPECT_EQ(send(x, "outputmatrix"), 0) << "without flag 0x4 the runtime answers outputmatrix";
    // Two identical lines, one from the bang and one from the outputmatrix message.
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{announce, announce}));

    rec.clear();
    EXPECT_EQ(send(x, "outputmode", {long_atom(0)}), 0) << "the operator's attribute, through the wrapper";
    EXPECT_EQ(send(x, "getoutputmode"), 0);
    EXPECT_EQ(norv_trell_mop_bang(x), 0);
    // With output mode 0 a bang still returns 0 but sends nothing, so the getter's answer is the
    // only event. Setting the attribute is silent too.
    EXPECT_EQ(rec.texts(), std::vector<std::string>{"dumpout 1: outputmode 0"});

    // Without its operator the object has no output matrix and a bang fails. TearDown still frees
    // the object, so obj_free calls norv_trell_mop_free on it a second time.
    norv_trell_mop_free(x);
    EXPECT_EQ(norv_trell_obex_adornment_get(x, _trell_sym_trell_mop), nullptr);
    EXPECT_NE(norv_trell_mop_bang(x), 0);
    EXPECT_EQ(norv_object_output_matrix(x), nullptr);
}

TEST_F(Objects, StandardAccessorsByType) {
    test_obj* x = make();
    struct Case {
        const char* attr;
        norv_atom value;
        const char* report;
    } cases[] = {
        {"flag", long_atom(0), "flag 0"},
        {"flag", long_atom(300), "flag 44"},         // low 8 bits
        {"flag", float_atom(3.9), "flag 3"},         // truncated
        {"flag", sym_atom("on"), "flag 0"},          // a symbol gives 0
        {"count", long_atom(-5), "count -5"},
        {"count", float_atom(-2.5), "count -2"},
        {"name", sym_atom("a b"), "name a b"},
        {"name", long_atom(3), "name "},             // a number gives the empty symbol
        {"gain", float_atom(0.25), "gain 0.25"},
        {"gain", long_atom(2), "gain 2"},
    };
    // Sets each value and reads it back through the "get" message, which answers on the dump
    // outlet with the attribute's name and value. The flag is a char, so 300 becomes 300 - 256 =
    // 44; floats are cut towards zero, so -2.5 becomes -2.
    for (const Case& c : cases) {
        rec.clear();
        ASSERT_EQ(send(x, c.attr, {c.value}), 0) << c.attr;
        ASSERT_EQ(send(x, (std::string("get") + c.attr).c_str()), 0) << c.attr;
        EXPECT_EQ(rec.texts(), std::vector<std::string>{std::string("dumpout 1: ") + c.report}) << c.report;
    }
    rec.clear();
    EXPECT_EQ(send(x, "count"), 0) << "no value: understood, the field stays";
    // Relies on the case order above: -2 is what the last "count" case stored.
    EXPECT_EQ(x->count, -2);
}

TEST_F(Objects, AliasesShareOneFieldAndCallsReachEveryLevel) {
    test_obj* x = make();
    // Both names map to the offset of the same char field, so the test writes through one and
    // reads through the other in both directions.
    trell_attr_setlong(x, gensym("flagalias"), 9);
    EXPECT_EQ(trell_attr_getlong(x, gensym("flag")), 9);
    trell_attr_setlong(x, gensym("flag"), 4);
    EXPECT_EQ(trell_attr_getlong(x, gensym("flagalias")), 4);

    trell_attr_setsym(x, gensym("name"), gensym("n"));
    EXPECT_EQ(x->name, gensym("n"));
    EXPECT_EQ(object_attr_getsym(x, gensym("name")), gensym("n"));
    // Reading an unknown attribute gives a neutral value instead of an error, so only the setter's
    // non-zero result tells a caller that the name is wrong.
    EXPECT_EQ(trell_attr_getsym(x, gensym("nosuch")), _trell_sym_nothing);
    EXPECT_EQ(trell_attr_getlong(x, gensym("nosuch")), 0);
    EXPECT_NE(trell_attr_setlong(x, gensym("nosuch"), 1), 0);

    // The inner object's attribute, directly and through the wrapper.
    void* inner = norv_trell_obex_trellob_get(x);
    trell_attr_setlong(inner, gensym("dlsize"), 12);
    EXPECT_EQ(static_cast<test_inner*>(inner)->dlsize, 12);
    // The getter runs before the new value is set, so the one recorded line shows 12, while the
    // later direct read shows 3.
    EXPECT_EQ(send(x, "getdlsize"), 0);
    EXPECT_EQ(send(x, "dlsize", {long_atom(3)}), 0);
    EXPECT_EQ(trell_attr_getlong(inner, gensym("dlsize")), 3);
    EXPECT_EQ(rec.texts(), std::vector<std::string>{"dumpout 1: dlsize 12"});
}

TEST_F(Objects, CustomAccessorsAreUsed) {
    test_obj* x = make();
    ASSERT_EQ(send(x, "scaled", {long_atom(4)}), 0);
    // The setter stores 4 as 40 and the getter divides by 10 again. Reading the raw field proves
    // that the custom pair was used and not the standard accessors.
    EXPECT_EQ(x->scaled, 40);
    EXPECT_EQ(trell_attr_getlong(x, gensym("scaled")), 4);
    // A zero count and a null array ask the getter to allocate the atom, so this test has to free
    // it.
    long argc = 0;
    norv_atom* argv = nullptr;
    ASSERT_EQ(object_attr_getvalueof(x, gensym("scaled"), &argc, &argv), 0);
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(trell_atom_getlong(argv), 4);
    trell_freebytes(argv);

    norv_atom in_place[2];
    norv_atom* p = in_place;
    // On input argc is the capacity of the array, 2 atoms; on return it is the number written, 1.
    argc = 2;
    ASSERT_EQ(object_attr_getvalueof(x, gensym("count"), &argc, &p), 0);
    EXPECT_EQ(p, in_place) << "a given array is written in place";
    EXPECT_EQ(argc, 1);
    EXPECT_EQ(trell_atom_getlong(in_place), 7);
}

TEST_F(Objects, AttributeArgumentsApplyAfterDefaultsInOrder) {
    // The leading 5 stands before the first "@" name and sets no attribute. The unknown "@bogus"
    // posts an error, its value is skipped, and the names after it are still applied.
    test_obj* x = make({long_atom(5), sym_atom("@flag"), long_atom(0), sym_atom("@name"), sym_atom("one"),
                        sym_atom("@bogus"), long_atom(1), sym_atom("@count"), long_atom(3), sym_atom("@count"),
                        long_atom(4), sym_atom("@scaled"), long_atom(2), sym_atom("@outputmode"), long_atom(0)});
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->flag, 0) << "an argument overrides the default 1";
    EXPECT_EQ(x->name, gensym("one"));
    EXPECT_EQ(x->count, 4) << "later arguments win";
    EXPECT_EQ(x->scaled, 20) << "through the custom setter";
    // An argument can also reach the operator's attribute, not just the fields of the wrapper.
    EXPECT_EQ(trell_attr_getlong(norv_trell_obex_adornment_get(x, _trell_sym_trell_mop), _trell_sym_outputmode), 0);
    EXPECT_EQ(rec.texts(), std::vector<std::string>{"error: bogus: no such attribute"});
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].obj, x) << "posted on the object";
}

TEST_F(Objects, MessagesByKindAndUnknownSelectors) {
    test_obj* x = make();
    // The queue isn't run between sending and checking, so the handler must have run inside the
    // send itself.
    EXPECT_EQ(send(x, "now", {long_atom(1), sym_atom("b")}), 0);
    EXPECT_EQ(test_calls, std::vector<std::string>{"now 1 b"}) << "a gimme message runs at once";
    EXPECT_NE(send(x, "nosuch"), 0);
    EXPECT_NE(send(x, "getnosuch"), 0);
    EXPECT_NE(send(x, "get"), 0);
    EXPECT_NE(send(x, "assist"), 0) << "a CANT method is not a message";
    EXPECT_NE(send(x, "matrix_adapt"), 0) << "nor the inner object's";
    // A message that isn't understood is reported only through the return value; the runtime posts
    // nothing to the console for it.
    EXPECT_TRUE(rec.texts().empty());
}

TEST_F(Objects, CallBySelectorPassesExactArguments) {
    test_obj* x = make();
    void* inner = norv_trell_obex_trellob_get(x);
    void* mop = norv_trell_obex_adornment_get(x, _trell_sym_trell_mop);
    void* in = trell_object_method(mop, _trell_sym_getinputlist);
    void* out = trell_object_method(mop, _trell_sym_getoutputlist);
    // inner_adapt returns 42 and records which pointers it received. The second call passes null
    // for the inputs, which must arrive as null in the first position and leave the second
    // argument in place.
    EXPECT_EQ((long)trell_object_method(inner, gensym("matrix_adapt"), in, out), 42);
    EXPECT_EQ((long)trell_object_method(inner, gensym("matrix_adapt"), nullptr, out), 42);
    EXPECT_EQ(test_calls, (std::vector<std::string>{"adapt in out", "adapt - out"}));
    // An unknown selector gives null.
    EXPECT_EQ(trell_object_method(inner, gensym("nosuch")), nullptr);
}

TEST_F(Objects, AssistCallsTheClassHandler) {
    test_obj* x = make();
    // The old content makes sure that the handler really wrote the buffer.
    char text[512] = "stale";
    EXPECT_EQ(norv_object_assist(x, 1, 0, text), 0);
    EXPECT_STREQ(text, "in 0");
    // Kind 2 selects the "out" text. The handler appends " box" when it gets a box, so the exact
    // match also shows that the runtime passes none.
    EXPECT_EQ(norv_object_assist(x, 2, 1, text), 0);
    EXPECT_STREQ(text, "out 1");
    EXPECT_NE(norv_object_assist(norv_trell_obex_trellob_get(x), 1, 0, text), 0) << "no assist handler";
}

// Every allocation of a creation fails in turn: the result is either no
// object or a whole one, and nothing leaks either way.
TEST_F(Objects, CreationUnderEveryAllocationLimitFailsCleanly) {
    // Registration comes before the baseline is taken, so that its own memory isn't counted as a
    // leak of the first creation.
    ensure_test_class();
    long before = norv_alloc_in_use();
    bool failed = false, succeeded = false;
    // Raises the allowance in steps of 8 bytes from 0 and stops at the first creation that
    // succeeds, so the failure point moves through the allocations one after another. The ceiling
    // of 4096 ends the loop if none succeeds.
    for (long extra = 0; extra <= 4096 && !succeeded; extra += 8) {
        norv_set_alloc_limit(before + extra);
        test_obj* x = new_test_obj({sym_atom("@count"), long_atom(1)});
        // Lifted at once, so that the checks and the release of the object run without a limit.
        norv_set_alloc_limit(-1);
        if (x) {
            succeeded = true;
            EXPECT_EQ(x->count, 1);
            freeobject(x);
        } else {
            failed = true;
        }
        ASSERT_EQ(norv_alloc_in_use(), before) << "limit +" << extra;
    }
    // Both outcomes must occur: without a failure the limit had no effect, and without a success
    // the 4096 bytes were too few.
    EXPECT_TRUE(failed);
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(norv_object_create("no.such.class", 0, nullptr), nullptr);
}

TEST_F(Objects, DestructionReleasesEverything) {
    ensure_test_class();
    long before = norv_alloc_in_use();
    // Created without make(), because the test frees the object itself and measures memory right
    // after.
    test_obj* x = new_test_obj({sym_atom("@name"), sym_atom("z")});
    ASSERT_NE(x, nullptr);
    EXPECT_GT(norv_alloc_in_use(), before);
    // The symbol is fetched while the matrix still exists; it outlives the matrix, so its binding
    // can be read after the free.
    norv_symbol* name = norv_matrix_name(norv_object_output_matrix(x));
    freeobject(x);
    EXPECT_EQ(norv_alloc_in_use(), before);
    EXPECT_EQ(name->s_thing, nullptr) << "the matrix name is unbound";
}

TEST_F(Objects, PatchIsBoundWhileObjectsAreCreated) {
    void* patch = norv_patch_new("/tmp/some.patch");
    test_obj* x = make();
    // Symbols are unique per text, so comparing pointers compares the path.
    EXPECT_EQ(x->patch_file, gensym("/tmp/some.patch"));
    norv_patch_free(patch);
    EXPECT_EQ(gensym("#P")->s_thing, nullptr);
    // The second object is created after the patch is gone, so obj_new finds nothing bound to "#P"
    // and stores null.
    test_obj* y = make();
    EXPECT_EQ(y->patch_file, nullptr);
}
