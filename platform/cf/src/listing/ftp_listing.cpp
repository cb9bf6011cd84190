// The FTP listing parser: one raw LIST line per call (two for a VMS entry
// whose name fills a line) into a dictionary of the entry's type, mode,
// owner, group, size, modification date, name and link target.
//
// Layouts: Unix "ls -l" and its kin (ftp_listing_unix.cpp), NetWare, DOS/IIS
// and Windows `dir` (ftp_listing_dos.cpp), EPLF and MLSD-style facts
// (ftp_listing_facts.cpp), VMS, OS/400, Tandem and MVS
// (ftp_listing_hosts.cpp). The server is not named: the layout of a
// transfer's first entry is tried first for every later line, and a line it
// cannot read is tried with every other layout.
//
// Lines no layout reads are consumed without an entry: "total N", headers
// and footers, messages, and lines that hold control bytes (anything below
// 0x20 but a tab or a CR, and DEL), which no name should bring onto the
// user's screen. The bytes are no listing at all (-1) when, among the first
// four lines of a transfer, three hold binary bytes (a NUL, or a control
// byte but a tab, a CR or an ESC), or when its first line holds four NUL
// bytes or more, even before that line has ended.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "objects/core.h"
#include "listing/ftp_listing_parse.h"
#include "export_boundary.h"

namespace cf {

namespace {

thread_local ListingState** current_slot = nullptr;

}  // namespace

ListingScope::ListingScope() : slot_(&own_), outer_(current_slot) { current_slot = slot_; }
ListingScope::ListingScope(ListingState** slot) : slot_(slot), outer_(current_slot) { current_slot = slot_; }
ListingScope::~ListingScope() {
    current_slot = outer_;
    listing_state_free(own_);
}

ListingState** listing_state_slot() { return current_slot; }

void listing_state_free(ListingState* state) { delete state; }

namespace listing {

RecentValues::~RecentValues() {
    if (ownerString) CFRelease(ownerString);
    if (groupString) CFRelease(groupString);
    if (dateObject) CFRelease(dateObject);
    if (small)
        for (int i = 0; i < kSmallNumbers; ++i)
            if (small[i]) CFRelease(small[i]);
}

}  // namespace listing

}  // namespace cf

using cf::ListingState;
using namespace cf::listing;

namespace {

// What the bytes of one line hold besides text.
struct Line {
    CFIndex consumed = 0;  // with the line end; 0 while the line has not ended
    std::string_view text;  // without the LF and one CR before it
    bool unreadable = false;  // a control byte but a tab or a CR
    bool binary = false;      // a NUL, or a control byte but a tab, a CR or an ESC
    int nuls = 0;
};

// Frames the first line of the bytes: up to and with its LF.
Line frame_line(const UInt8* buffer, CFIndex len) {
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    Line line;
    for (CFIndex i = 0; i < len; ++i) {
        // Eight bytes at a time while none is below 0x20 or 0x7F (the two
        // checks tell whether any byte is, though not always which).
        while (i + 8 <= len) {
            uint64_t w;
            memcpy(&w, buffer + i, 8);
            uint64_t below = (w - ones * 0x20) & ~w & highs;
            uint64_t del = w ^ (ones * 0x7f);
            if (below | ((del - ones) & ~del & highs)) break;
            i += 8;
        }
        if (i >= len) break;
        UInt8 c = buffer[i];
        if (c >= 0x20 && c != 0x7f) continue;
        if (c == '\n') {
            CFIndex end = i > 0 && buffer[i - 1] == '\r' ? i - 1 : i;
            line.text = std::string_view(reinterpret_cast<const char*>(buffer), static_cast<size_t>(end));
            line.consumed = i + 1;
            return line;
        }
        if (c == '\t' || c == '\r') continue;
        line.unreadable = true;
        if (c != 0x1b) line.binary = true;
        if (c == 0) ++line.nuls;
    }
    return line;
}

// Lines that carry no entry in any layout but are no listing's loss: "total
// N", the headers and summaries of VMS, Windows `dir`, MVS and Tandem
// listings, and blank lines.
bool is_chatter(std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.empty()) return true;
    static const std::string_view kHeads[] = {"total", "directory ", "volume ", "name ", "file "};
    for (std::string_view head : kHeads)
        if (line.size() >= head.size() && equal_nocase(line.substr(0, head.size()), head)) return true;
    // "6 File(s) 1,234 bytes", "3 Dir(s) 75,978,506,648 bytes free"
    size_t digits = 0;
    while (digits < line.size() && is_digit(line[digits])) ++digits;
    if (digits == 0) return false;
    Tokens t;
    tokenize(line, &t, 2);
    return t.size() == 2 && (equal_nocase(t.text(1), "File(s)") || equal_nocase(t.text(1), "Dir(s)"));
}

void note_skipped(ListingState* state, std::string_view line) {
    if (state->skipped++ == 0) state->firstSkipped.assign(line.substr(0, ListingState::kSkippedKept));
}

CF_CONSTANT_STRING(kNoLink, "");

// A string of listing text: UTF-8 when it is, else each byte taken as
// Latin-1 (older servers list names in a single-byte encoding).
CFStringRef listing_string(std::string_view text) {
    CFStringRef s = CFStringCreateWithUTF8Bytes(text.data(), text.size());
    if (s) return s;
    std::string utf8;
    for (unsigned char c : text) {
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return CFStringCreateWithValidUTF8(utf8);
}

// The string of the text given last, again when the text is the same.
CFStringRef recent_string(ListingState* state, std::string& text, CFStringRef& string, std::string_view t) {
    if (!state->persistent) return listing_string(t);
    if (string && text == t) return static_cast<CFStringRef>(CFRetain(string));
    if (string) CFRelease(string);
    string = nullptr;
    text = t;  // may throw, before anything is made
    CFStringRef made = listing_string(t);
    if (made) string = static_cast<CFStringRef>(CFRetain(made));
    return made;
}

// Numbers of small values (types, permission bits), made on first use.
CFNumberRef small_number(ListingState* state, int32_t value) {
    RecentValues& v = state->values;
    if (!state->persistent || value < 0 || value >= RecentValues::kSmallNumbers)
        return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    if (!v.small) v.small.reset(new CFNumberRef[RecentValues::kSmallNumbers]());
    if (!v.small[value]) v.small[value] = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    return v.small[value] ? static_cast<CFNumberRef>(CFRetain(v.small[value])) : nullptr;
}

CFDateRef recent_date(ListingState* state, time_t t) {
    RecentValues& v = state->values;
    if (state->persistent && v.dateObject && v.date == t) return static_cast<CFDateRef>(CFRetain(v.dateObject));
    CFDateRef made = CFDateCreate(nullptr, static_cast<CFAbsoluteTime>(t) - kCFSecondsFrom1970To2001);
    if (!made || !state->persistent) return made;
    if (v.dateObject) CFRelease(v.dateObject);
    v.date = t;
    v.dateObject = static_cast<CFDateRef>(CFRetain(made));
    return made;
}

void set_owned(CFMutableDictionaryRef d, CFStringRef key, CFTypeRef value) {
    if (!value) return;
    CFDictionarySetValue(d, key, value);
    CFRelease(value);
}

void fill_dictionary(ListingState* state, const Entry& e, CFMutableDictionaryRef d);

CFDictionaryRef make_dictionary(ListingState* state, const Entry& e) {
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 8, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (!d) return nullptr;
    try {
        fill_dictionary(state, e, d);
    } catch (...) {
        CFRelease(d);  // a text that could not be held
        throw;
    }
    return d;
}

void fill_dictionary(ListingState* state, const Entry& e, CFMutableDictionaryRef d) {
    RecentValues& v = state->values;
    if (e.type >= 0) set_owned(d, kCFFTPResourceType, small_number(state, e.type));
    if (e.mode >= 0) set_owned(d, kCFFTPResourceMode, small_number(state, e.mode));
    if (e.hasOwner) set_owned(d, kCFFTPResourceOwner, recent_string(state, v.owner, v.ownerString, e.owner));
    if (e.hasGroup) set_owned(d, kCFFTPResourceGroup, recent_string(state, v.group, v.groupString, e.group));
    if (e.hasSize) set_owned(d, kCFFTPResourceSize, CFNumberCreate(nullptr, kCFNumberSInt64Type, &e.size));
    if (e.hasDate) set_owned(d, kCFFTPResourceModDate, recent_date(state, e.date));
    set_owned(d, kCFFTPResourceName, listing_string(e.name));
    set_owned(d, kCFFTPResourceLink, e.link.empty() ? kNoLink : listing_string(e.link));
}

// Reads the line with one layout. For VMS, next is framed on demand; a
// VMS name alone whose next line has not ended gives -1 (wait for it).
int read_with(Layout layout, ListingState* state, const Line& line, const UInt8* rest, CFIndex restLen,
              Line* next, Entry* e) {
    *e = Entry();
    switch (layout) {
    case kUnix: return parse_unix(state, line.text, e);
    case kDos: return parse_dos(state, line.text, e);
    case kEplf: return parse_eplf(state, line.text, e);
    case kMlsd: return parse_mlsd(state, line.text, e);
    case kNetware: return parse_netware(state, line.text, e);
    case kOs400: return parse_os400(state, line.text, e);
    case kTandem: return parse_tandem(state, line.text, e);
    case kMvs: return parse_mvs(state, line.text, e);
    case kVms: {
        int lines = parse_vms(state, line.text, nullptr, e);
        if (lines != -1) return lines;
        *next = frame_line(rest, restLen);
        if (next->consumed == 0) return -1;
        if (next->unreadable) return 0;
        *e = Entry();
        return parse_vms(state, line.text, &next->text, e);
    }
    default: return 0;
    }
}

}  // namespace

CFIndex CFFTPCreateParsedResourceListing(CFAllocatorRef, const UInt8* buffer, CFIndex len,
                                         CFDictionaryRef* parsed) EXPORT_MAIN_THREAD {
    if (parsed) *parsed = nullptr;
    if (!buffer || len <= 0) return 0;

    std::optional<ListingState> alone;  // for a call outside every scope
    ListingState* state;
    if (ListingState** slot = cf::listing_state_slot()) {
        if (!*slot) *slot = new ListingState();
        state = *slot;
    } else {
        state = &alone.emplace();
        state->persistent = false;
    }

    Line line = frame_line(buffer, len);
    bool first = state->linesJudged == 0;
    if (line.consumed == 0) return first && line.nuls >= 4 ? -1 : 0;
    bool crlf = static_cast<CFIndex>(line.text.size()) == line.consumed - 2;
    if (state->lineEnds == 0) state->lineEnds = crlf ? 1 : 2;
    else if (state->lineEnds == 2 && crlf) line.text = std::string_view(line.text.data(), line.text.size() + 1);

    Entry entry;
    int lines = 0;
    Line next;
    bool known = false;  // a line of some layout that names no entry
    if (!line.unreadable && !line.text.empty()) {
        const UInt8* rest = buffer + line.consumed;
        CFIndex restLen = len - line.consumed;
        Layout learnt = state->layout;
        Layout used = learnt;
        if (learnt != kLayoutUnknown) lines = read_with(learnt, state, line, rest, restLen, &next, &entry);
        known = entry.noEntry;
        for (int l = 0; l < kLayoutCount && lines == 0; ++l) {
            used = static_cast<Layout>(l);
            if (used != learnt) lines = read_with(used, state, line, rest, restLen, &next, &entry);
            known = known || entry.noEntry;
        }
        if (lines < 0) return 0;  // a VMS entry's second line is still to come
        if (lines > 0 && learnt == kLayoutUnknown) state->layout = used;
    }
    if (lines == 0 && !known && !is_chatter(line.text)) note_skipped(state, line.text);

    if (state->linesJudged < 4) {
        ++state->linesJudged;
        if (line.binary) ++state->binaryLines;
        if (state->binaryLines >= 3 || (first && line.nuls >= 4)) return -1;
    }
    if (lines > 0 && parsed) *parsed = make_dictionary(state, entry);
    return lines == 2 ? line.consumed + next.consumed : line.consumed;
} EXPORT_END(CFFTPCreateParsedResourceListing, -1)

extern "C" CFIndex CFFTPListingGetSkippedLines(UInt8* first, CFIndex capacity,
                                               CFIndex* firstLength) EXPORT_MAIN_THREAD {
    ListingState** slot = cf::listing_state_slot();
    const ListingState* state = slot ? *slot : nullptr;
    if (firstLength) *firstLength = 0;
    if (!state || state->skipped == 0) return 0;
    if (first && capacity > 0 && firstLength) {
        size_t n = std::min(state->firstSkipped.size(), static_cast<size_t>(capacity));
        memcpy(first, state->firstSkipped.data(), n);
        *firstLength = static_cast<CFIndex>(n);
    }
    return static_cast<CFIndex>(state->skipped);
} EXPORT_END(CFFTPListingGetSkippedLines, 0)
