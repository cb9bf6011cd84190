// Registration, creation defaults, destruction, abort and hover texts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host_capture.h"
#include "norv_trell_xfer.h"
#include "temp_dir.h"
#include "trell_xfer.h"

namespace fs = std::filesystem;

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { register_trell_xfer(); }

    // An attribute's value as the host's getter gives it, as text.
    static std::string attribute(void* x, const char* name) {
        long argc = 0;
        norv_atom* argv = nullptr;
        EXPECT_EQ(object_attr_getvalueof(x, gensym(name), &argc, &argv), 0) << name;
        std::string text = argc > 0 ? format_atoms(argc, argv) : " (none)";
        trell_freebytes(argv);
        return text.substr(1);  // each atom comes with a blank before it
    }

    // A new object that downloads into folder.
    static norv_trell_xfer* object_saving_in(const TempDir& folder) {
        norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
        if (x != nullptr) {
            norv_atom a;
            trell_atom_setsym(&a, gensym(folder.path().c_str()));
            object_attr_setvalueof(x, gensym("defaultdir"), 1, &a);
        }
        return x;
    }

    static void download(norv_trell_xfer* x, const std::string& url) {
        norv_atom a;
        trell_atom_setsym(&a, gensym(url.c_str()));
        norv_trell_xfer_download(x, ps_download, 1, &a);
    }

    // Runs the loop until count reports have gone out (10 s at most).
    void run_until_reported(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host_.lines().size() < count && std::chrono::steady_clock::now() < deadline)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true);
    }

    HostCapture host_;
};

TEST_F(Lifecycle, RegistrationInternsTheSharedSymbols) {
    EXPECT_EQ(ps_matrix, gensym("matrix"));
    EXPECT_EQ(ps_upload, gensym("upload"));
    EXPECT_EQ(ps_download, gensym("download"));
    EXPECT_EQ(ps_percent, gensym("percent"));
    EXPECT_EQ(ps_null, gensym(""));
    EXPECT_NE(trell_class_findbyname(gensym("trell_xfer")), nullptr);
    EXPECT_NE(norv_trell_xfer_class, nullptr);
}

TEST_F(Lifecycle, NewObjectHasTheDefaults) {
    TempDir dir;
    fs::path patch_file = dir.write("song.norv", "");
    void* patch = norv_patch_new(patch_file.c_str());
    void* x = norv_object_create("trell.xfer", 0, nullptr);
    norv_patch_free(patch);
    ASSERT_NE(x, nullptr);
    const struct {
        const char* attribute;
        std::string value;
    } defaults[] = {{"url_ul", ""},  {"url_dl", ""},      {"username", ""},    {"convert", "1"},
                    {"passive", "1"}, {"percent", "0"},   {"dir_list", "0"},   {"report", "0"},
                    {"retries", "0"}, {"transferred", "0"}, {"expected", "0"}, {"defaultdir", dir.path()}};
    for (const auto& d : defaults)
        EXPECT_EQ(attribute(x, d.attribute), d.value) << d.attribute;

    // No text is waiting for the matrix.
    void* inner = norv_trell_obex_trellob_get(x);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(trell_attr_getlong(inner, gensym("dlbuffer")), 0);
    EXPECT_EQ(trell_attr_getlong(inner, gensym("dlsize")), 0);
    freeobject(x);
    EXPECT_TRUE(host_.lines().empty());
}

TEST_F(Lifecycle, WithoutAPatchTheDefaultFolderIsNone) {
    norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->defaultdir, 0);
    freeobject(x);
}

TEST_F(Lifecycle, AttributeArgumentsOverrideTheDefaults) {
    TempDir patch_dir;
    TempDir other;
    fs::path patch_file = patch_dir.write("p.norv", "");
    void* patch = norv_patch_new(patch_file.c_str());
    norv_atom argv[6];
    trell_atom_setsym(&argv[0], gensym("@convert"));
    trell_atom_setlong(&argv[1], 0);
    trell_atom_setsym(&argv[2], gensym("@defaultdir"));
    trell_atom_setsym(&argv[3], gensym(other.path().c_str()));
    trell_atom_setsym(&argv[4], gensym("@passive"));
    trell_atom_setlong(&argv[5], 0);
    void* x = norv_object_create("trell.xfer", 6, argv);
    norv_patch_free(patch);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(attribute(x, "convert"), "0");
    EXPECT_EQ(attribute(x, "passive"), "0");
    EXPECT_EQ(attribute(x, "defaultdir"), other.path());
    freeobject(x);
}

// An abort while idle is ignored without a word, and leaves nothing behind
// that would end the next transfer; during a transfer it ends it with 0.
TEST_F(Lifecycle, AbortEndsOnlyARunningTransfer) {
    TempDir src;
    TempDir dest;
    std::string url = "file://" + src.write("data.bin", std::string(100000, 'd'));
    norv_trell_xfer* x = object_saving_in(dest);
    ASSERT_NE(x, nullptr);

    norv_trell_xfer_abort(x, gensym("abort"), 0, nullptr);
    EXPECT_TRUE(host_.lines().empty());
    download(x, url);
    run_until_reported(1);
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 1 " + dest.file("data.bin")}));

    host_.clear();
    download(x, url);
    norv_trell_xfer_abort(x, gensym("abort"), 0, nullptr);
    run_until_reported(1);
    EXPECT_EQ(host_.lines(), (std::vector<std::string>{"dumpout: download 0 " + dest.file("data.bin")}));
    freeobject(x);
}

TEST_F(Lifecycle, AssistTexts) {
    void* x = norv_object_create("trell.xfer", 0, nullptr);
    ASSERT_NE(x, nullptr);
    // One inlet, two outlets: any other has no text, and the host says so.
    const struct {
        long kind, index;
        const char* text;
    } cases[] = {{1, 0, "messages in"}, {1, 1, ""}, {1, 3, ""}, {2, 0, "(matrix) out"},
                 {2, 1, "dumpout"},     {2, 2, ""}};
    for (const auto& c : cases) {
        char text[512] = "unchanged";
        long result = norv_object_assist(x, c.kind, c.index, text);
        EXPECT_STREQ(text, c.text) << "kind " << c.kind << " index " << c.index;
        EXPECT_EQ(result != 0, c.text[0] == 0) << "kind " << c.kind << " index " << c.index;
    }
    freeobject(x);
}

// Creation with too little memory at every point: either the record cannot
// be made (nothing posted) or the inner object cannot ("could not allocate
// object"), and a half-made record is released without a leak.
TEST_F(Lifecycle, CreationFailsCleanlyWhenMemoryRunsOut) {
    bool inner_failed = false;
    bool created = false;
    for (long extra = 0; extra <= (1L << 16) && !created; extra += 8) {
        host_.clear();
        norv_set_alloc_limit(norv_alloc_in_use() + extra);
        void* x = norv_object_create("trell.xfer", 0, nullptr);
        norv_set_alloc_limit(-1);
        if (x) {
            created = true;
            freeobject(x);
            continue;
        }
        std::vector<std::string> lines = host_.lines();
        if (lines.empty())
            continue;
        EXPECT_EQ(lines, std::vector<std::string>{"error: trell.xfer: could not allocate object"}) << "extra " << extra;
        inner_failed = true;
    }
    EXPECT_TRUE(inner_failed);
    EXPECT_TRUE(created);
}

// Destroying the object while a download to disk runs removes the private
// file it was writing, under both ways the host makes one; the final name
// is never touched, and no report goes out.
TEST_F(Lifecycle, DestroyDuringDownloadToDiskRemovesThePartialFile) {
    for (int unnamed : {1, 0}) {
        SCOPED_TRACE(unnamed ? "unnamed file" : "named hidden file");
        TempDir src;
        TempDir dir;
        std::string url = "file://" + src.write("data.bin", std::string(4 << 20, 'p'));
        fs::path final_file = dir.write("data.bin", "older file");
        norv_trell_xfer* x = object_saving_in(dir);
        ASSERT_NE(x, nullptr);

        norv_set_unnamed_files(unnamed);
        download(x, url);
        norv_set_unnamed_files(1);
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true);  // some of the data written
        EXPECT_EQ(fs::file_size(final_file), 10u);

        freeobject(x);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"data.bin"});
        EXPECT_EQ(fs::file_size(final_file), 10u);
        EXPECT_TRUE(host_.lines().empty());  // no report, nothing posted
    }
}

}  // namespace
