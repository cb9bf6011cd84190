// Fuzz target: URL texts, their escapes and their parts.
//
// Input: up to three texts separated by NUL bytes: a URL text, a path
// component (also the characters to leave alone), and the characters to
// escape besides. Inputs that are not UTF-8 are skipped (strings refuse
// them).
//
// Checked: escaping then unescaping gives the text back; escaping for ASCII
// fails exactly for non-ASCII texts; a URL keeps its text, its directory
// flag matches its path, it always has a last component, and appending a
// non-empty component to a decomposable URL gives a URL whose last
// component is that component. Resolution against the URL as a base, host
// and port are run for crashes.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "cf.h"
#include "fuzz_check.h"

namespace {

struct Str {
    CFStringRef s = nullptr;
    explicit Str(CFStringRef owned) : s(owned) {}
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    ~Str() {
        if (s)
            CFRelease(s);
    }
    std::string text() const { return s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : ""; }
};

struct Url {
    CFURLRef u = nullptr;
    explicit Url(CFURLRef owned) : u(owned) {}
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
    ~Url() {
        if (u)
            CFRelease(u);
    }
};

CFStringRef make(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

bool is_ascii(const std::string& t) {
    for (unsigned char c : t)
        if (c >= 0x80)
            return false;
    return true;
}

void check_escapes(CFStringRef text, CFStringRef leave, CFStringRef extra, const std::string& leave_text) {
    Str all(CFURLCreateStringByReplacingPercentEscapes(nullptr, text, CFSTR("")));
    Str none(CFURLCreateStringByReplacingPercentEscapes(nullptr, text, nullptr));
    FUZZ_CHECK(none.s != nullptr && CFEqual(none.s, text));
    Str some(CFURLCreateStringByReplacingPercentEscapes(nullptr, text, leave));
    if (all.s)
        FUZZ_CHECK(some.s != nullptr);

    Str escaped(CFURLCreateStringByAddingPercentEscapes(nullptr, text, nullptr, nullptr, kCFStringEncodingUTF8));
    FUZZ_CHECK(escaped.s != nullptr);
    Str back(CFURLCreateStringByReplacingPercentEscapes(nullptr, escaped.s, CFSTR("")));
    FUZZ_CHECK(back.s != nullptr && CFEqual(back.s, text));

    Str ascii(CFURLCreateStringByAddingPercentEscapes(nullptr, text, nullptr, nullptr, kCFStringEncodingASCII));
    FUZZ_CHECK((ascii.s != nullptr) == is_ascii(CFStringGetCStringPtr(text, kCFStringEncodingUTF8)));

    // Leaving characters unescaped keeps the round trip unless "%" is one.
    Str chosen(CFURLCreateStringByAddingPercentEscapes(nullptr, text, leave, extra, kCFStringEncodingUTF8));
    FUZZ_CHECK(chosen.s != nullptr);
    if (leave_text.find('%') == std::string::npos) {
        Str chosen_back(CFURLCreateStringByReplacingPercentEscapes(nullptr, chosen.s, CFSTR("")));
        FUZZ_CHECK(chosen_back.s != nullptr && CFEqual(chosen_back.s, text));
    }
}

void check_url(CFStringRef text, CFStringRef component, const std::string& component_text) {
    Url u(CFURLCreateWithString(nullptr, text, nullptr));
    if (!u.u)
        return;
    FUZZ_CHECK(CFEqual(CFURLGetString(u.u), text));
    Str scheme(CFURLCopyScheme(u.u));
    Str host(CFURLCopyHostName(u.u));
    SInt32 port = CFURLGetPortNumber(u.u);
    FUZZ_CHECK(port >= -1 && port <= 65535);
    Str path(CFURLCopyPath(u.u));
    Boolean decomposable = CFURLCanBeDecomposed(u.u);
    FUZZ_CHECK((path.s != nullptr) == (decomposable != 0));
    std::string p = path.text();
    FUZZ_CHECK((CFURLHasDirectoryPath(u.u) != 0) == (!p.empty() && p.back() == '/'));
    Str last(CFURLCopyLastPathComponent(u.u));
    FUZZ_CHECK(last.s != nullptr);

    for (Boolean folder : {Boolean(0), Boolean(1)}) {
        Url appended(CFURLCreateCopyAppendingPathComponent(nullptr, u.u, component, folder));
        if (!decomposable) {
            FUZZ_CHECK(appended.u == nullptr);
            continue;
        }
        FUZZ_CHECK(appended.u != nullptr);
        if (!component_text.empty()) {
            FUZZ_CHECK((CFURLHasDirectoryPath(appended.u) != 0) == (folder != 0));
            Str appended_last(CFURLCopyLastPathComponent(appended.u));
            FUZZ_CHECK(appended_last.s != nullptr && appended_last.text() == component_text);
        }
    }

    // The component text as a reference relative to the URL.
    Url resolved(CFURLCreateWithString(nullptr, component, u.u));
    if (resolved.u) {
        Str again(CFURLCopyLastPathComponent(resolved.u));
        Str resolved_host(CFURLCopyHostName(resolved.u));
        Str resolved_path(CFURLCopyPath(resolved.u));
        FUZZ_CHECK(again.s != nullptr);
        Url reparsed(CFURLCreateWithString(nullptr, CFURLGetString(resolved.u), nullptr));
        FUZZ_CHECK(reparsed.u != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(3);
    size_t k = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && k < 2) {
            k++;
            continue;
        }
        parts[k].push_back((char)data[i]);
    }
    for (const std::string& part : parts)
        if (part.find('\0') != std::string::npos)
            return 0;
    Str text(make(parts[0]));
    Str component(make(parts[1]));
    Str extra(make(parts[2]));
    if (!text.s || !component.s || !extra.s)
        return 0;

    check_escapes(text.s, component.s, extra.s, parts[1]);
    check_url(text.s, component.s, parts[1]);
    return 0;
}
