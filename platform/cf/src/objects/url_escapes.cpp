// Percent escapes: adding them where a URL needs them and replacing them by
// the characters they stand for.
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>
#include <new>

#include "objects/core.h"
#include "objects/url_escapes.h"
#include "export_boundary.h"

// Converts between raw characters and %XX escapes, in both directions. Decoding goes through one
// reader that turns three characters into a byte, while encoding tests each byte and writes its
// two hex digits. The two CFURL functions work on whole UTF-8 characters rather than bytes,
// because their sets of exceptions are compared as code points. Both build the result in a local
// string and return null for input they cannot convert.
bool URLHexValue(char c, int* value) {
    if (c >= '0' && c <= '9') *value = c - '0';
    else if (c >= 'a' && c <= 'f') *value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') *value = c - 'A' + 10;
    else return false;
    return true;
}

// The byte of the escape at text[i] ("%XX"), or -1 when there is none.
static int escape_at(std::string_view text, size_t i) {
    int hi, lo;
    // Checked before any indexing, so a "%" among the last two characters counts as no escape:
    // "%4" gives -1, while "%41" gives 4 * 16 + 1 = 65.
    if (i + 2 >= text.size()) return -1;
    if (text[i] != '%' || !URLHexValue(text[i + 1], &hi) || !URLHexValue(text[i + 2], &lo)) return -1;
    return hi * 16 + lo;
}

bool URLDecodeAll(std::string_view text, std::string* out) {
    out->clear();
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        int byte = escape_at(text, i);
        // On failure out keeps what was decoded before the bad escape, so callers must look at the
        // result first.
        if (byte < 0) return false;
        out->push_back(static_cast<char>(byte));
        // Together with the loop's own step this passes all three characters, so decoded output is
        // never decoded again: "%2541" becomes "%41".
        i += 2;
    }
    return true;
}

static bool must_escape(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return true;
    switch (c) {
    case '"': case '%': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return true;
    default: return false;
    }
}

static void append_escape(std::string* out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    out->push_back('%');
    out->push_back(hex[c >> 4]);
    out->push_back(hex[c & 15]);
}

std::string URLEscape(std::string_view text, std::string_view alsoEscape) {
    std::string out;
    out.reserve(text.size());
    // Taken as unsigned so that a byte from 0x80 up gives digit indexes within 0 to 15: 0xE9
    // becomes "%E9".
    for (unsigned char c : text) {
        if (must_escape(c) || alsoEscape.find(static_cast<char>(c)) != std::string_view::npos) append_escape(&out, c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

// The code points of a UTF-8 text (valid, as every string is).
static std::vector<uint32_t> code_points(std::string_view text) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        // Each following byte adds six bits: E2 82 AC starts as 2, becomes 130, then 8364
        // (U+20AC). The bound on i + k keeps a cut-off sequence from reading past the text.
        for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        points.push_back(cp);
        i += n;
    }
    return points;
}

static bool contains(const std::vector<uint32_t>& set, uint32_t cp) {
    for (uint32_t x : set)
        if (x == cp) return true;
    return false;
}

// The length in bytes of the UTF-8 sequence that starts with lead.
static size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

CFStringRef CFURLCreateStringByReplacingPercentEscapes(CFAllocatorRef, CFStringRef s,
                                                       CFStringRef charactersToLeaveEscaped) EXPORT_ANY_THREAD {
    if (!s) return nullptr;
    // A null set means that nothing is replaced, and the caller gets s itself with one more
    // reference. An empty set goes on and has every escape replaced.
    if (!charactersToLeaveEscaped) return static_cast<CFStringRef>(CFRetain(s));
    std::vector<uint32_t> leave = code_points(CFStringGetBytes(charactersToLeaveEscaped));
    std::string_view text = CFStringGetBytes(s);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            out.push_back(text[i++]);
            continue;
        }
        int lead = escape_at(text, i);
        if (lead < 0) return nullptr;
        // A multi-byte character is escaped as several %XX in a row: decode
        // them together, so that the character can be checked against the
        // set of characters to leave escaped.
        size_t n = sequence_length(static_cast<unsigned char>(lead));
        std::string bytes(1, static_cast<char>(lead));
        size_t end = i + 3;
        // Stops early at plain text, a malformed escape or a byte that is no continuation
        // (10xxxxxx). Whatever stopped it is not consumed, so the outer loop handles it next and
        // returns null if it is malformed.
        while (bytes.size() < n) {
            int next = end < text.size() ? escape_at(text, end) : -1;
            if (next < 0 || (next & 0xC0) != 0x80) break;
            bytes.push_back(static_cast<char>(next));
            end += 3;
        }
        bool leaveIt = false;
        // Only a complete, valid character is looked up; other bytes are decoded without asking
        // the set. For "%C3%A9" the two bytes make U+00E9, and that is what the set must hold.
        if (!leave.empty() && bytes.size() == n && CFIsValidUTF8(bytes.data(), bytes.size()))
            leaveIt = contains(leave, code_points(bytes)[0]);
        // Copies the escapes from the source, so the case of their hex digits is kept.
        if (leaveIt) out.append(text.substr(i, end - i));
        else out += bytes;
        i = end;
    }
    return CFStringCreateWithUTF8Bytes(out.data(), out.size());
} EXPORT_END(CFURLCreateStringByReplacingPercentEscapes, nullptr)

CFStringRef CFURLCreateStringByAddingPercentEscapes(CFAllocatorRef, CFStringRef s,
                                                    CFStringRef charactersToLeaveUnescaped,
                                                    CFStringRef legalURLCharactersToBeEscaped,
                                                    CFStringEncoding enc) EXPORT_ANY_THREAD {
    if (!s) return nullptr;
    if (enc != kCFStringEncodingUTF8 && enc != kCFStringEncodingASCII) return nullptr;
    std::string_view text = CFStringGetBytes(s);
    std::vector<uint32_t> leave;
    if (charactersToLeaveUnescaped) leave = code_points(CFStringGetBytes(charactersToLeaveUnescaped));
    std::string_view extra = legalURLCharactersToBeEscaped ? CFStringGetBytes(legalURLCharactersToBeEscaped) : "";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = sequence_length(static_cast<unsigned char>(text[i]));
        std::string_view character = text.substr(i, n);
        i += n;
        // Comes before the look at the leave set, so with ASCII a non-ASCII character fails the
        // whole call even if it was to be left alone.
        if (enc == kCFStringEncodingASCII && n > 1) return nullptr;  // cannot be given in ASCII
        // The leave set wins over the characters to be escaped. Without "%" in it, an escape
        // already in s is escaped again: "%20" becomes "%2520".
        if (!leave.empty() && contains(leave, code_points(character)[0])) {
            out.append(character);
            continue;
        }
        if (n > 1) {
            out += URLEscape(character, "");
            continue;
        }
        out += URLEscape(character, extra);
    }
    return CFStringCreateWithValidUTF8(out);
} EXPORT_END(CFURLCreateStringByAddingPercentEscapes, nullptr)
