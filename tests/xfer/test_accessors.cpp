// The credential setters and the defaultdir getter and setter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_capture.h"
#include "norv_trell_xfer.h"
#include "temp_dir.h"
#include "trell_xfer.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own object and its own capture, so host_.lines() starts empty. TearDown()
// frees the object while host_ still lives, so the handlers' context stays valid during the free.
class Accessors : public ::testing::Test {
protected:
    void SetUp() override {
        register_trell_xfer();
        x_ = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        // The answer is set without naming an object, so it is cleared here lest it reach a later
        // test.
        norv_set_dialog_answer(nullptr);
        freeobject(x_);
    }

    std::string get_defaultdir() {
        long argc = 0;
        norv_atom* argv = nullptr;
        // argc 0 and a null argv ask the getter to allocate the atom; the caller then owns it and
        // frees it below.
        EXPECT_EQ(norv_trell_xfer_defaultdir_get(x_, nullptr, &argc, &argv), 0);
        EXPECT_EQ(argc, 1);
        std::string out = argv ? trell_atom_getsym(argv)->s_name : "(none)";
        trell_freebytes(argv);
        return out;
    }
    void set_defaultdir(const char* path) {
        norv_atom a;
        trell_atom_setsym(&a, gensym(path));
        norv_trell_xfer_defaultdir_set(x_, nullptr, 1, &a);
    }

    HostCapture host_;
    norv_trell_xfer* x_ = nullptr;
};

TEST_F(Accessors, CredentialsTakeSymbolsAndNumbers) {
    using setter = long (*)(norv_trell_xfer*, void*, long, norv_atom*);
    // Pairs each setter with a pointer to the field it must fill, so one body of checks runs for
    // both username and password.
    const struct {
        setter set;
        norv_symbol* norv_trell_xfer::*field;
    } credentials[] = {{norv_trell_xfer_username, &norv_trell_xfer::username},
                       {norv_trell_xfer_password, &norv_trell_xfer::password}};
    for (const auto& cred : credentials) {
        norv_atom a[2];
        trell_atom_setlong(&a[0], 42);
        cred.set(x_, nullptr, 1, a);
        // Symbols are compared by pointer, which relies on gensym giving the same symbol for the
        // same text.
        EXPECT_EQ(x_->*cred.field, gensym("42"));
        trell_atom_setlong(&a[0], -7);
        cred.set(x_, nullptr, 1, a);
        EXPECT_EQ(x_->*cred.field, gensym("-7"));
        trell_atom_setfloat(&a[0], 1.5);
        cred.set(x_, nullptr, 1, a);
        EXPECT_EQ(x_->*cred.field, gensym("1.5"));  // the fewest digits that give it back
        norv_symbol* word = gensym("s3cret word");
        trell_atom_setsym(&a[0], word);
        cred.set(x_, nullptr, 1, a);
        EXPECT_EQ(x_->*cred.field, word);
        // A list: only its first element counts.
        trell_atom_setlong(&a[0], 1234);
        trell_atom_setsym(&a[1], gensym("ignored"));
        cred.set(x_, nullptr, 2, a);
        EXPECT_EQ(x_->*cred.field, gensym("1234"));
        // No value, or an atom that is no long, float or symbol: unchanged.
        cred.set(x_, nullptr, 0, a);
        cred.set(x_, nullptr, 1, nullptr);
        // An object atom is the unsupported type here; the 1234 from the list above must survive
        // all three calls.
        a[0].a_type = NORV_ATOM_OBJ;
        a[0].a_w.w_obj = x_;
        cred.set(x_, nullptr, 1, a);
        EXPECT_EQ(x_->*cred.field, gensym("1234"));
    }
    // Each number and the list got a notice; none shows the password's digits.
    for (const std::string& line : host_.lines())
        EXPECT_TRUE(line.find("password") == std::string::npos || line.find("42") == std::string::npos) << line;
}

TEST_F(Accessors, DefaultdirReadsAsTheFullPath) {
    TempDir dir;
    set_defaultdir(dir.path().c_str());
    EXPECT_EQ(get_defaultdir(), dir.path());

    // A caller's own atom is written in place.
    norv_atom mine;
    trell_atom_setlong(&mine, 0);
    norv_atom* argv = &mine;
    long argc = 1;
    EXPECT_EQ(norv_trell_xfer_defaultdir_get(x_, nullptr, &argc, &argv), 0);
    // The pointer is unchanged: the getter used the caller's atom, so there is nothing to free.
    EXPECT_EQ(argv, &mine);
    EXPECT_EQ(trell_atom_getsym(&mine), gensym(dir.path().c_str()));
    EXPECT_TRUE(host_.lines().empty());
}

TEST_F(Accessors, DefaultdirGetterFailures) {
    long argc = 0;
    norv_atom* argv = nullptr;
    // A null object gives an error result and leaves argv as it was.
    EXPECT_EQ(norv_trell_xfer_defaultdir_get(nullptr, nullptr, &argc, &argv), kResultINVP);
    EXPECT_EQ(argv, nullptr);

    // No folder: the empty symbol and an error, still result 0.
    x_->defaultdir = 0;
    EXPECT_EQ(get_defaultdir(), "");
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{
                                 "error: trell.xfer: could not get default directory (directory is probably badly specified)"}));

    // With a limit of 0 the getter can't allocate its atom. The limit goes back to -1 before the
    // checks, so only the getter call runs under it.
    norv_set_alloc_limit(0);
    argc = 0;
    argv = nullptr;
    long result = norv_trell_xfer_defaultdir_get(x_, nullptr, &argc, &argv);
    norv_set_alloc_limit(-1);
    EXPECT_EQ(result, kResultOMEM);
    EXPECT_EQ(argc, 0);
}

TEST_F(Accessors, DefaultdirSetterKeepsTheFolderOnABadPath) {
    TempDir dir;
    set_defaultdir(dir.path().c_str());
    // The field is a short that stands for the folder, so an equal value afterwards means the
    // rejected path changed nothing.
    short before = x_->defaultdir;
    set_defaultdir("/no/such/folder");
    EXPECT_EQ(x_->defaultdir, before);
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"post: trell.xfer: could not set directory to /no/such/folder"}));

    // A file's path names its folder.
    fs::path file = dir.write("f.txt", "");
    fs::create_directory(dir.file("sub"));
    // Moves to sub first: dir was already the default, so without this step the last check would
    // pass even if the file's path were ignored.
    set_defaultdir(dir.file("sub").c_str());
    set_defaultdir(file.c_str());
    EXPECT_EQ(get_defaultdir(), dir.path());
}

TEST_F(Accessors, DefaultdirFromTheSaveDialog) {
    TempDir dir;
    TempDir chosen;
    set_defaultdir(dir.path().c_str());

    norv_set_dialog_answer("");  // cancelled
    // With no atoms the setter takes its folder from the dialog; a cancel must keep the old one.
    norv_trell_xfer_defaultdir_set(x_, nullptr, 0, nullptr);
    EXPECT_EQ(get_defaultdir(), dir.path());

    norv_set_dialog_answer(chosen.path().c_str());  // confirmed in that folder
    norv_trell_xfer_defaultdir_set(x_, nullptr, 0, nullptr);
    EXPECT_EQ(get_defaultdir(), chosen.path());

    // Confirmed with a name in a folder: the folder counts, not the name.
    norv_set_dialog_answer(dir.file("press save to choose directory").c_str());
    norv_trell_xfer_defaultdir_set(x_, nullptr, 0, nullptr);
    EXPECT_EQ(get_defaultdir(), dir.path());
    // Neither the cancel nor the two confirmed choices may print a line or send a message.
    EXPECT_TRUE(host_.lines().empty());
}

}  // namespace
