// The FTP listing parser: one raw LIST line per call into a dictionary of
// the entry's type, mode, owner, group, size, modification date, name and
// link target. Understands Unix "ls -l" lines, DOS/IIS lines and EPLF.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <string_view>
#include <new>

#include "core.h"

namespace {

// Directory-entry types, as the listing reports them.
enum : int32_t {
    kTypeFifo = 1,
    kTypeCharDevice = 2,
    kTypeDirectory = 4,
    kTypeBlockDevice = 6,
    kTypeFile = 8,
    kTypeLink = 10,
    kTypeSocket = 12,
};

// The texts are views into the line being parsed.
struct Entry {
    int32_t type = -1;
    int32_t mode = -1;
    bool hasOwner = false, hasGroup = false, hasSize = false, hasDate = false;
    std::string_view owner, group, name, link;
    int64_t size = 0;
    time_t date = 0;  // Unix seconds
};

struct Token {
    size_t start, end;
};

// The columns a line is split into. A Unix line's date starts at the sixth
// column at the latest (permissions, links, owner, group, "major," minor),
// and a DOS line needs four, so columns past the ninth never decide.
struct Tokens {
    enum { kMax = 9 };
    Token t[kMax];
    size_t count = 0;
    size_t size() const { return count; }
    const Token& operator[](size_t i) const { return t[i]; }
};

}  // namespace

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// A decimal number that fits in a signed 64-bit integer.
static bool parse_int64(std::string_view s, int64_t* out) {
    if (!all_digits(s)) return false;
    uint64_t v = 0;
    for (char c : s) {
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

static bool parse_small(std::string_view s, size_t minDigits, size_t maxDigits, int lo, int hi, int* out) {
    if (s.size() < minDigits || s.size() > maxDigits || !all_digits(s)) return false;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

static bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

static int days_in_month(int year, int month) {  // month 0-11
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap(year) ? 29 : days[month];
}

// The zone's offset from UTC at t, in seconds.
static long zone_offset(time_t t) {
    struct tm tm;
    return localtime_r(&t, &tm) != nullptr ? tm.tm_gmtoff : 0;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (month 0-11), as timegm counts them.
static int64_t days_from_civil(int year, int month, int day) {
    int64_t y = year - (month < 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (month + 10) % 12;  // March is 0
    int64_t doy = (153 * mp + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// What local_time learnt about the days it has seen, for the zone read
// last: a listing has many entries of the same day, and localtime_r costs
// far more than the lookup.
struct DayOffsets {
    enum { kSlots = 8192 };  // days of 22 years without a collision
    struct Slot {
        int64_t day = INT64_MIN;
        int32_t offset = 0;
        bool constant = false;  // one offset from 15 hours before the day to 15 hours after it
    } slots[kSlots];
    // The local year of the present, while now lies in [yearFrom, yearTo].
    int year = 0;
    time_t yearFrom = 1, yearTo = 0;

    void clear() {
        for (Slot& slot : slots) slot = Slot();
        year = 0;
        yearFrom = 1;
        yearTo = 0;
    }
};

static DayOffsets& day_offsets() {
    static auto* cache = new DayOffsets();
    return *cache;
}

// localtime_r reads the zone once; tzset again when TZ has changed, as
// mktime would, and forget what was learnt of the zone before. Runs before
// each entry's date is resolved.
static void follow_zone_changes() {
    static bool known = false;
    static bool had_tz = false;
    static std::string last_tz;
    const char* tz = getenv("TZ");
    if (known && had_tz == (tz != nullptr) && (tz == nullptr || last_tz == tz)) return;
    tzset();
    known = true;
    had_tz = tz != nullptr;
    last_tz = tz != nullptr ? tz : "";
    day_offsets().clear();
}

// Offsets lie within 15 hours of UTC, so a local time's answer lies within
// this window of the time read as UTC.
static const time_t kZoneWindow = 15 * 3600;

// A local time of the process's time zone (as the server listed it), read
// as UTC: the time less the zone's offset when the offset is the same
// throughout the window around it. mktime re-reads the zone on every call
// (with TZ unset, a stat of /etc/localtime per listing entry), so it only
// decides near a change of the zone's offset.
static time_t local_time_near_change(int year, int month, int day, int hour, int minute, time_t as_utc) {
    long offset = zone_offset(as_utc);
    if (zone_offset(as_utc - kZoneWindow) == offset && zone_offset(as_utc + kZoneWindow) == offset)
        return as_utc - offset;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The same for any time of the date; follow_zone_changes has run. A day
// whose window (15 hours either side, sampled every 6 hours, more often
// than offsets change) holds one offset gives every time of it that offset,
// as the check of each time's own window would.
static time_t local_time(int year, int month, int day, int hour, int minute) {
    int64_t days = days_from_civil(year, month, day);
    time_t midnight = static_cast<time_t>(days * 86400);
    time_t as_utc = midnight + hour * 3600 + minute * 60;
    DayOffsets::Slot& slot = day_offsets().slots[static_cast<uint64_t>(days) % DayOffsets::kSlots];
    if (slot.day != days) {
        slot.day = days;
        slot.offset = static_cast<int32_t>(zone_offset(midnight - kZoneWindow));
        slot.constant = true;
        // From 15 hours before midnight to 15 hours after the day: 54 hours.
        for (int k = 1; k <= 9 && slot.constant; ++k)
            slot.constant = zone_offset(midnight - kZoneWindow + k * 6 * 3600) == slot.offset;
    }
    if (slot.constant) return as_utc - slot.offset;
    return local_time_near_change(year, month, day, hour, minute, as_utc);
}

// The local year of now; follow_zone_changes has run. Away from the turn of
// a year (two days, more than any offset) the year is known without
// localtime_r.
static int current_year(time_t now) {
    DayOffsets& cache = day_offsets();
    if (now >= cache.yearFrom && now <= cache.yearTo) return cache.year;
    struct tm today;
    localtime_r(&now, &today);
    int year = today.tm_year + 1900;
    time_t from = static_cast<time_t>(days_from_civil(year, 0, 1) * 86400) + 2 * 86400;
    time_t to = static_cast<time_t>(days_from_civil(year + 1, 0, 1) * 86400) - 2 * 86400;
    if (now >= from && now <= to) {
        cache.year = year;
        cache.yearFrom = from;
        cache.yearTo = to;
    }
    return year;
}

// "Jan" to "Dec" in any case, as 0-11; -1 for anything else.
static int month_index(std::string_view s) {
    static const char names[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    if (s.size() != 3) return -1;
    // ASCII letters only: OR-ing 0x20 lowers them, and cannot make a
    // letter of a byte that is none.
    char a = s[0] | 0x20, b = s[1] | 0x20, c = s[2] | 0x20;
    for (int i = 0; i < 12; ++i)
        if (names[i * 3] == a && names[i * 3 + 1] == b && names[i * 3 + 2] == c) return i;
    return -1;
}

// "HH:MM" or a year, the third column of a Unix date.
static bool parse_time_or_year(std::string_view s, int* hour, int* minute, int* year) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        *hour = -1;
        return parse_small(s, 4, 4, 1900, 9999, year);
    }
    return parse_small(s.substr(0, colon), 1, 2, 0, 23, hour) && parse_small(s.substr(colon + 1), 2, 2, 0, 59, minute);
}

// A date listed without a year lies in the most recent year in which it
// is not more than a day in the future (servers list recent files so).
static bool resolve_yearless(int month, int day, int hour, int minute, time_t* out) {
    time_t now = time(nullptr);
    int this_year = current_year(now);
    for (int year = this_year; year > this_year - 9; --year) {
        if (day > days_in_month(year, month)) continue;  // Feb 29 outside a leap year
        time_t t = local_time(year, month, day, hour, minute);
        if (t <= now + 86400) {
            *out = t;
            return true;
        }
    }
    return false;
}

static int type_of_letter(char c) {
    switch (c) {
    case 'd': return kTypeDirectory;
    case '-': return kTypeFile;
    case 'l': return kTypeLink;
    case 'c': return kTypeCharDevice;
    case 'b': return kTypeBlockDevice;
    case 'p': return kTypeFifo;
    case 's': return kTypeSocket;
    default: return -1;
    }
}

// "rwxr-xr-x" with s/S (setuid, setgid) and t/T (sticky) into mode bits;
// -1 when the letters are no permission text.
static int32_t parse_permissions(std::string_view p) {
    int32_t mode = 0;
    for (int who = 0; who < 3; ++who) {
        char r = p[who * 3], w = p[who * 3 + 1], x = p[who * 3 + 2];
        int shift = 6 - who * 3;
        if (r == 'r') mode |= 4 << shift;
        else if (r != '-') return -1;
        if (w == 'w') mode |= 2 << shift;
        else if (w != '-') return -1;
        char special = who == 2 ? 't' : 's';
        int32_t specialBit = who == 0 ? 04000 : who == 1 ? 02000 : 01000;
        if (x == 'x') mode |= 1 << shift;
        else if (x == special) mode |= (1 << shift) | specialBit;
        else if (x == special - ('a' - 'A')) mode |= specialBit;
        else if (x != '-') return -1;
    }
    return mode;
}

// The first Tokens::kMax columns, split at blanks and tabs.
static void tokenize(std::string_view line, Tokens* tokens) {
    size_t i = 0;
    tokens->count = 0;
    while (i < line.size() && tokens->count < Tokens::kMax) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        tokens->t[tokens->count++] = {start, i};
    }
}

// drwxr-xr-x  2 owner group  4096 Jan 15 10:30 name
// -rw-r--r--  1 owner        512 Jan 15  2009 name        (no group)
// crw-rw-rw-  1 root  root  1,   3 Jan 15 10:30 null      (device numbers)
// lrwxrwxrwx  1 root  root     7 Jan 15 10:30 lib -> usr/lib
static bool parse_unix(std::string_view line, Entry* e) {
    Tokens t;
    tokenize(line, &t);
    auto text = [&](size_t i) { return line.substr(t[i].start, t[i].end - t[i].start); };
    if (t.size() < 6) return false;
    std::string_view perms = text(0);
    if (perms.size() != 10 && !(perms.size() == 11 && strchr("+@.", perms[10]))) return false;
    int type = type_of_letter(perms[0]);
    int32_t mode = parse_permissions(perms.substr(1, 9));
    if (type < 0 || mode < 0) return false;

    // The date: the first month, day and time-or-year columns that follow a
    // number (the size or the minor device number) and precede a name.
    size_t m = 0;
    int month = -1, day = 0, hour = 0, minute = 0, year = 0;
    for (size_t i = 2; i + 2 < t.size(); ++i) {
        if (!is_digit(text(i - 1).back())) continue;
        month = month_index(text(i));
        if (month < 0 || !parse_small(text(i + 1), 1, 2, 1, 31, &day)) continue;
        if (!parse_time_or_year(text(i + 2), &hour, &minute, &year)) continue;
        if (t[i + 2].end + 1 >= line.size()) continue;  // no name after it
        m = i;
        break;
    }
    if (m == 0) return false;

    // Between the permissions and the date: [links] owner [group] and the
    // size, or for devices "major, minor" in one or two columns.
    size_t last = m - 1;
    bool device = type == kTypeCharDevice || type == kTypeBlockDevice;
    if (device && text(last).find(',') != std::string_view::npos) {
        // "1,3" in one column
    } else if (device && last >= 2 && text(last - 1).back() == ',') {
        --last;  // "1," then "3"
    } else {
        device = false;
        if (!parse_int64(text(last), &e->size)) return false;
        e->hasSize = true;
    }
    // Columns 1 to last - 1: [links] owner [group].
    size_t first = 1, count = last - 1;
    if (count == 3) {
        if (!all_digits(text(first))) return false;
        ++first, --count;
    } else if (count == 2 && all_digits(text(first))) {
        ++first, --count;  // links and owner: the group is missing
    } else if (count == 0 || count > 3) {
        return false;
    }
    e->owner = text(first);
    e->hasOwner = true;
    if (count == 2) {
        e->group = text(first + 1);
        e->hasGroup = true;
    }

    if (day > (hour < 0 ? days_in_month(year, month) : 31)) return false;
    follow_zone_changes();
    if (hour < 0) e->date = local_time(year, month, day, 0, 0);
    else if (!resolve_yearless(month, day, hour, minute, &e->date)) return false;
    e->hasDate = true;

    // The name is everything after the one blank that ends the date.
    std::string_view name = line.substr(t[m + 2].end + 1);
    if (type == kTypeLink) {
        size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) {
            e->link = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
    }
    if (name.empty()) return false;
    e->name = name;
    e->type = type;
    e->mode = mode;
    return true;
}

// 01-15-09  10:30AM       <DIR>          name
// 01-15-2009  22:30             1234 name
static bool parse_dos(std::string_view line, Entry* e) {
    Tokens t;
    tokenize(line, &t);
    if (t.size() < 4) return false;
    auto text = [&](size_t i) { return line.substr(t[i].start, t[i].end - t[i].start); };
    std::string_view date = text(0), time = text(1), size = text(2);
    int month, day, year, hour, minute;
    if (date.size() != 8 && date.size() != 10) return false;
    if (date[2] != '-' || date[5] != '-') return false;
    if (!parse_small(date.substr(0, 2), 2, 2, 1, 12, &month) || !parse_small(date.substr(3, 2), 2, 2, 1, 31, &day))
        return false;
    if (!parse_small(date.substr(6), 2, 4, 0, 9999, &year)) return false;
    if (date.size() == 8) year += year >= 70 ? 1900 : 2000;
    else if (year < 1900) return false;
    --month;
    if (day > days_in_month(year, month)) return false;

    size_t colon = time.find(':');
    if (colon == std::string_view::npos || !parse_small(time.substr(0, colon), 1, 2, 0, 23, &hour)) return false;
    std::string_view rest = time.substr(colon + 1);
    if (rest.size() == 4) {
        bool pm = strncasecmp(rest.data() + 2, "PM", 2) == 0;
        if (!pm && strncasecmp(rest.data() + 2, "AM", 2) != 0) return false;
        if (hour < 1 || hour > 12) return false;
        hour = hour % 12 + (pm ? 12 : 0);
        rest = rest.substr(0, 2);
    }
    if (!parse_small(rest, 2, 2, 0, 59, &minute)) return false;

    if (size == "<DIR>") {
        e->type = kTypeDirectory;
    } else {
        if (!parse_int64(size, &e->size)) return false;
        e->hasSize = true;
        e->type = kTypeFile;
    }
    e->name = line.substr(t[3].start);
    follow_zone_changes();
    e->date = local_time(year, month, day, hour, minute);
    e->hasDate = true;
    return true;
}

// +i8388621.48594,m825718503,r,s280,up644,\tdjb.html
static bool parse_eplf(std::string_view line, Entry* e) {
    size_t tab = line.find('\t');
    if (line.empty() || line[0] != '+' || tab == std::string_view::npos || tab + 1 >= line.size()) return false;
    std::string_view facts = line.substr(1, tab - 1);
    bool folder = false, file = false;
    while (!facts.empty()) {
        size_t comma = facts.find(',');
        std::string_view fact = facts.substr(0, comma);
        facts = comma == std::string_view::npos ? std::string_view() : facts.substr(comma + 1);
        if (fact.empty()) continue;
        int64_t value;
        switch (fact[0]) {
        case '/': folder = true; break;
        case 'r': file = true; break;
        case 's':
            if (parse_int64(fact.substr(1), &value)) {
                e->size = value;
                e->hasSize = true;
            }
            break;
        case 'm':
            if (parse_int64(fact.substr(1), &value)) {
                e->date = static_cast<time_t>(value);  // already Unix seconds, not a local time
                e->hasDate = true;
            }
            break;
        case 'u':
            if (fact.size() > 2 && fact[1] == 'p') {
                int32_t mode = 0;
                bool octal = fact.size() <= 6;
                for (size_t i = 2; octal && i < fact.size(); ++i) {
                    if (fact[i] < '0' || fact[i] > '7') octal = false;
                    else mode = mode * 8 + (fact[i] - '0');
                }
                if (octal) e->mode = mode;
            }
            break;
        default: break;  // ids and facts to come are not needed
        }
    }
    if (folder) e->type = kTypeDirectory;
    else if (file) e->type = kTypeFile;
    else e->mode = -1;  // a mode without a type is not shown
    e->name = line.substr(tab + 1);
    return true;
}

// A string of listing text: UTF-8 when it is, else each byte taken as
// Latin-1 (older servers list names in a single-byte encoding).
static CFStringRef listing_string(std::string_view text) {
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

static void set_owned(CFMutableDictionaryRef d, CFStringRef key, CFTypeRef value) {
    if (!value) return;
    CFDictionarySetValue(d, key, value);
    CFRelease(value);
}

// Values cannot be changed, and the entries of a listing share most of
// theirs (owner, group, type, mode, often the date), so what the entry
// before made is handed out again, retained, instead of a copy.
namespace {

// The string of the text given last.
struct RecentString {
    std::string text;
    CFStringRef string = nullptr;

    CFStringRef get(std::string_view t) {
        if (string && text == t) return static_cast<CFStringRef>(CFRetain(string));
        CFStringRef made = listing_string(t);
        if (!made) return nullptr;
        if (string) CFRelease(string);
        text = t;
        string = static_cast<CFStringRef>(CFRetain(made));
        return made;
    }
};

// Numbers of small values (types, permission bits), made on first use.
struct SmallNumbers {
    enum { kCount = 010000 };
    CFNumberRef numbers[kCount] = {};

    CFNumberRef get(int32_t value) {
        if (value < 0 || value >= kCount) return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
        if (!numbers[value]) numbers[value] = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
        return numbers[value] ? static_cast<CFNumberRef>(CFRetain(numbers[value])) : nullptr;
    }
};

struct RecentValues {
    RecentString owner, group;
    SmallNumbers small;
    time_t date = 0;
    CFDateRef dateObject = nullptr;

    CFDateRef get_date(time_t t) {
        if (dateObject && date == t) return static_cast<CFDateRef>(CFRetain(dateObject));
        CFDateRef made = CFDateCreate(nullptr, static_cast<CFAbsoluteTime>(t) - kCFSecondsFrom1970To2001);
        if (!made) return nullptr;
        if (dateObject) CFRelease(dateObject);
        date = t;
        dateObject = static_cast<CFDateRef>(CFRetain(made));
        return made;
    }
};

CF_CONSTANT_STRING(kNoLink, "");

}  // namespace

static RecentValues& recent_values() {
    static auto* recent = new RecentValues();
    return *recent;
}

static CFDictionaryRef make_dictionary(const Entry& e) {
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 8, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (!d) return nullptr;
    RecentValues& recent = recent_values();
    if (e.type >= 0) set_owned(d, kCFFTPResourceType, recent.small.get(e.type));
    if (e.mode >= 0) set_owned(d, kCFFTPResourceMode, recent.small.get(e.mode));
    if (e.hasOwner) set_owned(d, kCFFTPResourceOwner, recent.owner.get(e.owner));
    if (e.hasGroup) set_owned(d, kCFFTPResourceGroup, recent.group.get(e.group));
    if (e.hasSize) set_owned(d, kCFFTPResourceSize, CFNumberCreate(nullptr, kCFNumberSInt64Type, &e.size));
    if (e.hasDate) set_owned(d, kCFFTPResourceModDate, recent.get_date(e.date));
    set_owned(d, kCFFTPResourceName, listing_string(e.name));
    set_owned(d, kCFFTPResourceLink, e.link.empty() ? kNoLink : listing_string(e.link));
    return d;
}

// Returns the bytes of the first line with its LF (0 while there is none),
// or -1 when a control character other than a tab, or a CR not before the
// LF, shows that the bytes are no listing text.
static CFIndex line_length(const UInt8* buffer, CFIndex len, size_t* textLength) {
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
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
            *textLength = static_cast<size_t>(i > 0 && buffer[i - 1] == '\r' ? i - 1 : i);
            return i + 1;
        }
        if (c == '\r') {
            if (i + 1 < len && buffer[i + 1] != '\n') return -1;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7f) return -1;
    }
    return 0;
}

CFIndex CFFTPCreateParsedResourceListing(CFAllocatorRef, const UInt8* buffer, CFIndex len, CFDictionaryRef* parsed) try {
    if (parsed) *parsed = nullptr;
    if (!buffer || len <= 0) return 0;
    size_t textLength = 0;
    CFIndex consumed = line_length(buffer, len, &textLength);
    if (consumed <= 0) return consumed;
    std::string_view line(reinterpret_cast<const char*>(buffer), textLength);
    Entry entry;
    bool known = false;
    if (!line.empty()) {
        if (line[0] == '+') known = parse_eplf(line, &entry);
        else if (is_digit(line[0])) known = parse_dos(line, &entry);
        else known = parse_unix(line, &entry);
    }
    // Lines that name no entry ("total 12", blank lines, messages) are
    // consumed without a dictionary.
    if (known && parsed) *parsed = make_dictionary(entry);
    return consumed;
} catch (const std::bad_alloc&) {
    return -1;
}
