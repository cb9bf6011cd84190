// Folders as short path ids over real folders, and files inside them.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "norv.h"
#include "temp_dir.h"

namespace {

struct Cwd {
    std::string saved = std::filesystem::current_path().string();
    explicit Cwd(const std::string& to) { std::filesystem::current_path(to); }
    ~Cwd() { std::filesystem::current_path(saved); }
};

short id_of(const std::string& folder) {
    short id = 0;
    char name[NORV_MAX_PATH_CHARS];
    EXPECT_EQ(path_frompathname(folder.c_str(), &id, name), 0) << folder;
    EXPECT_STREQ(name, "");
    return id;
}

std::string path_of(short id, const char* file = "") {
    char buf[NORV_MAX_PATH_CHARS] = "";
    EXPECT_EQ(path_topathname(id, file, buf), 0);
    return buf;
}

}  // namespace

TEST(Paths, FolderIdsAreInternedPerCanonicalFolder) {
    TempDir d;
    d.mkdir("sub");
    short id = id_of(d.path());
    EXPECT_NE(id, 0);
    EXPECT_EQ(id_of(d.path() + "/"), id);
    EXPECT_EQ(id_of(d.path() + "/sub/.."), id);
    EXPECT_EQ(id_of(d.path() + "//sub/../."), id);
    short sub = id_of(d.file("sub"));
    EXPECT_NE(sub, id);
    EXPECT_EQ(path_of(id), d.path()) << "no trailing slash";
    EXPECT_EQ(path_of(sub, "x.txt"), d.path() + "/sub/x.txt");
    EXPECT_EQ(path_of(id_of("/")), "/");
    EXPECT_EQ(path_of(id_of("/"), "etc"), "/etc");
}

TEST(Paths, FromPathnameSplitsExistingFilesAndRefusesTheRest) {
    TempDir d;
    d.write("a.txt", "x");
    short id = 0;
    char name[NORV_MAX_PATH_CHARS] = "stale";
    ASSERT_EQ(path_frompathname(d.file("a.txt").c_str(), &id, name), 0);
    EXPECT_EQ(id, id_of(d.path()));
    EXPECT_STREQ(name, "a.txt");
    for (const std::string& bad : {d.file("missing"), d.file("missing/a.txt"), std::string("")}) {
        short keep = 77;
        EXPECT_NE(path_frompathname(bad.c_str(), &keep, name), 0) << bad;
        EXPECT_EQ(keep, 77) << bad;
    }
}

TEST(Paths, TopathnameFailures) {
    TempDir d;
    char buf[NORV_MAX_PATH_CHARS];
    EXPECT_NE(path_topathname(0, "", buf), 0);
    EXPECT_NE(path_topathname(30000, "", buf), 0);
    std::string longname(NORV_MAX_PATH_CHARS - 1, 'n');
    EXPECT_NE(path_topathname(id_of(d.path()), longname.c_str(), buf), 0) << "does not fit the buffer";
}

TEST(Paths, DefaultPathIsTheSetFolderOrTheCurrentOne) {
    TempDir d, e;
    Cwd cwd(d.path());
    norv_set_default_path(nullptr);
    EXPECT_EQ(path_getdefault(), id_of(d.path()));
    norv_set_default_path(e.path().c_str());
    EXPECT_EQ(path_getdefault(), id_of(e.path()));
    norv_set_default_path(e.file("missing").c_str());
    EXPECT_EQ(path_getdefault(), 0);
    norv_set_default_path(nullptr);
}

TEST(Paths, NamesOutsideTheirFolderAreRefused) {
    TempDir d;
    d.mkdir("sub");
    d.write("sub/inner", "x");
    short id = id_of(d.path());
    const char* refused[] = {"", ".", "..", "sub/inner", "/etc/passwd", "../x", "a/", "/"};
    for (const char* name : refused) {
        norv_filehandle f = nullptr;
        EXPECT_NE(path_createsysfile(name, id, 0, &f), 0) << '"' << name << '"';
        EXPECT_EQ(f, nullptr) << name;
        short vol = 0;
        long type = 0;
        char buf[NORV_MAX_PATH_CHARS];
        snprintf(buf, sizeof buf, "%s", name);
        EXPECT_NE(locatefile_extended(buf, &vol, &type, nullptr, 0), 0) << '"' << name << '"';
        EXPECT_NE(path_deletefile(name, id), 0) << name;
        EXPECT_NE(path_renamefile(name, id, "ok"), 0) << name;
        EXPECT_NE(path_renamefile("ok", id, name), 0) << name;
        if (name[0]) {
            EXPECT_NE(path_topathname(id, name, buf), 0) << name;
            FSRef ref;
            EXPECT_NE(path_tofsref(id, name, &ref), 0) << name;
        }
    }
    EXPECT_EQ(d.read("sub/inner"), "x");
    norv_filehandle f = nullptr;
    EXPECT_NE(path_createsysfile("sub", id, 0, &f), 0) << "a folder cannot be opened for writing";
    EXPECT_NE(path_createsysfile("x", 0, 0, &f), 0) << "no folder";
}

TEST(Paths, CreateNewRefusesANameThatExists) {
    TempDir d;
    short id = id_of(d.path());
    d.write("old.bin", "kept");
    norv_filehandle f = nullptr;
    EXPECT_EQ(path_createsysfile_new("old.bin", id, 0, &f), EEXIST);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(d.read("old.bin"), "kept");
    EXPECT_NE(path_createsysfile_new("../escape.bin", id, 0, &f), 0);
    ASSERT_EQ(path_createsysfile_new("new.bin", id, 0, &f), 0);
    long n = 2;
    ASSERT_EQ(sysfile_write(f, &n, "ab"), 0);
    ASSERT_EQ(sysfile_close(f), 0);
    EXPECT_EQ(d.read("new.bin"), "ab");
}

TEST(Paths, CreateOpensWithoutTruncatingAndWritesAll) {
    TempDir d;
    short id = id_of(d.path());
    d.write("out.bin", "0123456789");
    norv_filehandle f = nullptr;
    ASSERT_EQ(path_createsysfile("out.bin", id, 0, &f), 0);
    EXPECT_EQ(d.read("out.bin"), "0123456789") << "not truncated on open";
    long n = 3;
    ASSERT_EQ(sysfile_write(f, &n, "abc"), 0);
    EXPECT_EQ(n, 3);
    std::string big(1 << 20, 'z');
    n = (long)big.size();
    ASSERT_EQ(sysfile_write(f, &n, big.data()), 0);
    EXPECT_EQ(n, (long)big.size());
    long pos = -1;
    ASSERT_EQ(sysfile_getpos(f, &pos), 0);
    EXPECT_EQ(pos, 3 + (long)big.size());
    ASSERT_EQ(sysfile_seteof(f, 5), 0);

    char name[NORV_MAX_PATH_CHARS];
    short folder = 0;
    ASSERT_EQ(path_infoforopensysfile(f, name, &folder), 0);
    EXPECT_STREQ(name, "out.bin");
    EXPECT_EQ(folder, id);
    ASSERT_EQ(sysfile_close(f), 0);
    EXPECT_EQ(d.read("out.bin"), "abczz") << "overwritten in place, then cut at 5";

    struct stat st;
    ASSERT_EQ(path_createsysfile("new.bin", id, 0, &f), 0);
    ASSERT_EQ(sysfile_close(f), 0);
    ASSERT_EQ(stat(d.file("new.bin").c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(Paths, WriteFailureReportsErrnoAndCount) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    short dev = id_of("/dev");
    norv_filehandle f = nullptr;
    ASSERT_EQ(path_createsysfile("full", dev, 0, &f), 0);
    long n = 100;
    EXPECT_EQ(sysfile_write(f, &n, std::string(100, 'x').data()), ENOSPC);
    EXPECT_EQ(n, 0);
    sysfile_close(f);
}

TEST(Paths, RenameReplacesAndDeleteRemoves) {
    TempDir d;
    short id = id_of(d.path());
    d.write("part", "new");
    d.write("final", "old");
    ASSERT_EQ(path_renamefile("part", id, "final"), 0);
    EXPECT_EQ(d.read("final"), "new");
    EXPECT_FALSE(std::filesystem::exists(d.file("part")));
    EXPECT_NE(path_renamefile("part", id, "final"), 0);
    ASSERT_EQ(path_deletefile("final", id), 0);
    EXPECT_FALSE(std::filesystem::exists(d.file("final")));
    EXPECT_NE(path_deletefile("final", id), 0);
}

TEST(Paths, TofsrefNeedsAnExistingFile) {
    TempDir d;
    d.write("f", "");
    short id = id_of(d.path());
    FSRef ref;
    ASSERT_EQ(path_tofsref(id, "f", &ref), 0);
    EXPECT_EQ(std::string(ref.path), d.file("f"));
    ASSERT_EQ(path_tofsref(id, "", &ref), 0);
    EXPECT_EQ(std::string(ref.path), d.path());
    EXPECT_NE(path_tofsref(id, "missing", &ref), 0);
}

TEST(Paths, LocatefileSearchesPatchThenCurrentThenAddedFolders) {
    TempDir patch_dir, cwd_dir, extra_dir, later_dir;
    Cwd cwd(cwd_dir.path());
    norv_add_search_path(extra_dir.path().c_str());
    norv_add_search_path(later_dir.path().c_str());
    patch_dir.write("my.patch", "");
    void* patch = norv_patch_new(patch_dir.file("my.patch").c_str());

    auto locate = [](const char* n) {
        char name[NORV_MAX_PATH_CHARS];
        snprintf(name, sizeof name, "%s", n);
        short vol = 0;
        long type = 99;
        if (locatefile_extended(name, &vol, &type, nullptr, 0) != 0)
            return (short)-1;
        EXPECT_EQ(type, 0);
        EXPECT_STREQ(name, n) << "the name is left as it is";
        return vol;
    };
    EXPECT_EQ(locate("f"), -1);
    later_dir.write("f", "4");
    EXPECT_EQ(locate("f"), id_of(later_dir.path()));
    extra_dir.write("f", "3");
    EXPECT_EQ(locate("f"), id_of(extra_dir.path()));
    cwd_dir.write("f", "2");
    EXPECT_EQ(locate("f"), id_of(cwd_dir.path()));
    patch_dir.write("f", "1");
    EXPECT_EQ(locate("f"), id_of(patch_dir.path()));
    patch_dir.mkdir("dir");
    EXPECT_EQ(locate("dir"), -1) << "folders are not files";

    norv_patch_free(patch);
    EXPECT_EQ(locate("f"), id_of(cwd_dir.path())) << "without a patch";
}
