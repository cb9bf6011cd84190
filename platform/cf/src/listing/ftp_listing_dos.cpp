// Inside the FTP listing parser: DOS-style lines of IIS and of Windows `dir`.
//
//   01-15-09  10:30AM       <DIR>          name
//   01-15-2009  22:30             1234 name
//   04-08-14  03:09 PM             1,234 name
//    10/3/2018   2:58 PM    34,359,738,368  name
//   15.01.2009  10:30    <DIR>          name          (day first, with dots)
//   2009-01-15  10:30    <JUNCTION>     name [C:\target]
//
// The `dir` header and summary lines (" Volume in drive C ...",
// " Directory of ...", "  6 File(s)  1,234 bytes") have no date and are no
// entries. Blanks before a name are the column's padding and are dropped;
// blanks after it are the name's.
#include "listing/ftp_listing_parse.h"

namespace cf {
namespace listing {

namespace {

// Month first with "-" or "/", day first with ".", or year first (ISO).
bool parse_dos_date(std::string_view s, WallTime* w) {
    char sep = 0;
    size_t a = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        if (!is_digit(s[i])) {
            sep = s[i];
            a = i;
            break;
        }
    }
    if (sep != '-' && sep != '/' && sep != '.') return false;
    size_t b = s.find(sep, a + 1);
    if (b == std::string_view::npos) return false;
    std::string_view p1 = s.substr(0, a), p2 = s.substr(a + 1, b - a - 1), p3 = s.substr(b + 1);
    int day, month, year;
    bool ok;
    if (p1.size() == 4)
        ok = parse_small(p1, 4, 4, 1900, 9999, &year) && parse_small(p2, 1, 2, 1, 12, &month) &&
             parse_small(p3, 1, 2, 1, 31, &day);
    else if (sep == '.')
        ok = parse_small(p1, 1, 2, 1, 31, &day) && parse_small(p2, 1, 2, 1, 12, &month) &&
             (p3.size() == 2 || p3.size() == 4) && parse_small(p3, 2, 4, 0, 9999, &year);
    else
        ok = parse_small(p1, 1, 2, 1, 12, &month) && parse_small(p2, 1, 2, 1, 31, &day) &&
             (p3.size() == 2 || p3.size() == 4) && parse_small(p3, 2, 4, 0, 9999, &year);
    if (!ok) return false;
    if (p3.size() == 2 && p1.size() != 4) year = full_year(year);
    if (year < 1900) return false;
    w->year = year;
    w->month = month - 1;
    w->day = day;
    return true;
}

// "AM" or "PM" in any case: 0 or 12; -1 for anything else.
int meridiem(std::string_view s) {
    if (equal_nocase(s, "AM")) return 0;
    if (equal_nocase(s, "PM")) return 12;
    return -1;
}

}  // namespace

bool parse_dos(ListingState* state, std::string_view line, Entry* e) {
    size_t lead = 0;
    while (lead < line.size() && line[lead] == ' ') ++lead;
    if (lead >= line.size() || !is_digit(line[lead])) return false;
    Tokens t;
    tokenize(line, &t, 5);
    if (t.size() < 4) return false;
    WallTime w;
    if (!parse_dos_date(t.text(0), &w)) return false;

    // The time, with "AM"/"PM" glued to it or in a column of its own.
    std::string_view clock = t.text(1);
    size_t next = 2;
    int half = -1;
    if (clock.size() > 2 && (half = meridiem(clock.substr(clock.size() - 2))) >= 0) {
        clock.remove_suffix(2);
    } else if ((half = meridiem(t.text(2))) >= 0) {
        next = 3;
        if (t.size() < 5) return false;
    }
    if (!parse_clock(clock, &w)) return false;
    if (half >= 0) {
        if (w.hour < 1 || w.hour > 12) return false;
        w.hour = w.hour % 12 + half;
    }

    std::string_view size = t.text(next);
    if (size == "<DIR>") {
        e->type = kTypeDirectory;
    } else if (size == "<JUNCTION>" || size == "<SYMLINK>" || size == "<SYMLINKD>") {
        e->type = kTypeLink;
    } else {
        if (!parse_grouped(size, ',', &e->size) && !parse_grouped(size, '.', &e->size)) return false;
        e->hasSize = true;
        e->type = kTypeFile;
    }
    e->name = line.substr(t.t[next + 1].start);
    if (e->type == kTypeLink && e->name.size() > 2 && e->name.back() == ']') {
        size_t open = e->name.rfind(" [");
        if (open != std::string_view::npos) {
            e->link = e->name.substr(open + 2, e->name.size() - open - 3);
            e->name = e->name.substr(0, open);
        }
    }
    if (is_dot_entry(e->name)) return no_entry(e);
    if (!wall_time(state, w, &e->date)) return false;
    e->hasDate = true;
    return true;
}

}  // namespace listing
}  // namespace cf
