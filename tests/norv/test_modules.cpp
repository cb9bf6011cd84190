// Loading plug-in modules: main runs once, classes are named after the
// module's file, failures are posted with the loader's reason.
#include <gtest/gtest.h>

#include "support/recorder.h"
#include "support/test_class.h"

namespace {

// The build defines this macro as the folder that holds the test modules.
const std::string kDir = NORV_TEST_MODULE_DIR;

}  // namespace

// The module's "report" message returns its count of main runs and the object's argument count.
// After two loads the text must therefore read "1 2": one run, and both atoms passed to the
// constructor, "@x" included.
TEST(Modules, LoadRunsMainOnceAndNamesTheClassAfterTheFile) {
    Recorder rec;
    std::string so = kDir + "/norv.testmodule.so";
    ASSERT_EQ(norv_load_module(so.c_str()), 0);
    ASSERT_EQ(norv_load_module(so.c_str()), 0) << "a second load does nothing";
    ASSERT_NE(norv_class_findbyname("norv.testmodule"), nullptr);

    norv_atom args[2] = {long_atom(1), sym_atom("@x")};
    void* x = norv_object_create("norv.testmodule", 2, args);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(norv_object_send(x, gensym("report"), 0, nullptr), 0);
    EXPECT_EQ(rec.texts(), std::vector<std::string>{"dumpout 0: report 1 2"})
        << "main ran once; the creation arguments reached the class; without a matrix operator the dump outlet is 0";
    freeobject(x);
}

// Each failed load must post exactly one text, so the events are cleared between the two cases.
// The first text carries the system's reason for a missing file; the second concerns a file
// without main, which must leave no class behind.
TEST(Modules, FailuresArePostedWithTheReason) {
    Recorder rec;
    EXPECT_NE(norv_load_module((kDir + "/missing.so").c_str()), 0);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_NE(rec.events[0].text.find("missing.so"), std::string::npos) << rec.events[0].text;
    EXPECT_NE(rec.events[0].text.find("No such file"), std::string::npos) << rec.events[0].text;

    rec.clear();
    EXPECT_NE(norv_load_module((kDir + "/norv.nomain.so").c_str()), 0);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_NE(rec.events[0].text.find("no main"), std::string::npos) << rec.events[0].text;
    EXPECT_EQ(norv_class_findbyname("norv.nomain"), nullptr);
}

TEST(Modules, SetupOutsideAModuleMakesNoClass) {
    Recorder rec;
    // Starts as a non-null marker, so the null checked below proves that setup wrote to it.
    norv_class* cls = reinterpret_cast<norv_class*>(1);
    setup(&cls, nullptr, nullptr, 64, nullptr, NORV_ARG_GIMME, 0);
    EXPECT_EQ(cls, nullptr);
    EXPECT_EQ(rec.texts(), std::vector<std::string>{"error: setup: no module is being loaded"});
}
