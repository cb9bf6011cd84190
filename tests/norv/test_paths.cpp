// Folders as short path ids over real folders, and files inside them.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "norv.h"
#include "temp_dir.h"

namespace {

// Checks the calls that turn folders into short ids and back, and the file operations that take a
// folder id plus a plain name. Most tests make a TempDir, get its id through id_of, act through
// that id and then look at the disk itself, so a call is not judged by its return code alone. Cwd
// moves the current folder of the whole process and puts it back when it goes away. Declare it
// after the TempDir it enters, so that it is destroyed first and the process has left the folder
// before the folder is removed.
struct Cwd {
    std::string saved = std::filesystem::current_path().string();
    explicit Cwd(const std::string& to) { std::filesystem::current_path(to); }
    ~Cwd() { std::filesystem::current_path(saved); }
};

// An empty name on return means that the whole path was taken as a folder; for an existing file
// the name would be its last part. The EXPECTs report a failure but let the calling test go on.
short id_of(const std::string& folder) {
    short id = 0;
    char name[NORV_MAX_PATH_CHARS];
    EXPECT_EQ(path_frompathname(folder.c_str(), &id, name), 0) << folder;
    EXPECT_STREQ(name, "");
    return id;
}

// With the default empty file the result is the folder's own path.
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
    // These spellings all resolve to the same folder, so they must give the same id, not one id
    // per text.
    EXPECT_EQ(id_of(d.path() + "/"), id);
    EXPECT_EQ(id_of(d.path() + "/sub/.."), id);
    EXPECT_EQ(id_of(d.path() + "//sub/../."), id);
    short sub = id_of(d.file("sub"));
    EXPECT_NE(sub, id);
    EXPECT_EQ(path_of(id), d.path()) << "no trailing slash";
    EXPECT_EQ(path_of(sub, "x.txt"), d.path() + "/sub/x.txt");
    // The root is the one folder whose path is itself a slash: dropping a trailing slash would
    // leave nothing, and joining with another slash would give "//etc".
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
    // The first path lacks only its last part, the second lacks the folder too, and the third is
    // empty. The 77 shows that a failed call leaves the caller's id alone.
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
    // This name and its terminator would just fill the buffer, so the folder path in front makes
    // the result too long.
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
    // A set folder that does not exist gives 0; it falls back neither to the current folder nor to
    // the one set before.
    norv_set_default_path(e.file("missing").c_str());
    EXPECT_EQ(path_getdefault(), 0);
    // The setting outlives the test, so it is cleared for the tests that follow.
    norv_set_default_path(nullptr);
}

TEST(Paths, NamesOutsideTheirFolderAreRefused) {
    TempDir d;
    d.mkdir("sub");
    d.write("sub/inner", "x");
    short id = id_of(d.path());
    // These names mean a folder or contain a slash. As sub/inner does exist, its refusal must come
    // from the form of the name and not from a missing file.
    const char* refused[] = {"", ".", "..", "sub/inner", "/etc/passwd", "../x", "a/", "/"};
    for (const char* name : refused) {
        norv_filehandle f = nullptr;
        EXPECT_NE(path_createsysfile(name, id, 0, &f), 0) << '"' << name << '"';
        EXPECT_NE(path_createsysfile_private(name, id, 0, &f), 0) << '"' << name << '"';
        EXPECT_EQ(f, nullptr) << name;
        short vol = 0;
        long type = 0;
        char buf[NORV_MAX_PATH_CHARS];
        // The lookup takes a writable buffer, so each literal is copied first.
        snprintf(buf, sizeof buf, "%s", name);
        EXPECT_NE(locatefile_extended(buf, &vol, &type, nullptr, 0), 0) << '"' << name << '"';
        EXPECT_NE(path_deletefile(name, id), 0) << name;
        EXPECT_NE(path_renamefile(name, id, "ok"), 0) << name;
        EXPECT_NE(path_renamefile("ok", id, name), 0) << name;
        // The empty name is left out because these two calls accept it as the folder itself.
        if (name[0]) {
            EXPECT_NE(path_topathname(id, name, buf), 0) << name;
            FSRef ref;
            EXPECT_NE(path_tofsref(id, name, &ref), 0) << name;
        }
    }
    // The delete and rename attempts above named this file, so it must still be there unchanged.
    EXPECT_EQ(d.read("sub/inner"), "x");
    norv_filehandle f = nullptr;
    // The name is a plain one here, so the refusal comes from what it stands for on disk.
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
    // The count goes both ways: bytes to write on entry, bytes written on return.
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
    // The write goes on from position 3, so it ends at 3 + 1048576 = 1048579, well past the ten
    // old bytes.
    std::string big(1 << 20, 'z');
    n = (long)big.size();
    ASSERT_EQ(sysfile_write(f, &n, big.data()), 0);
    EXPECT_EQ(n, (long)big.size());
    long pos = -1;
    ASSERT_EQ(sysfile_getpos(f, &pos), 0);
    EXPECT_EQ(pos, 3 + (long)big.size());
    // The first five bytes are now "abc" and two of the z's, which is what the final read expects.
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
    // The mask can only be read by setting it, so it is set to 0 and put back at once. A mask of
    // 022, for example, gives 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(Paths, WriteFailureReportsErrnoAndCount) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // Every write to /dev/full fails with ENOSPC, which gives a full disk on demand. The count
    // must drop from 100 to 0, as no byte was taken.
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
    // The first rename took the source away, so the same call must now fail.
    EXPECT_NE(path_renamefile("part", id, "final"), 0);
    ASSERT_EQ(path_deletefile("final", id), 0);
    EXPECT_FALSE(std::filesystem::exists(d.file("final")));
    EXPECT_NE(path_deletefile("final", id), 0);
}

namespace {

// The iterator has no fixed order, hence the sort. It does list hidden files, which the private
// file tests depend on.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs body once with unnamed files and once with the named hidden file of
// a file system that has none.
template <typename Body>
void for_both_kinds_of_private_file(Body body) {
    for (int unnamed : {1, 0}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named hidden file");
        norv_set_unnamed_files(unnamed);
        body(unnamed != 0);
        // The switch applies beyond this call, so it is put back after each round. An ASSERT that
        // fails in body returns only from body, so this line still runs.
        norv_set_unnamed_files(1);
    }
}

}  // namespace

// What a private file does to the name it is made for, whatever holds the
// name meanwhile: nothing while it is written, nothing when it is closed
// without a commit, and one replacement of the name itself at the commit.
TEST(Paths, PrivateFileTakesItsNameOnlyAtTheCommit) {
    for_both_kinds_of_private_file([](bool unnamed) {
        // Each case runs with and without a commit for both kinds of file, 5 x 2 x 2 = 20 fresh
        // folders. A folder is the one holder that a file cannot replace, hence EISDIR.
        const struct {
            const char* what;
            void (*plant)(const TempDir& d);  // what holds "f" before the download
            short commit_result;
        } cases[] = {
            {"nothing", [](const TempDir&) {}, 0},
            {"an older file", [](const TempDir& d) { d.write("f", "older, longer content"); }, 0},
            {"a link to a file outside", [](const TempDir& d) { ASSERT_EQ(symlink(d.file("victim").c_str(), d.file("f").c_str()), 0); }, 0},
            {"a pipe", [](const TempDir& d) { ASSERT_EQ(mkfifo(d.file("f").c_str(), 0600), 0); }, 0},
            {"a folder", [](const TempDir& d) { d.mkdir("f"); }, EISDIR},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            for (bool commit : {false, true}) {
                TempDir d;
                // This is written before plant runs, so that the link has a real target. The last
                // check of the loop shows that nothing was written through the link.
                d.write("victim", "root-only secret");
                c.plant(d);
                // Taken after planting, so that "f" counts as present in the cases that put it
                // there.
                std::vector<std::string> before = names_in(d.path());
                short id = id_of(d.path());
                norv_filehandle f = nullptr;
                ASSERT_EQ(path_createsysfile_private("f", id, 0, &f), 0);
                char name[NORV_MAX_PATH_CHARS] = "";
                short folder = 0;
                ASSERT_EQ(path_infoforopensysfile(f, name, &folder), 0);
                EXPECT_STREQ(name, "f");
                EXPECT_EQ(folder, id);
                long n = 3;
                ASSERT_EQ(sysfile_write(f, &n, "new"), 0);
                std::vector<std::string> during = names_in(d.path());
                EXPECT_EQ(during.size(), before.size() + (unnamed ? 0 : 1)) << "only a hidden file shows";
                ASSERT_EQ(sysfile_seteof(f, 3), 0);
                if (!commit) {
                    EXPECT_EQ(sysfile_close(f), 0);
                    EXPECT_EQ(names_in(d.path()), before);
                } else {
                    // No close follows a commit, whether it succeeds or fails. The listing shows
                    // that the hidden file is gone even after EISDIR.
                    EXPECT_EQ(sysfile_commit(f), c.commit_result);
                    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"f", "victim"}));
                    if (c.commit_result == 0) {
                        struct stat st;
                        // lstat looks at the name itself; stat would follow a link left in place
                        // and report a regular file.
                        ASSERT_EQ(lstat(d.file("f").c_str(), &st), 0);
                        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the name is a plain file, not the link";
                        EXPECT_EQ(d.read("f"), "new");
                    }
                }
                EXPECT_EQ(d.read("victim"), "root-only secret");
            }
        }
    });
}

// Many private files for one name never share a file or meet one another's
// hidden names: each commit replaces the name whole.
TEST(Paths, PrivateFilesForOneNameNeverMeet) {
    for_both_kinds_of_private_file([](bool) {
        TempDir d;
        d.write("victim", "kept");
        short id = id_of(d.path());
        norv_filehandle files[32];
        // All 32 files are open at once before the first commit, so hidden names that repeated
        // would collide here.
        for (auto& f : files)
            ASSERT_EQ(path_createsysfile_private("f", id, 0, &f), 0);
        for (auto& f : files) {
            long n = 1;
            ASSERT_EQ(sysfile_write(f, &n, "x"), 0);
            ASSERT_EQ(sysfile_commit(f), 0);
        }
        EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"f", "victim"}));
        EXPECT_EQ(d.read("f"), "x");
        EXPECT_EQ(d.read("victim"), "kept");
    });
}

TEST(Paths, TofsrefNeedsAnExistingFile) {
    TempDir d;
    d.write("f", "");
    short id = id_of(d.path());
    FSRef ref;
    ASSERT_EQ(path_tofsref(id, "f", &ref), 0);
    EXPECT_EQ(std::string(ref.path), d.file("f"));
    // An empty name gives the folder itself, as it does in path_of.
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

    // Returns the id of the folder where the file was found, or -1. The type starts at 99 to show
    // that a successful call sets it to 0.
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
    // The file is planted from the last folder searched to the first. Each new copy must win while
    // the older ones are still there, which proves the order step by step.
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

    // The copy beside the patch still exists, but its folder is searched only as long as the patch
    // does, so the current folder wins again.
    norv_patch_free(patch);
    EXPECT_EQ(locate("f"), id_of(cwd_dir.path())) << "without a patch";
}
