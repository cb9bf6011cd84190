// The save dialog, answered by the host's set answer.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "norv.h"
#include "temp_dir.h"

namespace {

struct Result {
    short rc;
    short vol;
    std::string name;
};

// Runs the dialog once with the given answer. The starting values -5, 7 and "press save" are
// markers: a caller can tell whether the dialog wrote its outputs or left them alone. The answer
// is reset afterwards so that it can't leak into a later call.
Result ask(const char* answer) {
    norv_set_dialog_answer(answer);
    char name[NORV_MAX_PATH_CHARS] = "press save";
    short vol = -5;
    long type = 7;
    short rc = saveasdialog_extended(name, &vol, &type, &type, 1);
    norv_set_dialog_answer(nullptr);
    if (rc == 0) {
        EXPECT_EQ(type, 0);
    }
    return {rc, vol, name};
}

// Converts a folder path to the id the dialog reports, so expected and actual values come from the
// same numbering.
short id_of(const std::string& folder) {
    short id = 0;
    char name[NORV_MAX_PATH_CHARS];
    EXPECT_EQ(path_frompathname(folder.c_str(), &id, name), 0);
    return id;
}

}  // namespace

TEST(Dialog, AnswersConfirmOrCancel) {
    TempDir d;
    d.mkdir("sub");
    d.write("exists.txt", "");

    Result folder = ask(d.path().c_str());
    EXPECT_EQ(folder.rc, 0);
    EXPECT_EQ(folder.vol, id_of(d.path()));
    EXPECT_EQ(folder.name, "press save") << "a folder keeps the proposed name";

    Result file = ask(d.file("sub/new.txt").c_str());
    EXPECT_EQ(file.rc, 0);
    EXPECT_EQ(file.vol, id_of(d.file("sub")));
    EXPECT_EQ(file.name, "new.txt");

    Result existing = ask(d.file("exists.txt").c_str());
    EXPECT_EQ(existing.rc, 0);
    EXPECT_EQ(existing.vol, id_of(d.path()));
    EXPECT_EQ(existing.name, "exists.txt");

    // A refused answer must leave both outputs as they were: the volume still -5 and the name
    // still the proposed one.
    for (std::string cancel : {std::string(""), d.file("missing/new.txt"), d.file("sub/..x/")}) {
        Result r = ask(cancel.c_str());
        EXPECT_NE(r.rc, 0) << '"' << cancel << '"';
        EXPECT_EQ(r.vol, -5) << cancel;
        EXPECT_EQ(r.name, "press save") << cancel;
    }
}

TEST(Dialog, WithoutAnswerOrTerminalItCancels) {
    // With a terminal on stdin the condition under test, neither an answer nor a terminal, doesn't
    // hold.
    if (isatty(0))
        GTEST_SKIP() << "stdin is a terminal";
    Result r = ask(nullptr);
    EXPECT_NE(r.rc, 0);
}
