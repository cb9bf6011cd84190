// Inside the FTP listing parser: "ls -l" lines and their kin, and NetWare.
//
//   drwxr-xr-x   2 owner group      4096 Jan 15 10:30 name
//   -rw-r--r--   1 owner            512 Jan 15  2009 name       (no group)
//   -rw-r--r-- ftp ftp 9 Jan 15 2009 name                       (no link count)
//   crw-rw-rw-   1 root  root     1,   3 Jan 15 10:30 null      (device numbers)
//   lrwxrwxrwx   1 root  root          7 Jan 15 10:30 lib -> usr/lib
//   drwx------   4 maxm  Domain Users 512 Oct  2 10:59 name      (blanks in a column)
//   -rw-r-----   1 u g 346 2005-04-08 11:22 name                (ISO date)
//   -rw-r-----   1 u g 814 02 Mar 16:27 name                    (day first)
//   -rwxr-xr-x   2 u g 4096 3月 2日 2003年 name                  (Japanese)
//   -rw-rw-rw-   1 ftp operator 9.0M Mar 22 17:44 name           (a size unit)
//   -rwxr-xr-x   78440 49231 127671 Jul  2 14:51 name           (Mac fork sizes)
//   d [R----F--] supervisor   512       Jan 16 18:53    name     (NetWare)
#include <string.h>

#include "listing/ftp_listing_parse.h"

namespace cf {
namespace listing {

namespace {

int type_of_letter(char c) {
    switch (c) {
    case 'd': return kTypeDirectory;
    case '-':
    case 'f': return kTypeFile;
    case 'l': return kTypeLink;
    case 'c': return kTypeCharDevice;
    case 'b': return kTypeBlockDevice;
    case 'p': return kTypeFifo;
    case 's': return kTypeSocket;
    default: return -1;
    }
}

// "rwxr-xr-x" with s/S (setuid, setgid) and t/T (sticky) into mode bits; a
// "*" (a server that does not tell) is a bit not set. -1 when the letters
// are no permission text.
int32_t parse_permissions(std::string_view p) {
    int32_t mode = 0;
    for (int who = 0; who < 3; ++who) {
        char r = p[who * 3], w = p[who * 3 + 1], x = p[who * 3 + 2];
        int shift = 6 - who * 3;
        if (r == 'r') mode |= 4 << shift;
        else if (r != '-' && r != '*') return -1;
        if (w == 'w') mode |= 2 << shift;
        else if (w != '-' && w != '*') return -1;
        char special = who == 2 ? 't' : 's';
        int32_t specialBit = who == 0 ? 04000 : who == 1 ? 02000 : 01000;
        if (x == 'x') mode |= 1 << shift;
        else if (x == special) mode |= (1 << shift) | specialBit;
        else if (x == special - ('a' - 'A')) mode |= specialBit;
        else if (x != '-' && x != '*') return -1;
    }
    return mode;
}

// Windows attribute letters where the mode would be ("d-----", "-a----",
// "-ar---", "la----"): the type, and no permission bits.
bool parse_attribute_column(std::string_view s, int* type) {
    if (s.size() < 5 || s.size() > 6) return false;
    for (size_t i = 1; i < s.size(); ++i)
        if (!in_set(s[i], "-arhs")) return false;
    *type = s[0] == 'd' ? kTypeDirectory : s[0] == 'l' ? kTypeLink : s[0] == '-' ? kTypeFile : -1;
    return *type >= 0;
}

// The permissions column: type letter, nine letters, an optional ACL,
// attribute or security-context mark, and a link count some servers glue
// to it ("drwxr-x---+1464"); or Windows attributes (mode -1).
bool parse_mode_column(std::string_view perms, int* type, int32_t* mode, bool* gluedLinks) {
    *gluedLinks = false;
    if (parse_attribute_column(perms, type)) {
        *mode = -1;
        return true;
    }
    if (perms.size() < 10) return false;
    *type = type_of_letter(perms[0]);
    *mode = parse_permissions(perms.substr(1, 9));
    if (*type < 0 || *mode < 0) return false;
    std::string_view rest = perms.substr(10);
    if (!rest.empty() && in_set(rest[0], "+@.")) rest.remove_prefix(1);
    *gluedLinks = !rest.empty();
    return rest.empty() || all_digits(rest);
}

// A day of the month: "2", "02", "2日", "2일", "2.".
bool parse_day(std::string_view s, int* day) {
    if (s.size() > 2 && static_cast<unsigned char>(s.back()) >= 0x80) {
        std::string_view suffix = s.substr(s.size() >= 3 ? s.size() - 3 : 0);
        if (suffix == "\xE6\x97\xA5" || suffix == "\xEC\x9D\xBC") s.remove_suffix(3);  // 日, 일
    } else if (s.size() > 1 && (s.back() == '.' || s.back() == ',')) {
        s.remove_suffix(1);
    }
    return parse_small(s, 1, 2, 1, 31, day);
}

// A year: "2009", "2003年", "2003년".
bool parse_year(std::string_view s, int* year) {
    if (s.size() == 7 && (s.substr(4) == "\xE5\xB9\xB4" || s.substr(4) == "\xEB\x85\x84")) s = s.substr(0, 4);
    return parse_small(s, 4, 4, 1900, 9999, year);
}

// An East Asian date that starts with the year, a unit character after each
// number: "2009年1月15日" in one column, or "2009年 1月 15日" (Korean 년 월 일)
// in three. Sets the date's month, day and year and its last token.
bool parse_year_first(const Tokens& t, size_t i, WallTime* w, size_t* last) {
    std::string_view a = t.text(i);
    if (a.size() < 7 || !is_digit(a[0]) || static_cast<unsigned char>(a[4]) < 0x80) return false;
    std::string_view year = a.substr(0, 7), rest = a.substr(7);
    if (!parse_year(year, &w->year)) return false;
    size_t used = i;
    if (rest.empty()) {
        if (i + 2 >= t.size()) return false;
        std::string_view m = t.text(i + 1), d = t.text(i + 2);
        if ((w->month = month_index(m)) < 0 || !parse_day(d, &w->day) || static_cast<unsigned char>(d.back()) < 0x80)
            return false;
        used = i + 2;
    } else {
        // "1月15日": the month ends with its unit, three bytes in UTF-8.
        size_t unit = 0;
        while (unit < rest.size() && is_digit(rest[unit])) ++unit;
        if (unit == 0 || unit + 3 >= rest.size()) return false;
        if ((w->month = month_index(rest.substr(0, unit + 3))) < 0 || !parse_day(rest.substr(unit + 3), &w->day) ||
            static_cast<unsigned char>(rest.back()) < 0x80)
            return false;
    }
    *last = used;
    return true;
}

// A size column: digits, digits with a unit ("9.0M", "12K"), or digits in
// groups of three. Devices are told apart by the caller.
bool parse_size(std::string_view s, int64_t* out) {
    if (parse_int64(s, out)) return true;
    if (s.size() >= 2 && in_set(s.back(), "KMGTkmgt")) {
        static const char units[] = "kmgt";
        int power = static_cast<int>(strchr(units, s.back() | 0x20) - units) + 1;
        std::string_view number = s.substr(0, s.size() - 1);
        size_t dot = number.find('.');
        std::string_view whole = number.substr(0, dot);
        std::string_view fraction = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
        int64_t w = 0, f = 0;
        if (!parse_int64(whole, &w) || w > (1LL << 20) || fraction.size() > 3) return false;
        if (dot != std::string_view::npos && !parse_int64(fraction, &f)) return false;
        int64_t scale = 1LL << (10 * power);
        int64_t divisor = 1;
        for (size_t i = 0; i < fraction.size(); ++i) divisor *= 10;
        *out = w * scale + f * scale / divisor;
        return true;
    }
    return parse_grouped(s, ',', out);
}

// A number of up to 20 digits within 64 bits but beyond the signed range
// (18446744073709551615, a server's -1 written unsigned): a size column
// that gives no size, since no file is that large.
bool unsigned_beyond_signed(std::string_view s) {
    int64_t v;
    if (s.size() < 19 || s.size() > 20 || !all_digits(s) || parse_int64(s, &v)) return false;
    return s.size() == 19 || s <= std::string_view("18446744073709551615");
}

// A size column or the minor number of a device; what may stand right
// before a date.
bool size_like(std::string_view s) {
    if (s.empty() || !is_digit(s[0])) return false;
    int64_t v;
    if (parse_size(s, &v) || unsigned_beyond_signed(s)) return true;
    size_t comma = s.find(',');  // "109,767": major and minor
    return comma != std::string_view::npos && all_digits(s.substr(0, comma)) && all_digits(s.substr(comma + 1));
}

// The date columns from token i on; *last is the date's last token.
struct DateFound {
    WallTime when;
    bool hasYear = false;
    bool clock = false;           // a time of day is given
    bool yearAfterClock = false;  // "02:27 2014"
    bool yearLast = false;        // the date ends in four plain digits
    size_t last = 0;
};

// The time-or-year column(s) ending a date at token i.
bool parse_date_end(ListingState* state, const Tokens& t, size_t i, DateFound* d) {
    std::string_view s = t.text(i);
    if (parse_year(s, &d->when.year)) {
        d->hasYear = true;
        d->yearLast = s.size() == 4;
        d->last = i;
        return true;
    }
    if (!parse_clock(s, &d->when)) return false;
    d->clock = true;
    d->last = i;
    // "02:27 2014": a year after the time, unless this listing has shown
    // times without one (then a year-like column begins the name).
    if (state->timeThenYear >= 0 && i + 2 < t.size() && parse_year(t.text(i + 1), &d->when.year)) {
        d->hasYear = true;
        d->yearAfterClock = true;
        d->yearLast = t.text(i + 1).size() == 4;
        d->last = i + 1;
    }
    return true;
}

// A date starting at token i: month day, day month, numeric month day
// (each then a time or a year), an ISO date, each maybe after a weekday.
bool parse_date_at(ListingState* state, const Tokens& t, size_t i, DateFound* d) {
    if (i + 1 < t.size() && is_weekday(t.text(i))) ++i;
    if (i + 1 >= t.size()) return false;
    std::string_view a = t.text(i), b = t.text(i + 1);
    if (parse_year_first(t, i, &d->when, &d->last)) {
        d->hasYear = true;
        if (d->last + 1 < t.size() && parse_clock(t.text(d->last + 1), &d->when)) {
            d->clock = true;
            ++d->last;
        }
        return true;
    }
    // 2005-04-08 [11:22[:33[.123]] [+0200]], also with dots or slashes
    if (a.size() == 10 && in_set(a[4], "-./") && a[7] == a[4]) {
        if (!parse_small(a.substr(0, 4), 4, 4, 1900, 9999, &d->when.year) ||
            !parse_small(a.substr(5, 2), 2, 2, 1, 12, &d->when.month) ||
            !parse_small(a.substr(8, 2), 2, 2, 1, 31, &d->when.day))
            return false;
        d->when.month -= 1;
        d->hasYear = true;
        d->last = i;
        if (parse_clock(b, &d->when)) {
            d->clock = true;
            d->last = i + 1;
            std::string_view zone = i + 2 < t.size() ? t.text(i + 2) : std::string_view();
            if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone.substr(1))) d->last = i + 2;
        }
        return true;
    }
    if (i + 2 >= t.size()) return false;
    int month = month_index(a);
    if (month >= 0 && parse_day(b, &d->when.day)) {
        d->when.month = month;
        return parse_date_end(state, t, i + 2, d);
    }
    month = month_index(b);
    if (month >= 0 && parse_day(a, &d->when.day)) {
        d->when.month = month;
        return parse_date_end(state, t, i + 2, d);
    }
    // "3 29 03:26": month and day in numbers, then a time.
    if (parse_small(a, 1, 2, 1, 12, &month) && parse_small(b, 1, 2, 1, 31, &d->when.day) &&
        parse_clock(t.text(i + 2), &d->when)) {
        d->when.month = month - 1;
        d->clock = true;
        d->last = i + 2;
        return true;
    }
    return false;
}

// Where the name begins after the date: one blank ends the date, and a
// year written left-aligned in its five columns ("18 2005  name") takes one
// more.
size_t name_start(const Tokens& t, const DateFound& d) {
    std::string_view line = t.line;
    size_t yearStart = t.t[d.last].start, end = t.t[d.last].end;
    if (end + 1 >= line.size()) return line.size();
    size_t start = end + 1;
    if (d.yearLast && line[start] == ' ' && start + 1 < line.size() && yearStart >= 2 && line[yearStart - 2] != ' ')
        ++start;
    return start;
}

bool resolve_date(ListingState* state, const DateFound& d, Entry* e) {
    bool ok = d.hasYear ? wall_time(state, d.when, &e->date) : yearless_time(state, d.when, &e->date);
    e->hasDate = ok;
    return ok;
}

// Splits a link's name from its target. A link's target has the length its
// size gives, which finds the arrow that ends a name holding " -> " itself;
// else the last arrow splits. A folder with one arrow is split too; one
// with several cannot be told apart and is no entry.
bool split_link(int type, Entry* e) {
    std::string_view name = e->name;
    if (type == kTypeDirectory) {
        size_t arrow = name.find(" -> ");
        if (arrow == std::string_view::npos) return true;
        if (name.find(" -> ", arrow + 1) != std::string_view::npos) return false;
        e->link = name.substr(arrow + 4);
        e->name = name.substr(0, arrow);
        return true;
    }
    if (type != kTypeLink) return true;
    size_t chosen = std::string_view::npos;
    for (size_t arrow = name.find(" -> "); arrow != std::string_view::npos; arrow = name.find(" -> ", arrow + 1)) {
        chosen = arrow;
        if (e->hasSize && static_cast<int64_t>(name.size() - arrow - 4) == e->size) break;
    }
    if (chosen != std::string_view::npos) {
        e->link = name.substr(chosen + 4);
        e->name = name.substr(0, chosen);
    }
    return true;
}

// The owner and group columns between first and last (token indices, both
// included): columns are told apart by a run of blanks, words within a
// column by one. One column of several words is an owner and a group; a
// lone name is the owner, a lone number the group ("ls -g"), "folder" (a
// Mac server's folder mark) neither.
void owner_and_group(const Tokens& t, size_t first, size_t last, Entry* e) {
    if (first > last) return;
    std::string_view line = t.line;
    size_t from = t.t[first].start, to = t.t[last].end;
    size_t split = std::string_view::npos;  // start of the second column
    for (size_t i = first; i < last; ++i) {
        if (t.t[i + 1].start - t.t[i].end >= 2 || line[t.t[i].end] == '\t') {
            split = i + 1;
            break;
        }
    }
    if (split == std::string_view::npos) {
        if (first == last) {
            std::string_view word = t.text(first);
            if (word == "folder") return;
            if (all_digits(word)) {
                e->group = word;
                e->hasGroup = true;
                return;
            }
        } else {
            split = first + 1;
        }
    }
    size_t ownerEnd = split == std::string_view::npos ? to : t.t[split - 1].end;
    e->owner = line.substr(from, ownerEnd - from);
    e->hasOwner = true;
    if (split != std::string_view::npos) {
        e->group = line.substr(t.t[split].start, to - t.t[split].start);
        e->hasGroup = true;
    }
}

// The first date that follows a size column (or the minor number of a
// device) and precedes a name: its first token, or 0.
size_t find_date(ListingState* state, const Tokens& t, DateFound* d) {
    for (size_t i = 2; i + 1 < t.size(); ++i) {
        if (!size_like(t.text(i - 1))) continue;
        DateFound found;
        if (!parse_date_at(state, t, i, &found)) continue;
        if (name_start(t, found) >= t.line.size()) continue;
        *d = found;
        return i;
    }
    return 0;
}

// The end of a Unix line: the name (and a link's target) from where it
// starts, and the entry's type and mode.
bool name_and_type(std::string_view name, int type, int32_t mode, Entry* e) {
    e->name = name;
    if (!split_link(type, e)) return false;
    if (is_dot_entry(e->name)) return no_entry(e);
    if (e->name.empty()) return false;
    e->type = type;
    e->mode = mode;
    return true;
}

// A line without a date: [links] owner [group] size name. The size is the
// third column after the links when it is a number, else the second; a
// broken date after it ("80284 Aug 22  name") makes it no entry.
bool parse_undated(ListingState* state, const Tokens& t, bool gluedLinks, size_t* sizeAt, Entry* e) {
    size_t first = !gluedLinks && all_digits(t.text(1)) ? 2 : 1;
    size_t at;
    if (first + 3 < t.size() && all_digits(t.text(first + 2))) at = first + 2;
    else if (first + 2 < t.size() && all_digits(t.text(first + 1))) at = first + 1;
    else return false;
    if (!parse_int64(t.text(at), &e->size)) return false;
    std::string_view next = t.text(at + 1);
    DateFound broken;
    if (month_index(next) >= 0 || is_weekday(next) || parse_date_at(state, t, at + 1, &broken)) return false;
    e->hasSize = true;
    owner_and_group(t, first, at - 1, e);
    *sizeAt = at;
    return true;
}

}  // namespace

// Blanks before the mode, and the block count of "ls -s" before it; false
// when what stands before the mode is not one.
static bool skip_block_count(std::string_view* line) {
    while (!line->empty() && is_blank((*line)[0])) line->remove_prefix(1);
    if (line->empty() || !is_digit((*line)[0])) return true;
    size_t end = 0;
    while (end < line->size() && is_digit((*line)[end])) ++end;
    if (end >= line->size() || !is_blank((*line)[end])) return false;
    while (end < line->size() && is_blank((*line)[end])) ++end;
    if (end >= line->size() || !in_set((*line)[end], "-dlcbpsf")) return false;
    line->remove_prefix(end);
    return true;
}

// The size just before the date, or a device's "major, minor" in one column
// or two; *last: the first column after the owner and group.
static bool size_column(const Tokens& t, size_t size, int type, Entry* e, size_t* last) {
    *last = size;
    std::string_view sizeText = t.text(size);
    bool device = type == kTypeCharDevice || type == kTypeBlockDevice;
    if (device && sizeText.find(',') != std::string_view::npos) {
        // "1,3" in one column
    } else if (device && size >= 2 && t.text(size - 1).back() == ',' && all_digits(sizeText)) {
        *last = size - 1;  // "1," then "3"
    } else if (!unsigned_beyond_signed(sizeText)) {
        if (!parse_size(sizeText, &e->size)) return false;
        e->hasSize = true;
    }
    return true;
}

// Between the mode and column last: [links] [owner] [group].
static bool owner_columns(const Tokens& t, bool gluedLinks, size_t last, Entry* e) {
    size_t first = 1;
    // "owner group 1 1234": a link count after the owner and group, in a
    // line that has none after the mode.
    if (!gluedLinks && !is_digit(t.text(1)[0]) && last == 4 && all_digits(t.text(3)) &&
        t.t[2].start - t.t[1].end == 1 && t.t[3].start - t.t[2].end == 1)
        last = 3;
    if (!gluedLinks && first < last && is_digit(t.text(first)[0])) {
        if (!all_digits(t.text(first))) return false;  // "1ftp": where would the count end?
        // Two numbers that add up to the size are a Mac server's resource
        // and data fork sizes, no link count nor owner.
        int64_t a, b;
        if (last - first == 2 && e->hasSize && parse_int64(t.text(first), &a) && parse_int64(t.text(first + 1), &b) &&
            a <= e->size && b == e->size - a)
            first = last;
        else
            ++first;
    }
    owner_and_group(t, first, last - 1, e);
    return true;
}

bool parse_unix(ListingState* state, std::string_view line, Entry* e) {
    if (!skip_block_count(&line)) return false;
    if (line.size() < 10 || line[1] == ' ') return false;
    Tokens t;
    tokenize(line, &t);
    if (t.size() < 4) return false;
    int type;
    int32_t mode;
    bool gluedLinks;
    if (!parse_mode_column(t.text(0), &type, &mode, &gluedLinks)) return false;

    DateFound d;
    size_t m = find_date(state, t, &d);
    if (m == 0) {
        size_t at;
        if (!parse_undated(state, t, gluedLinks, &at, e)) return false;
        return name_and_type(line.substr(t.t[at + 1].start), type, mode, e);
    }

    size_t last;
    if (!size_column(t, m - 1, type, e, &last) || !owner_columns(t, gluedLinks, last, e)) return false;
    if (!resolve_date(state, d, e)) return false;
    if (state->timeThenYear == 0 && d.clock) state->timeThenYear = d.yearAfterClock ? 1 : -1;
    return name_and_type(line.substr(name_start(t, d)), type, mode, e);
}

bool parse_netware(ListingState* state, std::string_view line, Entry* e) {
    // d [RWCEAFMS] owner size date name; some servers leave out the blank
    // before the rights ("d[RWCEAFMS]").
    if (line.size() < 14 || (line[0] != 'd' && line[0] != '-')) return false;
    size_t open = line[1] == '[' ? 1 : line[1] == ' ' && line[2] == '[' ? 2 : 0;
    if (open == 0) return false;
    size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos || close > 16) return false;
    Tokens t;
    tokenize(line.substr(close + 1), &t, 8);
    if (t.size() < 6 || !parse_int64(t.text(1), &e->size)) return false;
    e->hasSize = true;
    DateFound d;
    if (!parse_date_at(state, t, 2, &d) || !resolve_date(state, d, e)) return false;
    size_t at = t.t[d.last].end;
    while (at < t.line.size() && is_blank(t.line[at])) ++at;  // the name column is padded
    e->name = t.line.substr(at);
    if (is_dot_entry(e->name)) return no_entry(e);
    if (e->name.empty()) return false;
    e->owner = t.text(0);
    e->hasOwner = true;
    e->type = line[0] == 'd' ? kTypeDirectory : kTypeFile;
    return true;
}

}  // namespace listing
}  // namespace cf
