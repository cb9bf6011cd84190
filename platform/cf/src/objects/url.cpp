// URLs: the escaped text and the ranges of its parts (scheme, user,
// password, host, port, path, query, fragment), with file URLs to and from
// file references and the appending of a path component.
#include <sys/stat.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>

#include "objects/core.h"
#include "objects/url_escapes.h"
#include "export_boundary.h"

namespace {

// A part of the URL text; absent when start is npos.
struct Part {
    // Parts are offsets rather than pointers, so ranges parsed from one buffer hold for any copy
    // with the same bytes: url_from_text parses a std::string and stores the ranges beside a
    // CFString.
    size_t start = std::string_view::npos;
    size_t length = 0;
    bool present() const { return start != std::string_view::npos; }
    // An absent part and an empty one both read as empty here, so code that must tell "/a?" from
    // "/a" has to ask present().
    std::string_view in(std::string_view text) const { return present() ? text.substr(start, length) : ""; }
};

// With decomposable false, only scheme and fragment can be set. portNumber stays -1 when the text
// gives no digits for a port.
struct Components {
    Part scheme, authority, user, password, host, port, path, query, fragment;
    bool decomposable = true;
    SInt32 portNumber = -1;
};

}  // namespace

// parts indexes the bytes of string, which the URL retains, so the two must be set together and
// never changed apart.
struct __CFURL {
    CFObjectHeader header;
    CFStringRef string;
    Components parts;
};

static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that may stand in a URL text: the unreserved and reserved sets
// and "%" (checked apart). "[" and "]" are taken anywhere, as the escaping
// functions leave them alone.
static bool allowed_in_url(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    // strchr also finds the terminating zero of its set, so a zero byte has to be refused
    // separately. With only ASCII let through, a text that parses is also valid UTF-8.
    return strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != '\0';
}

static Part make_part(size_t start, size_t end) { return Part{start, end - start}; }

// Splits "user:password@host:port" (the authority at [start, end)).
static bool parse_authority(std::string_view text, size_t start, size_t end, Components* c) {
    c->authority = make_part(start, end);
    std::string_view authority = text.substr(start, end - start);
    // The last "@" ends the user part and the first ":" before it starts the password, so
    // "u:p:q@h:21" gives user "u", password "p:q", host "h" and port 21.
    size_t at = authority.rfind('@');
    size_t hostStart = start;
    if (at != std::string_view::npos) {
        size_t colon = authority.substr(0, at).find(':');
        if (colon == std::string_view::npos) {
            c->user = make_part(start, start + at);
        } else {
            c->user = make_part(start, start + colon);
            c->password = make_part(start + colon + 1, start + at);
        }
        hostStart = start + at + 1;
    }
    std::string_view hostport = text.substr(hostStart, end - hostStart);
    size_t portStart = std::string_view::npos;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view inside = hostport.substr(1, close - 1);
        if (inside.find_first_of("[/@") != std::string_view::npos) return false;
        // The range leaves out the brackets: in "[::1]:21" close is 4, so the host is "::1", from
        // offset 1 up to 4, and the port starts at offset 6.
        c->host = make_part(hostStart + 1, hostStart + close);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') return false;
            portStart = hostStart + close + 2;
        }
    } else {
        size_t colon = hostport.find(':');
        if (hostport.find_first_of("[]") != std::string_view::npos) return false;
        if (colon == std::string_view::npos) {
            c->host = make_part(hostStart, end);
        } else {
            // A second colon would make the split ambiguous, so an IPv6 address without brackets
            // is refused.
            if (hostport.find(':', colon + 1) != std::string_view::npos) return false;
            c->host = make_part(hostStart, hostStart + colon);
            portStart = hostStart + colon + 1;
        }
    }
    if (portStart != std::string_view::npos) {
        c->port = make_part(portStart, end);
        std::string_view digits = text.substr(portStart, end - portStart);
        // Five digits bound the value at 99999, so the sum below cannot overflow a long; the later
        // check then refuses 65536 and up.
        if (digits.size() > 5) return false;
        long value = 0;
        for (char d : digits) {
            if (!is_digit(d)) return false;
            value = value * 10 + (d - '0');
        }
        if (value > 65535) return false;
        // "host:" is accepted with a port part that is present but empty, and the number stays -1.
        if (!digits.empty()) c->portNumber = static_cast<SInt32>(value);
    }
    return true;
}

// Splits a URL text into its parts. False when the text is not a URL:
// characters that may not stand in one, a malformed escape, a second "#",
// an unclosed "[" host or a port that is not a number up to 65535.
static bool parse_url(std::string_view text, Components* c) {
    *c = Components();
    for (size_t i = 0; i < text.size(); ++i) {
        if (!allowed_in_url(text[i])) return false;
        int value;
        if (text[i] == '%' && (i + 2 >= text.size() || !URLHexValue(text[i + 1], &value) ||
                               !URLHexValue(text[i + 2], &value)))
            return false;
    }
    size_t hash = text.find('#');
    if (hash != std::string_view::npos && text.find('#', hash + 1) != std::string_view::npos) return false;

    size_t pos = 0;
    if (!text.empty() && is_alpha(text[0])) {
        size_t j = 1;
        while (j < text.size() && (is_alpha(text[j]) || is_digit(text[j]) || strchr("+-.", text[j]))) ++j;
        if (j < text.size() && text[j] == ':') {
            c->scheme = make_part(0, j);
            pos = j + 1;
        }
    }
    size_t end = hash == std::string_view::npos ? text.size() : hash;
    if (hash != std::string_view::npos) c->fragment = make_part(hash + 1, text.size());
    // The fragment is already recorded at this point, so "mailto:x#y" keeps it, while the path and
    // the parts of the authority stay absent.
    if (c->scheme.present() && (pos >= text.size() || text[pos] != '/')) {
        c->decomposable = false;  // "mailto:x": an opaque resource specifier
        return true;
    }
    if (text.compare(pos, 2, "//") == 0) {
        size_t authorityEnd = text.find_first_of("/?#", pos + 2);
        if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
        if (!parse_authority(text, pos + 2, authorityEnd, c)) return false;
        pos = authorityEnd;
    }
    size_t question = text.find('?', pos);
    // A "?" behind the "#" belongs to the fragment: in "/a#b?c" end is 2 and the "?" is at 4, so
    // there is no query and the fragment is "b?c".
    if (question != std::string_view::npos && question > end) question = std::string_view::npos;
    size_t pathEnd = question == std::string_view::npos ? end : question;
    // Set even when empty, so every decomposable URL has a path with a valid start;
    // CFURLCreateCopyAppendingPathComponent relies on it.
    c->path = make_part(pos, pathEnd);
    if (question != std::string_view::npos) c->query = make_part(question + 1, end);
    return true;
}

// Removes "." and ".." segments of a path (used when resolving against a base).
static std::string remove_dot_segments(std::string input) {
    std::string output;
    // Each round moves one segment, with its leading "/", from input to output, or drops a dot
    // segment. "/a/b/../c" first builds "/a/b"; then ".." cuts output back to "/a" and leaves
    // "/c", giving "/a/c".
    while (!input.empty()) {
        if (input.compare(0, 3, "../") == 0) input.erase(0, 3);
        else if (input.compare(0, 2, "./") == 0) input.erase(0, 2);
        else if (input.compare(0, 3, "/./") == 0) input.erase(0, 2);
        else if (input == "/.") input = "/";
        else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
            // Keeps the "/" after ".." as the start of the next segment. With nothing in output to
            // cut, a ".." at the root is simply dropped: "/../x" gives "/x".
            input = input.size() == 3 ? std::string("/") : input.substr(3);
            size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") input.clear();
        else {
            // Searching from 1 skips the segment's own leading "/", so at least one character
            // moves and the loop ends.
            size_t next = input.find('/', 1);
            if (next == std::string::npos) next = input.size();
            output += input.substr(0, next);
            input.erase(0, next);
        }
    }
    return output;
}

// The absolute text of a relative reference resolved against a base URL.
static std::string resolve(std::string_view base, const Components& b, std::string_view ref, const Components& r) {
    // CFURLCreateWithString has made sure that the base has a scheme and is decomposable. The
    // base's fragment is never carried over.
    std::string out(b.scheme.in(base));
    out += ':';
    std::string path;
    std::string_view query;
    bool hasQuery = false;
    if (r.authority.present()) {
        out += "//";
        out += r.authority.in(ref);
        path = remove_dot_segments(std::string(r.path.in(ref)));
        hasQuery = r.query.present();
        query = r.query.in(ref);
    } else {
        if (b.authority.present()) {
            out += "//";
            out += b.authority.in(base);
        }
        if (r.path.length == 0) {
            path = b.path.in(base);
            hasQuery = r.query.present() || b.query.present();
            query = r.query.present() ? r.query.in(ref) : b.query.in(base);
        } else {
            std::string_view refPath = r.path.in(ref);
            if (refPath[0] == '/') {
                path = remove_dot_segments(std::string(refPath));
            } else {
                std::string_view basePath = b.path.in(base);
                std::string merged;
                if (b.authority.present() && basePath.empty()) merged = "/";
                else merged = basePath.substr(0, basePath.rfind('/') + 1);
                merged += refPath;
                path = remove_dot_segments(merged);
            }
            hasQuery = r.query.present();
            query = r.query.in(ref);
        }
    }
    out += path;
    // hasQuery decides, not the length of the query, so a bare "?" survives.
    if (hasQuery) {
        out += '?';
        out += query;
    }
    if (r.fragment.present()) {
        out += '#';
        out += r.fragment.in(ref);
    }
    return out;
}

static void url_finalize(CFObjectHeader* h) {
    auto* u = reinterpret_cast<__CFURL*>(h);
    CFRelease(u->string);
    delete u;
}

// A URL of a text already known to parse.
static CFURLRef make_url(CFStringRef string, const Components& parts) {
    auto* u = new (std::nothrow) __CFURL;
    if (!u) return nullptr;
    CFObjectInit(&u->header, kCFTypeIDURL, url_finalize);
    u->string = static_cast<CFStringRef>(CFRetain(string));
    u->parts = parts;
    return u;
}

static CFURLRef url_from_text(const std::string& text) {
    Components parts;
    if (!parse_url(text, &parts)) return nullptr;
    CFStringRef string = CFStringCreateWithValidUTF8(text);
    if (!string) return nullptr;
    CFURLRef u = make_url(string, parts);
    // By now make_url has taken its own reference or has failed; either way this one has to go.
    CFRelease(string);
    return u;
}

CFTypeID CFURLGetTypeID(void) EXPORT_ANY_THREAD { return kCFTypeIDURL; } EXPORT_END(CFURLGetTypeID, 0)

// A relative text with a base URL gives the resolved absolute URL; an
// absolute text ignores the base.
CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef s, CFURLRef baseURL) EXPORT_ANY_THREAD {
    if (!s) return nullptr;
    std::string_view text = CFStringGetBytes(s);
    Components parts;
    if (!parse_url(text, &parts)) return nullptr;
    if (!baseURL || parts.scheme.present()) return make_url(s, parts);
    // An opaque base such as "mailto:x", or one that is itself relative, gives nothing to resolve
    // against.
    if (!baseURL->parts.decomposable || !baseURL->parts.scheme.present()) return nullptr;
    return url_from_text(resolve(CFStringGetBytes(baseURL->string), baseURL->parts, text, parts));
} EXPORT_END(CFURLCreateWithString, nullptr)

CFStringRef CFURLGetString(CFURLRef u) EXPORT_ANY_THREAD {
    return u ? u->string : nullptr;
} EXPORT_END(CFURLGetString, nullptr)

bool CFURLEqualValue(CFTypeRef a, CFTypeRef b) {
    return CFStringEqualValue(static_cast<CFURLRef>(a)->string, static_cast<CFURLRef>(b)->string);
}

static std::string_view text_of(CFURLRef u) { return CFStringGetBytes(u->string); }

Boolean CFURLCanBeDecomposed(CFURLRef u) EXPORT_ANY_THREAD {
    return u && u->parts.decomposable;
} EXPORT_END(CFURLCanBeDecomposed, false)

CFStringRef CFURLCopyScheme(CFURLRef u) EXPORT_ANY_THREAD {
    if (!u || !u->parts.scheme.present()) return nullptr;
    return CFStringCreateWithValidUTF8(u->parts.scheme.in(text_of(u)));
} EXPORT_END(CFURLCopyScheme, nullptr)

// The decoded text of an escaped part; the escaped text itself when the
// decoded bytes are not UTF-8 (so a name is never lost).
static CFStringRef decoded(std::string_view escaped) {
    std::string bytes;
    if (URLDecodeAll(escaped, &bytes)) {
        // For example, "%E9" decodes to a single byte that is not valid UTF-8, so the result is
        // the text "%E9".
        CFStringRef s = CFStringCreateWithUTF8Bytes(bytes.data(), bytes.size());
        if (s) return s;
    }
    return CFStringCreateWithValidUTF8(escaped);
}

CFStringRef CFURLCopyHostName(CFURLRef u) EXPORT_ANY_THREAD {
    if (!u || !u->parts.host.present() || u->parts.host.length == 0) return nullptr;
    return decoded(u->parts.host.in(text_of(u)));
} EXPORT_END(CFURLCopyHostName, nullptr)

SInt32 CFURLGetPortNumber(CFURLRef u) EXPORT_ANY_THREAD {
    return u ? u->parts.portNumber : -1;
} EXPORT_END(CFURLGetPortNumber, -1)

CFStringRef CFURLCopyPath(CFURLRef u) EXPORT_ANY_THREAD {
    if (!u || !u->parts.decomposable) return nullptr;
    // The path comes back still escaped, unlike the host name and the last path component.
    return CFStringCreateWithValidUTF8(u->parts.path.in(text_of(u)));
} EXPORT_END(CFURLCopyPath, nullptr)

Boolean CFURLHasDirectoryPath(CFURLRef u) EXPORT_ANY_THREAD {
    if (!u || !u->parts.decomposable) return false;
    std::string_view path = u->parts.path.in(text_of(u));
    return !path.empty() && path.back() == '/';
} EXPORT_END(CFURLHasDirectoryPath, false)

CFStringRef CFURLCopyLastPathComponent(CFURLRef u) EXPORT_ANY_THREAD {
    if (!u) return nullptr;
    std::string_view path = u->parts.decomposable ? u->parts.path.in(text_of(u)) : "";
    if (path.empty()) return CFStringCreateWithValidUTF8("");
    if (path == "/") return CFStringCreateWithValidUTF8("/");
    if (path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    // Decoding comes after the cut, so a "%2F" inside a name is not taken for a separator.
    // "/pub/a%20b/" gives "a b".
    return decoded(path);
} EXPORT_END(CFURLCopyLastPathComponent, nullptr)

// ---------------------------------------------------------------------------
// File URLs

static bool is_file_url(CFURLRef u) {
    if (!u || !u->parts.decomposable) return false;
    std::string_view scheme = u->parts.scheme.in(text_of(u));
    // The view does not end in a zero byte, so its length is checked first; that also keeps
    // "files" from matching on its first four letters.
    if (scheme.size() != 4 || strncasecmp(scheme.data(), "file", 4) != 0) return false;
    std::string_view host = u->parts.host.in(text_of(u));
    return host.empty() || (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0);
}

// The decoded absolute path of a file URL of an existing file or folder,
// without a trailing "/" (except for the root).
Boolean CFURLGetFSRef(CFURLRef u, FSRef* ref) EXPORT_ANY_THREAD {
    if (!ref || !is_file_url(u)) return false;
    std::string path;
    if (!URLDecodeAll(u->parts.path.in(text_of(u)), &path)) return false;
    // A "%00" decodes to a zero byte, at which stat would stop reading and so test a shorter path
    // than the URL names.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() >= kFSRefPathMax) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    memcpy(ref->path, path.c_str(), path.size() + 1);
    return true;
} EXPORT_END(CFURLGetFSRef, false)

// "file://" and the escaped path, with a trailing "/" for a folder; null
// when the path is not absolute or names nothing.
CFURLRef CFURLCreateFromFSRef(CFAllocatorRef, const FSRef* ref) EXPORT_ANY_THREAD {
    // The buffer must hold a zero within its bounds before stat and std::string read it as a C
    // string.
    if (!ref || ref->path[0] != '/' || !memchr(ref->path, '\0', kFSRefPathMax)) return nullptr;
    struct stat st;
    if (stat(ref->path, &st) != 0) return nullptr;
    std::string path(ref->path);
    if (S_ISDIR(st.st_mode) && path.back() != '/') path += '/';
    return url_from_text("file://" + URLEscape(path, "?#;[]"));
} EXPORT_END(CFURLCreateFromFSRef, nullptr)

// The base's path, a "/" when it does not end in one, the escaped component
// and a "/" for a folder; query and fragment stay after it.
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef u, CFStringRef component,
                                               Boolean isDirectory) EXPORT_ANY_THREAD {
    if (!u || !component || !u->parts.decomposable) return nullptr;
    std::string_view text = text_of(u);
    const Part& path = u->parts.path;
    size_t pathEnd = path.start + path.length;
    std::string out(text.substr(0, pathEnd));
    // The length test comes first, since with an empty path at the start of the text pathEnd - 1
    // would wrap below zero.
    if (path.length == 0 || text[pathEnd - 1] != '/') out += '/';
    out += URLEscape(CFStringGetBytes(component), "/?#;[]");
    if (isDirectory) out += '/';
    out += text.substr(pathEnd);
    return url_from_text(out);
} EXPORT_END(CFURLCreateCopyAppendingPathComponent, nullptr)

size_t CFURLTextHidePasswords(char* text) EXPORT_ANY_THREAD {
    if (text == nullptr) return 0;
    size_t n = strlen(text);
    // The text may hold several URLs among other words. A removal shifts only what lies at or
    // behind the colon, so the search can go on from just after the "//".
    for (char* at = strstr(text, "//"); at != nullptr; at = strstr(at + 2, "//")) {
        char* start = at + 2;
        // Blanks, quotes and angle brackets also end the authority, so a URL quoted inside a
        // message is delimited.
        size_t length = strcspn(start, "/?# \t\r\n\"'<>");
        char* sign = nullptr;
        for (size_t i = 0; i < length; i++) {
            if (start[i] == '@') sign = start + i;
        }
        if (sign == nullptr) continue;
        char* colon = static_cast<char*>(memchr(start, ':', static_cast<size_t>(sign - start)));
        if (colon == nullptr) continue;
        size_t cut = static_cast<size_t>(sign - colon);
        memmove(colon, sign, strlen(sign) + 1);
        n -= cut;
    }
    return n;
} EXPORT_END(CFURLTextHidePasswords, 0)
