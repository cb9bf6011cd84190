// URLs: parsing and decomposition, percent escapes, the decode-then-encode
// normalisation of download URLs, file URLs and appended components.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cf.h"

namespace {

// The caller owns the result and must release it. The text goes over as a C string, so it would
// end at a first zero byte. Callers check for null before they use the string.
CFStringRef utf8(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// The text of an owned string (released here); "(null)" for null.
std::string take(CFStringRef s) {
    // Null is turned into text here, so a table can list "(null)" as an expected value next to
    // real strings.
    if (!s) return "(null)";
    // The characters belong to s, so they are copied into text before s is released.
    std::string text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    CFRelease(s);
    return text;
}

// Parses text with no base URL. The caller owns the result and must release it unless it is null.
// Null can mean that either the string or the URL could not be made.
CFURLRef url(const std::string& text) {
    CFStringRef s = utf8(text);
    if (!s) return nullptr;
    CFURLRef u = CFURLCreateWithString(nullptr, s, nullptr);
    CFRelease(s);
    return u;
}

// Borrows u and releases nothing: CFURLGetString follows the Get rule, so its string belongs to
// the URL. Passing that string to take() would release it once too often.
std::string text_of(CFURLRef u) {
    return u ? CFStringGetCStringPtr(CFURLGetString(u), kCFStringEncodingUTF8) : "(null)";
}

// The download handler's chain: decode every escape, escape again, parse.
std::string normalise(const std::string& text) {
    // Each step makes a new owned object and releases the one before it, and a null at any step
    // ends the chain with "(null)". For example, "a%20b" becomes "a b" and then "a%20b" again,
    // while "100%25" becomes "100%" and then "100%25".
    CFStringRef s = utf8(text);
    if (!s) return "(null)";
    CFStringRef decoded = CFURLCreateStringByReplacingPercentEscapes(nullptr, s, CFSTR(""));
    CFRelease(s);
    if (!decoded) return "(null)";
    CFStringRef escaped =
        CFURLCreateStringByAddingPercentEscapes(nullptr, decoded, nullptr, nullptr, kCFStringEncodingUTF8);
    CFRelease(decoded);
    if (!escaped) return "(null)";
    CFURLRef u = CFURLCreateWithString(nullptr, escaped, nullptr);
    CFRelease(escaped);
    // The text must be copied out before u is released, since the URL owns it.
    std::string result = text_of(u);
    if (u) CFRelease(u);
    return result;
}

}  // namespace

TEST(URLs, Decomposition) {
    struct Case {
        const char* text;
        const char* scheme;  // "(null)" when none
        const char* host;
        int port;
        const char* path;
        const char* last;
        bool directory;
        bool decomposable;
    } cases[] = {
        {"http://example.com/a/b.txt", "http", "example.com", -1, "/a/b.txt", "b.txt", false, true},
        {"https://h:8443/dir/", "https", "h", 8443, "/dir/", "dir", true, true},
        {"ftp://user:pw@ftp.h/pub/", "ftp", "ftp.h", -1, "/pub/", "pub", true, true},
        {"ftp://h/", "ftp", "h", -1, "/", "/", true, true},
        {"http://h", "http", "h", -1, "", "", false, true},
        {"http://h:/x", "http", "h", -1, "/x", "x", false, true},
        {"http://[::1]:8080/f?q=1#frag", "http", "::1", 8080, "/f", "f", false, true},
        {"http://[fe80::1]/", "http", "fe80::1", -1, "/", "/", true, true},
        {"http://h/a%20b/c%C3%A9.txt", "http", "h", -1, "/a%20b/c%C3%A9.txt", "c\xC3\xA9.txt", false, true},
        {"http://h/a%2Fb", "http", "h", -1, "/a%2Fb", "a/b", false, true},
        {"http://h/%FF", "http", "h", -1, "/%FF", "%FF", false, true},  // not UTF-8: kept escaped
        {"HTTP://H/x", "HTTP", "H", -1, "/x", "x", false, true},        // as written, no case folding
        {"file:///tmp/x%20y", "file", "(null)", -1, "/tmp/x%20y", "x y", false, true},
        {"file:/tmp/", "file", "(null)", -1, "/tmp/", "tmp", true, true},
        {"mailto:someone@example.com", "mailto", "(null)", -1, "(null)", "", false, false},
        {"news:comp.lang", "news", "(null)", -1, "(null)", "", false, false},
        {"relative/path/", "(null)", "(null)", -1, "relative/path/", "path", true, true},
        {"//h/only-authority", "(null)", "h", -1, "/only-authority", "only-authority", false, true},
        {"", "(null)", "(null)", -1, "", "", false, true},
        {"http://h/a//", "http", "h", -1, "/a//", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CFURLRef u = url(c.text);
        // Stops the whole test on null, because the calls below would be handed a null URL.
        ASSERT_NE(u, nullptr);
        // Parsing must leave the text as it was written, escapes and letter case included.
        EXPECT_EQ(text_of(u), c.text);
        // The Copy functions return owned strings or null, and take() handles both.
        EXPECT_EQ(take(CFURLCopyScheme(u)), c.scheme);
        EXPECT_EQ(take(CFURLCopyHostName(u)), c.host);
        EXPECT_EQ(CFURLGetPortNumber(u), c.port);
        EXPECT_EQ(take(CFURLCopyPath(u)), c.path);
        EXPECT_EQ(take(CFURLCopyLastPathComponent(u)), c.last);
        // The cast makes any nonzero result compare equal to true.
        EXPECT_EQ(static_cast<bool>(CFURLHasDirectoryPath(u)), c.directory);
        EXPECT_EQ(static_cast<bool>(CFURLCanBeDecomposed(u)), c.decomposable);
        CFRelease(u);
    }
}

// Each text is valid UTF-8, so utf8() has no reason to fail and the null comes from URL parsing.
// The port case sits just past the limit: 65535 is the largest 16-bit number.
TEST(URLs, InvalidTextsGiveNull) {
    const char* cases[] = {
        "http://h/a b",          // blank
        "http://h/a\tb",         // control character
        "http://h/caf\xC3\xA9",  // non-ASCII
        "http://h/%zz",          // malformed escape
        "http://h/%4",           // cut escape
        "http://h/%",            //
        "http://h:12ab/",        // port not a number
        "http://h:65536/",       // port out of range
        "http://[::1/",          // unclosed bracket
        "http://h/a\"b",         // characters that must be escaped
        "http://h/a<b>",         //
        "http://h/a{b}",         //
        "http://h/a#b#c",        // two fragments
    };
    for (const char* text : cases) {
        CFURLRef u = url(text);
        EXPECT_EQ(u, nullptr) << text;
        // Reached with a URL only when the expectation above has failed; the release keeps that
        // failure from leaking as well.
        if (u) CFRelease(u);
    }
    // A null string is refused with null too.
    EXPECT_EQ(CFURLCreateWithString(nullptr, nullptr, nullptr), nullptr);
}

// The expected text is the same whether the input came escaped or not: "a b" and "a%20b" both end
// as "a%20b". "%7C" decodes to a bar, which is then escaped again, and "%00" passes through the
// chain as a real zero character. "%C3" alone is the first byte of a two-byte character, so
// decoding gives null and normalise() returns "(null)".
TEST(URLs, NormalisationDecodesThenEscapesOnce) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/a%20b", "http://h/a%20b"},  // escaped once, not twice
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/100%25", "http://h/100%25"},  // a literal percent sign survives
        {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
        {"http://h/caf%C3%A9", "http://h/caf%C3%A9"},
        {"http://h/a%7Cb", "http://h/a%7Cb"},
        {"ftp://u:p@h/dir/x;y=1?q=[1]&r=$!*'()+,", "ftp://u:p@h/dir/x;y=1?q=[1]&r=$!*'()+,"},
        {"http://h/%zz", "(null)"},    // malformed escape: decoding fails
        {"http://h/%C3", "(null)"},    // decodes to bad UTF-8
        {"http://h/%00x", "http://h/%00x"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalise(c.in), c.out) << c.in;
}

// Covers the set arguments of both functions, first decoding and then encoding. take() releases
// each result, while s and raw are reused between calls and released at the end of their part.
TEST(URLs, PercentEscapeSets) {
    CFStringRef s = utf8("a%2Fb%20c%C3%A9");
    // Null: decode nothing. A set: leave those characters escaped.
    EXPECT_EQ(take(CFURLCreateStringByReplacingPercentEscapes(nullptr, s, nullptr)), "a%2Fb%20c%C3%A9");
    // The slash stays as "%2F", so it can't be mistaken for a path separator; the blank and the
    // two-byte character are decoded.
    EXPECT_EQ(take(CFURLCreateStringByReplacingPercentEscapes(nullptr, s, CFSTR("/"))), "a%2Fb c\xC3\xA9");
    // The set is matched by character, not by byte: this one character keeps both of its escapes,
    // "%C3%A9".
    CFStringRef leaveE = utf8("\xC3\xA9");
    EXPECT_EQ(take(CFURLCreateStringByReplacingPercentEscapes(nullptr, s, leaveE)), "a/b c%C3%A9");
    CFRelease(leaveE);
    CFRelease(s);

    CFStringRef raw = utf8("a b/c?d&e\xC3\xA9");
    // The last set adds characters to those escaped by default, so "&" and "?" become "%26" and
    // "%3F" while "/" stays.
    EXPECT_EQ(take(CFURLCreateStringByAddingPercentEscapes(nullptr, raw, nullptr, CFSTR("&?"),
                                                           kCFStringEncodingUTF8)),
              "a%20b/c%3Fd%26e%C3%A9");
    // The first set exempts characters from escaping. The blank stays, and the non-ASCII character
    // is still escaped.
    EXPECT_EQ(take(CFURLCreateStringByAddingPercentEscapes(nullptr, raw, CFSTR(" "), nullptr,
                                                           kCFStringEncodingUTF8)),
              "a b/c?d&e%C3%A9");
    CFRelease(raw);

    // The ASCII punctuation escaped by default, plus DEL. The percent sign is among them, so
    // encoding text that is already escaped would escape it twice.
    CFStringRef specials = utf8("\"%<>\\^`{|}\x7f");
    EXPECT_EQ(take(CFURLCreateStringByAddingPercentEscapes(nullptr, specials, nullptr, nullptr,
                                                           kCFStringEncodingUTF8)),
              "%22%25%3C%3E%5C%5E%60%7B%7C%7D%7F");
    CFRelease(specials);
}

// A component is one name, not a piece of URL text, so "/", "?", "#", ";" and "%" in it are all
// escaped: "a/b?c#d;e%f" becomes "a%2Fb%3Fc%23d%3Be%25f". Exactly one slash joins it to the base,
// whether or not the base ends in one. A query stays behind the new path: "/in?x=1" with "f" gives
// "/in/f?x=1".
TEST(URLs, AppendingPathComponent) {
    struct Case {
        const char* base;
        const char* component;
        bool directory;
        const char* result;
    } cases[] = {
        {"ftp://h/incoming/", "report.txt", false, "ftp://h/incoming/report.txt"},
        {"ftp://h/incoming", "report.txt", false, "ftp://h/incoming/report.txt"},
        {"ftp://h", "f", false, "ftp://h/f"},
        {"ftp://h/in/", "my file \xC3\xA9.txt", false, "ftp://h/in/my%20file%20%C3%A9.txt"},
        {"ftp://h/in/", "a/b?c#d;e%f", false, "ftp://h/in/a%2Fb%3Fc%23d%3Be%25f"},
        {"ftp://h/in/", "sub", true, "ftp://h/in/sub/"},
        {"http://h/in?x=1", "f", false, "http://h/in/f?x=1"},
    };
    for (const Case& c : cases) {
        CFURLRef base = url(c.base);
        ASSERT_NE(base, nullptr) << c.base;
        CFStringRef component = utf8(c.component);
        // The directory flag adds a trailing slash, which the last component then leaves out:
        // "sub/" still reads back as "sub".
        CFURLRef u = CFURLCreateCopyAppendingPathComponent(nullptr, base, component, c.directory);
        EXPECT_EQ(text_of(u), c.result);
        if (u) {
            // The component comes back whole from the new URL.
            EXPECT_EQ(take(CFURLCopyLastPathComponent(u)), c.component);
            CFRelease(u);
        }
        CFRelease(component);
        CFRelease(base);
    }
    // A URL that can't be decomposed has no path to append to, so the result is null.
    CFURLRef opaque = url("mailto:x");
    EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(nullptr, opaque, CFSTR("f"), false), nullptr);
    CFRelease(opaque);
}

TEST(URLs, FileReferencesBothWays) {
    // A writable array is needed, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/cf_url_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The name holds a literal "%25", which must become "%2525" in the URL. If it were taken for
    // an escape, the name would come back with a bare "%".
    std::string name = std::string(folder) + "/a file %25 #1 \xC3\xA9.txt";
    // The file has to exist before a URL is made from its reference; the last check of this test
    // shows null for a missing one.
    FILE* f = fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    FSRef ref;
    snprintf(ref.path, sizeof ref.path, "%s", name.c_str());
    CFURLRef u = CFURLCreateFromFSRef(nullptr, &ref);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(text_of(u), "file://" + std::string(folder) + "/a%20file%20%2525%20%231%20%C3%A9.txt");
    EXPECT_EQ(take(CFURLCopyLastPathComponent(u)), "a file %25 #1 \xC3\xA9.txt");
    EXPECT_FALSE(CFURLHasDirectoryPath(u));
    FSRef back;
    ASSERT_TRUE(CFURLGetFSRef(u, &back));
    EXPECT_STREQ(back.path, name.c_str());
    CFRelease(u);

    // A folder gets a trailing "/"; its FSRef has none.
    snprintf(ref.path, sizeof ref.path, "%s", folder);
    CFURLRef dir = CFURLCreateFromFSRef(nullptr, &ref);
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(CFURLHasDirectoryPath(dir));
    ASSERT_TRUE(CFURLGetFSRef(dir, &back));
    EXPECT_STREQ(back.path, folder);
    CFRelease(dir);

    // Each of these parses as a URL but has no file reference: a missing file, another scheme,
    // another host, and a path with a zero byte, which a C path can't hold.
    const char* noRef[] = {"file:///nonexistent/x", "http://h/tmp", "file://otherhost/tmp", "file:///tmp%00x"};
    for (const char* text : noRef) {
        CFURLRef v = url(text);
        ASSERT_NE(v, nullptr) << text;
        EXPECT_FALSE(CFURLGetFSRef(v, &back)) << text;
        CFRelease(v);
    }
    // The host "localhost" counts as this machine, and the trailing slash is dropped from the
    // path.
    CFURLRef local = url("file://localhost/tmp/");
    EXPECT_TRUE(CFURLGetFSRef(local, &back));
    EXPECT_STREQ(back.path, "/tmp");
    CFRelease(local);

    // The file goes first, since rmdir removes only an empty folder.
    unlink(name.c_str());
    rmdir(folder);
    // The same path as at the start, now without a file behind it.
    snprintf(ref.path, sizeof ref.path, "%s", name.c_str());
    EXPECT_EQ(CFURLCreateFromFSRef(nullptr, &ref), nullptr);
}

// Each reference is resolved against one base and the result is absolute. "d" replaces the last
// segment "c" and drops the query, and "../d" also goes up one folder. "?y" keeps the path and
// replaces the query, while "#f" keeps both. A reference with its own scheme ignores the base.
TEST(URLs, RelativeToBase) {
    CFURLRef base = url("http://h/a/b/c?q");
    struct Case {
        const char* ref;
        const char* result;
    } cases[] = {
        {"d", "http://h/a/b/d"},      {"../d", "http://h/a/d"},   {"/d", "http://h/d"},
        {"//g/x", "http://g/x"},      {"?y", "http://h/a/b/c?y"}, {"", "http://h/a/b/c?q"},
        {"#f", "http://h/a/b/c?q#f"}, {"./", "http://h/a/b/"},    {"ftp://o/x", "ftp://o/x"},
    };
    for (const Case& c : cases) {
        CFStringRef s = utf8(c.ref);
        CFURLRef u = CFURLCreateWithString(nullptr, s, base);
        EXPECT_EQ(text_of(u), c.result) << c.ref;
        if (u) CFRelease(u);
        CFRelease(s);
    }
    CFRelease(base);
}
