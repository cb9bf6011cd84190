// Reference counting, strings, numbers, booleans, dictionaries and the file
// catalogue of the stream framework.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cf.h"

namespace {

// Owns one framework object for the length of a test.
template <typename T>
struct Owned {
    // Takes over the reference that a Create call returned and does not retain it again, so the
    // single release in the destructor balances the creation. A null reference may be held as
    // well, since the destructor skips it.
    T ref;
    explicit Owned(T r) : ref(r) {}
    ~Owned() {
        if (ref) CFRelease(ref);
    }
    // A copy would hold the same pointer without a retain of its own, and both destructors would
    // then release one reference.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // Lets an Owned be passed straight to the framework calls. The caller borrows the pointer,
    // which must not be used after the Owned goes out of scope.
    operator T() const { return ref; }
};

// Hands the caller a new reference that must be released, either by an Owned or by an explicit
// CFRelease. Bytes that are not valid UTF-8 give null.
CFStringRef utf8(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

}  // namespace

TEST(Objects, RetainReleaseAndConstants) {
    CFStringRef s = utf8("abc");
    ASSERT_NE(s, nullptr);
    // The counts are followed exactly: creation gives 1, the retain makes 2, and each release
    // takes one off. The last release ends the object's life, so s must not be touched after it.
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);

    // CFSTR interns: the same literal gives the same object, which survives
    // any number of releases.
    CFStringRef c = CFSTR("constant");
    EXPECT_EQ(c, CFSTR("constant"));
    CFRelease(c);
    CFRelease(c);
    // Reading the text after two releases without a matching retain shows that the object is still
    // alive.
    EXPECT_STREQ(CFStringGetCStringPtr(CFSTR("constant"), kCFStringEncodingUTF8), "constant");

    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_EQ(CFGetTypeID(kCFFTPResourceName), CFStringGetTypeID());
}

// The engine threads may intern strings too: threads that ask at once for
// the same new texts all get one object per text, which holds the text.
TEST(ConstantStrings, OneObjectPerTextFromAnyThread) {
    // The texts live as long as the process, like the literals of CFSTR.
    static auto* texts = new std::vector<std::string>();
    // The list is filled before any thread starts, so the threads can read it without a lock. It
    // must not grow later, because push_back may move the strings and change the pointers that
    // c_str() has handed out.
    for (int i = 0; i < 500; i++)
        texts->push_back("interned from threads " + std::to_string(i));
    constexpr int kThreads = 8;
    // Sized up front so that each thread appends to its own inner vector and the outer one never
    // changes while they run. This is why no mutex is needed around got.
    std::vector<std::vector<CFStringRef>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &got] {
            for (const std::string& text : *texts)
                got[t].push_back(__CFStringMakeConstantString(text.c_str()));
        });
    }
    // The results may be read only after every thread has been joined.
    for (std::thread& th : threads)
        th.join();
    // Thread 0's objects serve as the reference: each must exist and hold its text, and the other
    // seven threads must have received the very same pointer for it.
    for (size_t i = 0; i < texts->size(); i++) {
        ASSERT_NE(got[0][i], nullptr);
        EXPECT_STREQ(CFStringGetCStringPtr(got[0][i], kCFStringEncodingUTF8), (*texts)[i].c_str());
        for (int t = 1; t < kThreads; t++)
            EXPECT_EQ(got[t][i], got[0][i]) << (*texts)[i];
    }
}

TEST(Objects, TypeIdsDiffer) {
    Owned s(utf8("x"));
    int32_t v = 1;
    Owned n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
    Owned d(CFDateCreate(nullptr, 0));
    Owned m(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Owned u(CFURLCreateWithString(nullptr, CFSTR("http://h/"), nullptr));
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    EXPECT_EQ(CFGetTypeID(n), CFNumberGetTypeID());
    EXPECT_EQ(CFGetTypeID(d), CFDateGetTypeID());
    EXPECT_EQ(CFGetTypeID(m), CFDictionaryGetTypeID());
    EXPECT_EQ(CFGetTypeID(u), CFURLGetTypeID());
    CFTypeID ids[] = {CFStringGetTypeID(), CFNumberGetTypeID(), CFDateGetTypeID(), CFDictionaryGetTypeID(),
                      CFURLGetTypeID(), CFBooleanGetTypeID()};
    // Starting j at i + 1 checks each unordered pair once and never compares an id with itself;
    // six ids give 15 pairs.
    for (size_t i = 0; i < std::size(ids); ++i)
        for (size_t j = i + 1; j < std::size(ids); ++j) EXPECT_NE(ids[i], ids[j]);
}

TEST(Strings, CreationChecksTheEncoding) {
    struct Case {
        const char* bytes;
        CFStringEncoding enc;
        bool valid;
    } cases[] = {
        {"plain", kCFStringEncodingASCII, true},
        {"", kCFStringEncodingASCII, true},
        {"caf\xC3\xA9", kCFStringEncodingASCII, false},
        {"caf\xC3\xA9", kCFStringEncodingUTF8, true},
        {"\xF0\x9F\x98\x80", kCFStringEncodingUTF8, true},  // U+1F600
        {"\xC3", kCFStringEncodingUTF8, false},              // cut sequence
        {"\xC0\xAF", kCFStringEncodingUTF8, false},          // overlong "/"
        {"\xE0\x80\xAF", kCFStringEncodingUTF8, false},      // overlong, three bytes
        {"\xED\xA0\x80", kCFStringEncodingUTF8, false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", kCFStringEncodingUTF8, false},  // above U+10FFFF
        {"\xFF", kCFStringEncodingUTF8, false},
        {"a\x80z", kCFStringEncodingUTF8, false},  // lone continuation byte
        {"x", 0x0201, false},                      // an encoding the framework does not know
    };
    // Valid input must come back byte for byte, while input that breaks the rules of its encoding
    // gives null instead of a repaired or shortened string. There is nothing to release in the
    // null case.
    for (const Case& c : cases) {
        CFStringRef s = CFStringCreateWithCString(nullptr, c.bytes, c.enc);
        EXPECT_EQ(s != nullptr, c.valid) << c.bytes;
        if (s) {
            EXPECT_STREQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), c.bytes);
            CFRelease(s);
        }
    }
    EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringGetSystemEncoding(), static_cast<CFStringEncoding>(kCFStringEncodingUTF8));
}

TEST(Strings, GetCStringAndLength) {
    Owned ascii(utf8("hello"));
    Owned accented(utf8("caf\xC3\xA9"));
    // Five bytes of UTF-8: one for the letter and four for the emoji. The length below is 3,
    // because it counts UTF-16 units and not bytes.
    Owned emoji(utf8("a\xF0\x9F\x98\x80"));
    char buf[16];

    EXPECT_TRUE(CFStringGetCString(ascii, buf, sizeof buf, kCFStringEncodingASCII));
    EXPECT_STREQ(buf, "hello");
    EXPECT_TRUE(CFStringGetCString(ascii, buf, 6, kCFStringEncodingUTF8));  // exactly fits with its NUL
    EXPECT_STREQ(buf, "hello");
    // The size includes the terminating NUL, so five letters need 6 bytes. With 5 the call fails
    // and leaves an empty string, not the truncated "hell".
    EXPECT_FALSE(CFStringGetCString(ascii, buf, 5, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, "");

    // A character that the target encoding cannot express makes the whole conversion fail; no
    // substitute is written.
    EXPECT_FALSE(CFStringGetCString(accented, buf, sizeof buf, kCFStringEncodingASCII));
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(CFStringGetCString(accented, buf, sizeof buf, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, "caf\xC3\xA9");

    EXPECT_EQ(CFStringGetLength(ascii), 5);
    // The accented letter takes two bytes in UTF-8 but one UTF-16 unit, so five bytes give a
    // length of 4.
    EXPECT_EQ(CFStringGetLength(accented), 4);
    EXPECT_EQ(CFStringGetLength(emoji), 3);  // a surrogate pair counts twice
    EXPECT_EQ(CFStringGetLength(CFSTR("")), 0);
}

TEST(Strings, Compare) {
    // Without options the order follows the byte values: 'H' is 0x48 and 'h' is 0x68, so "HTTP"
    // sorts before "http". A string that is a prefix of another sorts first.
    struct Case {
        const char *a, *b;
        CFOptionFlags options;
        CFComparisonResult expected;
    } cases[] = {
        {"abc", "abc", 0, kCFCompareEqualTo},
        {"abc", "abd", 0, kCFCompareLessThan},
        {"abd", "abc", 0, kCFCompareGreaterThan},
        {"ab", "abc", 0, kCFCompareLessThan},
        {"", "", 0, kCFCompareEqualTo},
        {"HTTP", "http", 0, kCFCompareLessThan},
        {"HTTP", "http", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"Content-Length", "content-length", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"\xC3\xA9", "z", 0, kCFCompareGreaterThan},  // byte order: non-ASCII after ASCII
    };
    for (const Case& c : cases) {
        Owned a(utf8(c.a)), b(utf8(c.b));
        EXPECT_EQ(CFStringCompare(a, b, c.options), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(Strings, IntValues) {
    // Parsing skips leading blanks, takes an optional sign and then digits up to the first other
    // character. Without a digit right after the sign the result is 0, as for "- 5". Values out of
    // range stick at the nearest limit: 2147483648 gives INT32_MAX in 32 bits but is exact in 64.
    struct Case {
        const char* text;
        int32_t value32;
        int64_t value64;
    } cases[] = {
        {"42", 42, 42},
        {"  \t-17xyz", -17, -17},
        {"+8", 8, 8},
        {"", 0, 0},
        {"abc", 0, 0},
        {"- 5", 0, 0},
        {"2147483647", INT32_MAX, 2147483647LL},
        {"2147483648", INT32_MAX, 2147483648LL},
        {"-2147483648", INT32_MIN, -2147483648LL},
        {"-2147483649", INT32_MIN, -2147483649LL},
        {"5368709120", INT32_MAX, 5368709120LL},  // 5 GiB
        {"9223372036854775807", INT32_MAX, INT64_MAX},
        {"9223372036854775808", INT32_MAX, INT64_MAX},
        {"-9223372036854775808", INT32_MIN, INT64_MIN},
        {"-99999999999999999999999", INT32_MIN, INT64_MIN},
    };
    for (const Case& c : cases) {
        Owned s(utf8(c.text));
        EXPECT_EQ(CFStringGetIntValue(s), c.value32) << c.text;
        EXPECT_EQ(CFStringGetInt64Value(s), c.value64) << c.text;
    }
}

TEST(Numbers, ConvertAndReportOverflow) {
    int64_t big = 5368709120LL;
    Owned n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
    int32_t small = 0;
    int64_t wide = 0;
    double real = 0;
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &wide));
    EXPECT_EQ(wide, big);
    // The value does not fit in 32 bits, and the call reports this by returning false. Plain
    // truncation would have produced 1073741824.
    EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &small));
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberDoubleType, &real));
    EXPECT_EQ(real, 5368709120.0);

    // The literal is octal, 420 in decimal; the number must come back unchanged both at its own
    // width and when widened to 64 bits.
    int32_t mode = 0644;
    Owned m(CFNumberCreate(nullptr, kCFNumberSInt32Type, &mode));
    EXPECT_TRUE(CFNumberGetValue(m, kCFNumberSInt32Type, &small));
    EXPECT_EQ(small, 0644);
    long long ll = 0;
    EXPECT_TRUE(CFNumberGetValue(m, kCFNumberLongLongType, &ll));
    EXPECT_EQ(ll, 0644);

    double d = 2.75;
    Owned r(CFNumberCreate(nullptr, kCFNumberDoubleType, &d));
    // Dropping the fraction does not count as a failure: 2.75 becomes 2 and the call returns true.
    // Only a magnitude outside the target's range is refused, as with 1e30 below.
    EXPECT_TRUE(CFNumberGetValue(r, kCFNumberSInt32Type, &small));
    EXPECT_EQ(small, 2);
    double huge = 1e30;
    Owned h(CFNumberCreate(nullptr, kCFNumberDoubleType, &huge));
    EXPECT_FALSE(CFNumberGetValue(h, kCFNumberSInt64Type, &wide));

    EXPECT_EQ(CFNumberCreate(nullptr, 99, &mode), nullptr);
}

TEST(Dictionaries, StringKeysMatchByValueAndValuesAreRetained) {
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    ASSERT_NE(d, nullptr);
    CFStringRef key = utf8("kCFHTTPAuthenticationUsername");
    CFStringRef value = utf8("alice");
    CFDictionarySetValue(d, key, value);
    // One reference belongs to this test and one to the dictionary. After the release below, value
    // stays valid only because the dictionary still holds it.
    EXPECT_EQ(CFGetRetainCount(value), 2);
    CFRelease(value);
    CFRelease(key);

    // A different object with the same text finds the value.
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("kCFHTTPAuthenticationUsername")), value);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("other")), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(d), 1);

    // Replacing keeps one entry and releases the old value.
    CFStringRef second = utf8("bob");
    // The replacement drops the last reference to the old value, so the pointer in value must not
    // be used from here on.
    CFDictionarySetValue(d, CFSTR("kCFHTTPAuthenticationUsername"), second);
    EXPECT_EQ(CFDictionaryGetCount(d), 1);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("kCFHTTPAuthenticationUsername")), second);

    // Non-string keys match by identity only.
    int32_t one = 1;
    // Two separate objects holding the same number. CFEqual treats equal numbers as equal, but the
    // dictionary lookup does not, so k2 misses the entry stored under k1.
    CFNumberRef k1 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFNumberRef k2 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFDictionarySetValue(d, k1, kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetValue(d, k1), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetValue(d, k2), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    CFRelease(k1);
    CFRelease(k2);

    // The dictionary's reference goes away when the dictionary is destroyed, which leaves the one
    // from creation.
    EXPECT_EQ(CFGetRetainCount(second), 2);
    CFRelease(d);
    EXPECT_EQ(CFGetRetainCount(second), 1);
    CFRelease(second);
}

TEST(Objects, Equal) {
    Owned a(utf8("x")), b(utf8("x")), c(utf8("y"));
    int64_t five = 5;
    double fiveReal = 5;
    Owned n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &five));
    Owned r(CFNumberCreate(nullptr, kCFNumberDoubleType, &fiveReal));
    Owned d1(CFDateCreate(nullptr, 100)), d2(CFDateCreate(nullptr, 100));
    Owned u1(CFURLCreateWithString(nullptr, CFSTR("ftp://h/a"), nullptr));
    Owned u2(CFURLCreateWithString(nullptr, CFSTR("ftp://h/a"), nullptr));
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_FALSE(CFEqual(a, c));
    // Numbers compare by value across storage types, so the integer 5 equals the real 5.0. Objects
    // of different types, such as a string and a number, are simply unequal.
    EXPECT_TRUE(CFEqual(n, r));
    EXPECT_TRUE(CFEqual(d1, d2));
    EXPECT_TRUE(CFEqual(u1, u2));
    EXPECT_FALSE(CFEqual(a, n));
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
}

TEST(Catalog, DataSizesOfAFile) {
    // Must be a writable array, because mkstemp replaces the X characters in place with the name
    // it picked.
    char path[] = "/tmp/cf_catalog_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data(40000, 'x');
    // A short write would make the size checks below meaningless, so the test stops here if not
    // all bytes were written.
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);

    FSRef ref;
    snprintf(ref.path, sizeof ref.path, "%s", path);
    FSCatalogInfo info = {0, 0};
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoDataSizes, &info, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(info.dataLogicalSize, 40000u);
    EXPECT_GE(info.dataPhysicalSize, 40000u);
    // The physical size is counted in whole 512-byte blocks. Since 40000 is not a multiple of 512,
    // it has to be at least 79 blocks, or 40448 bytes.
    EXPECT_EQ(info.dataPhysicalSize % 512, 0u);

    // A sparse file beyond 4 GiB reports its full logical size.
    ASSERT_EQ(truncate(path, 5LL << 30), 0);
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoDataSizes, &info, nullptr, nullptr, nullptr), 0);
    // 5 << 30 is 5368709120, which needs more than 32 bits; a size cut to 32 bits would show as
    // 1073741824. The physical size is not compared here, since a sparse file may occupy far less
    // than its length.
    EXPECT_EQ(info.dataLogicalSize, 5ULL << 30);

    unlink(path);
    // With the file gone, the same call returns an error code instead of 0.
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoDataSizes, &info, nullptr, nullptr, nullptr), -43);
}
