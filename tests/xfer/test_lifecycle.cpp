// Registration, creation defaults, destruction, abort and hover texts.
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

short folder_id(const fs::path& p) {
    short id = 0;
    char name[kXferTextMax];
    EXPECT_EQ(path_frompathname(p.c_str(), &id, name), 0) << p;
    return id;
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { register_trell_xfer(); }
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
    norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
    norv_patch_free(patch);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->url_ul, ps_null);
    EXPECT_EQ(x->url_dl, ps_null);
    EXPECT_EQ(x->username, ps_null);
    EXPECT_EQ(x->password, ps_null);
    EXPECT_EQ(x->convert, 1);
    EXPECT_EQ(x->passive, 1);
    EXPECT_EQ(x->percent, 0);
    EXPECT_EQ(x->dir_list, 0);
    EXPECT_EQ(x->report, 0);
    EXPECT_EQ(x->active, 0);
    EXPECT_EQ(x->info, nullptr);
    EXPECT_EQ(x->local_file, nullptr);
    ASSERT_NE(x->dlbuffer, nullptr);
    EXPECT_EQ(trell_handle_size_get(x->dlbuffer), 0);
    EXPECT_EQ(x->defaultdir, folder_id(dir.path()));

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
    norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 6, argv);
    norv_patch_free(patch);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->convert, 0);
    EXPECT_EQ(x->passive, 0);
    EXPECT_EQ(x->defaultdir, folder_id(other.path()));
    freeobject(x);
}

TEST_F(Lifecycle, AbortOnlyMarksARunningTransfer) {
    norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
    ASSERT_NE(x, nullptr);
    norv_trell_xfer_abort(x, gensym("abort"), 0, nullptr);
    EXPECT_EQ(x->aborted, 0);
    x->active = 1;
    norv_trell_xfer_abort(x, gensym("abort"), 0, nullptr);
    EXPECT_EQ(x->aborted, 1);
    x->active = 0;
    x->aborted = 0;
    freeobject(x);
    EXPECT_TRUE(host_.lines().empty());
}

TEST_F(Lifecycle, AssistTexts) {
    void* x = norv_object_create("trell.xfer", 0, nullptr);
    ASSERT_NE(x, nullptr);
    const struct {
        long kind, index;
        const char* text;
    } cases[] = {{1, 0, "messages in"}, {1, 3, "messages in"}, {2, 0, "(matrix) out"},
                 {2, 1, "dumpout"},     {2, 2, "(matrix) out"}};
    for (const auto& c : cases) {
        char text[512] = "unchanged";
        norv_object_assist(x, c.kind, c.index, text);
        EXPECT_STREQ(text, c.text) << "kind " << c.kind << " index " << c.index;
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
// is never touched.
TEST_F(Lifecycle, DestroyDuringDownloadToDiskRemovesThePartialFile) {
    for (int unnamed : {1, 0}) {
        SCOPED_TRACE(unnamed ? "unnamed file" : "named hidden file");
        TempDir dir;
        fs::path final_file = dir.write("data.bin", "older file");
        norv_trell_xfer* x = (norv_trell_xfer*)norv_object_create("trell.xfer", 0, nullptr);
        ASSERT_NE(x, nullptr);

        // What a started download to disk leaves in the record.
        norv_set_unnamed_files(unnamed);
        short err = path_createsysfile_private("data.bin", folder_id(dir.path()), 0, &x->local_file);
        norv_set_unnamed_files(1);
        ASSERT_EQ(err, 0);
        long count = 5;
        ASSERT_EQ(sysfile_write(x->local_file, &count, "parti"), 0);
        x->info = norv_trell_xfer_transfer_new(x);
        x->active = 1;
        x->direction = kDirectionDownload;
        x->target = gensym(dir.file("data.bin").c_str());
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
