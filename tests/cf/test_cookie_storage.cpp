// Cookie jars and their files: what a Netscape cookie file gives the jar
// (libcurl's reading of it: comments and malformed lines skipped, expired
// cookies dropped, HttpOnly kept), what is written back (a 0600 file, never
// through a link, session cookies kept), and the errno of each refusal. And
// a response's header fields taken whole, as the object reports them.
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf.h"
#include "http/cookie_storage.h"
#include "http/http_message.h"
#include "temp_dir.h"

namespace {

std::string netscape(const char* domain, const char* name, const char* value, long long expiry) {
    return std::string(domain) + "\tFALSE\t/\tFALSE\t" + std::to_string(expiry) + "\t" + name + "\t" + value + "\n";
}

TEST(CookieStorage, AFileGivesTheCookiesLibcurlWouldKeepAndIsWrittenBackPrivately) {
    TempDir dir;
    long long later = static_cast<long long>(time(nullptr)) + 3600;
    std::string jar = dir.write("jar.txt", "# Netscape HTTP Cookie File\n\n" + netscape("127.0.0.1", "sid", "abc", later) +
                                               netscape("127.0.0.1", "old", "gone", 1000) +
                                               netscape("#HttpOnly_example.org", "h", "1", later) +
                                               netscape("example.org", "session", "s", 0) + "not a cookie line\n");
    chmod(jar.c_str(), 0644);
    CFHTTPCookieStorageRef s = CFHTTPCookieStorageCreate(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFHTTPCookieStorageLoadFile(s, jar.c_str()), 0);
    EXPECT_EQ(CFHTTPCookieStorageGetCount(s), 3);  // the expired one and the malformed line are not kept

    EXPECT_EQ(CFHTTPCookieStorageSaveFile(s, jar.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(jar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // not the older file's 0644
    std::string text = dir.read("jar.txt");
    EXPECT_EQ(text.rfind("# Netscape HTTP Cookie File\n", 0), 0u);
    EXPECT_NE(text.find("\tsid\tabc"), std::string::npos);
    EXPECT_NE(text.find("#HttpOnly_example.org\t"), std::string::npos);
    EXPECT_NE(text.find("\tsession\ts"), std::string::npos);
    EXPECT_EQ(text.find("gone"), std::string::npos);

    // Read back, the same jar.
    CFHTTPCookieStorageRef again = CFHTTPCookieStorageCreate(nullptr);
    EXPECT_EQ(CFHTTPCookieStorageLoadFile(again, jar.c_str()), 0);
    EXPECT_EQ(cf::cookie_storage_lines(again), cf::cookie_storage_lines(s));
    CFRelease(again);
    CFRelease(s);
}

TEST(CookieStorage, RefusalsSayWhyAndLeaveTheFilesAlone) {
    TempDir dir;
    CFHTTPCookieStorageRef s = CFHTTPCookieStorageCreate(nullptr);
    cf::cookie_storage_replace(s, {"127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc"});
    EXPECT_EQ(CFHTTPCookieStorageLoadFile(s, dir.file("missing").c_str()), ENOENT);
    EXPECT_EQ(CFHTTPCookieStorageGetCount(s), 1);  // as it was
    dir.mkdir("folder");
    EXPECT_EQ(CFHTTPCookieStorageLoadFile(s, dir.file("folder").c_str()), EISDIR);
    EXPECT_EQ(CFHTTPCookieStorageSaveFile(s, dir.file("folder").c_str()), EISDIR);
    EXPECT_EQ(CFHTTPCookieStorageLoadFile(s, "/dev/null"), EINVAL);

    std::string target = dir.write("target.txt", "precious\n");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link.txt").c_str()), 0);
    EXPECT_EQ(CFHTTPCookieStorageSaveFile(s, dir.file("link.txt").c_str()), ELOOP);
    EXPECT_EQ(dir.read("target.txt"), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(CFHTTPCookieStorageSaveFile(s, dir.file("no/such/folder/jar").c_str()), ENOENT);
    // No temporary file is left behind by a refused or failed save.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        entries++;
    }
    EXPECT_EQ(entries, 3u);  // folder, target.txt, link.txt
    CFRelease(s);
}

TEST(HTTPMessageFields, AllFieldsInTheirOrderRepeatsJoined) {
    CFHTTPMessageRef r = cf::http_response_create(200);
    cf::http_response_add_field(r, "Set-Cookie", "a=1");
    cf::http_response_add_field(r, "X-Note", "two  words");
    cf::http_response_add_field(r, "set-cookie", "b=2");
    CFDictionaryRef all = CFHTTPMessageCopyAllHeaderFields(r);
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(CFDictionaryGetCount(all), 2);
    std::vector<const void*> keys(2), values(2);
    CFDictionaryGetKeysAndValues(all, keys.data(), values.data());
    auto text = [](const void* s) { return std::string(CFStringGetCStringPtr((CFStringRef)s, kCFStringEncodingUTF8)); };
    EXPECT_EQ(text(keys[0]), "Set-Cookie");
    EXPECT_EQ(text(values[0]), "a=1, b=2");
    EXPECT_EQ(text(keys[1]), "X-Note");
    EXPECT_EQ(text(values[1]), "two  words");
    CFRelease(all);
    CFRelease(r);
}

}  // namespace
