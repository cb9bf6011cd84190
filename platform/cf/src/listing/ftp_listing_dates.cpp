// Inside the FTP listing parser: columns, numbers, month names and the
// wall-clock dates of listing lines, with the zone offsets a transfer has
// learnt kept in its ListingState.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "listing/ftp_listing_parse.h"

namespace cf {
namespace listing {

void tokenize(std::string_view line, Tokens* tokens, size_t max) {
    size_t i = 0;
    tokens->line = line;
    tokens->count = 0;
    if (max > Tokens::kMax) max = Tokens::kMax;
    while (i < line.size() && tokens->count < max) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) break;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        tokens->t[tokens->count++] = {start, i};
    }
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

bool parse_int64(std::string_view s, int64_t* out) {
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

bool parse_small(std::string_view s, size_t minDigits, size_t maxDigits, int lo, int hi, int* out) {
    if (s.size() < minDigits || s.size() > maxDigits || !all_digits(s)) return false;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_grouped(std::string_view s, char sep, int64_t* out) {
    if (s.find(sep) == std::string_view::npos) return parse_int64(s, out);
    std::string digits;
    size_t first = s.find(sep);
    if (first == 0 || first > 3) return false;
    for (size_t i = first; i < s.size(); i += 4)
        if (s[i] != sep || i + 4 > s.size() || !all_digits(s.substr(i + 1, 3))) return false;
    for (char c : s)
        if (c != sep) digits.push_back(c);
    return parse_int64(digits, out);
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Month names and abbreviations beyond the English three letters: English,
// German, French, Spanish, Italian, Portuguese, Dutch and the Scandinavian
// languages; matched case-blind in ASCII (accented letters as written).
struct MonthName {
    std::string_view text;
    int month;
};
const MonthName kMonthNames[] = {
    {"january", 0}, {"february", 1}, {"march", 2}, {"april", 3}, {"june", 5}, {"july", 6},
    {"august", 7}, {"september", 8}, {"sept", 8}, {"october", 9}, {"november", 10}, {"december", 11},
    {"januar", 0}, {"februar", 1}, {"mrz", 2}, {"mai", 4}, {"juni", 5}, {"juli", 6}, {"okt", 9},
    {"oktober", 9}, {"dez", 11}, {"dezember", 11},
    {"m\xC3\xA4r", 2}, {"m\xC3\xA4rz", 2}, {"M\xC3\x84R", 2}, {"M\xC3\x84RZ", 2},
    // French
    {"janv", 0}, {"janvier", 0}, {"f\xC3\xA9vr", 1}, {"fevr", 1}, {"f\xC3\xA9vrier", 1}, {"fevrier", 1},
    {"mars", 2}, {"avr", 3}, {"avril", 3}, {"juin", 5}, {"juil", 6}, {"juillet", 6}, {"ao\xC3\xBBt", 7},
    {"aout", 7}, {"octobre", 9}, {"novembre", 10}, {"d\xC3\xA9""c", 11}, {"d\xC3\xA9""cembre", 11},
    // Spanish
    {"ene", 0}, {"enero", 0}, {"febrero", 1}, {"marzo", 2}, {"abr", 3}, {"abril", 3}, {"mayo", 4},
    {"junio", 5}, {"julio", 6}, {"ago", 7}, {"agosto", 7}, {"septiembre", 8}, {"setiembre", 8},
    {"octubre", 9}, {"noviembre", 10}, {"dic", 11}, {"diciembre", 11},
    // Italian
    {"gen", 0}, {"mag", 4}, {"giu", 5}, {"lug", 6}, {"set", 8}, {"ott", 9},
    // Portuguese, Dutch, Scandinavian
    {"fev", 1}, {"out", 9}, {"mrt", 2}, {"mei", 4}, {"maj", 4},
};

// Three ASCII letters against a lower-case name: OR-ing 0x20 lowers
// letters, and cannot make a letter of a byte that is none.
inline bool three_letters(const char* s, const char* lower) {
    return (s[0] | 0x20) == lower[0] && (s[1] | 0x20) == lower[1] && (s[2] | 0x20) == lower[2];
}

// A number of 1 or 2 digits followed by the given UTF-8 suffix.
int number_before(std::string_view s, std::string_view suffix, int lo, int hi) {
    if (s.size() <= suffix.size() || s.substr(s.size() - suffix.size()) != suffix) return -1;
    int v;
    return parse_small(s.substr(0, s.size() - suffix.size()), 1, 2, lo, hi, &v) ? v : -1;
}

}  // namespace

int month_index(std::string_view s) {
    if (s.size() < 3) return -1;
    if (s.back() == '.' || s.back() == ',') s.remove_suffix(1);
    if (s.size() == 3) {
        static const char names[] = "janfebmaraprmayjunjulaugsepoctnovdec";
        for (int i = 0; i < 12; ++i)
            if (three_letters(s.data(), names + i * 3)) return i;
    }
    if (s.size() >= 3 && s.size() <= 10 && (s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z') {
        for (const MonthName& m : kMonthNames)
            if (m.text.size() == s.size() && (m.text[0] | 0x20) == (s[0] | 0x20) && equal_nocase(s, m.text))
                return m.month;
    }
    if (s.size() >= 4 && static_cast<unsigned char>(s.back()) >= 0x80) {
        int m = number_before(s, "\xE6\x9C\x88", 1, 12);  // 月
        if (m < 0) m = number_before(s, "\xEC\x9B\x94", 1, 12);  // 월
        if (m > 0) return m - 1;
    }
    return -1;
}

bool is_weekday(std::string_view s) {
    static const char days[] = "montuewedthufrisatsun";
    if (s.size() != 3) return false;
    for (int i = 0; i < 7; ++i)
        if (three_letters(s.data(), days + i * 3)) return true;
    return false;
}

bool parse_clock(std::string_view s, WallTime* t) {
    size_t colon = s.find(':');
    WallTime w = *t;  // *t changes only when s is a time
    // 24:00 is the end of the day: hour 24 resolves to the next day's 0:00.
    if (colon == std::string_view::npos || !parse_small(s.substr(0, colon), 1, 2, 0, 24, &w.hour)) return false;
    std::string_view rest = s.substr(colon + 1);
    if (w.hour == 24 && rest != "00" && rest != "00:00") return false;
    w.second = 0;
    if (rest.size() > 2) {
        if (rest[2] != ':' || !parse_small(rest.substr(3, 2), 2, 2, 0, 60, &w.second)) return false;
        std::string_view fraction = rest.substr(5);
        if (!fraction.empty() && (fraction[0] != '.' || !all_digits(fraction.substr(1)))) return false;
    }
    if (!parse_small(rest.substr(0, 2), 2, 2, 0, 59, &w.minute)) return false;
    *t = w;
    return true;
}

static bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap(year) ? 29 : days[month];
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

time_t utc_time(const WallTime& t) {
    return static_cast<time_t>(days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
                               t.second);
}

// The zone's offset from UTC at t, in seconds.
static long zone_offset(time_t t) {
    struct tm tm;
    return localtime_r(&t, &tm) != nullptr ? tm.tm_gmtoff : 0;
}

// localtime_r reads the zone once; tzset again when TZ has changed, as
// mktime would, and forget what was learnt of the zone before. Runs before
// each entry's date is resolved.
static void follow_zone_changes(ListingState* state) {
    const char* tz = getenv("TZ");
    if (state->zoneKnown && state->hadTZ == (tz != nullptr) && (tz == nullptr || state->lastTZ == tz)) return;
    tzset();
    state->zoneKnown = true;
    state->hadTZ = tz != nullptr;
    state->lastTZ = tz != nullptr ? tz : "";
    if (state->days)
        for (DayOffsets::Slot& slot : state->days->slots) slot = DayOffsets::Slot();
    state->yearFrom = 1;
    state->yearTo = 0;
}

// Offsets lie within 15 hours of UTC, so a local time's answer lies within
// this window of the time read as UTC.
static const time_t kZoneWindow = 15 * 3600;

// A local time read as UTC: the time less the zone's offset when the offset
// is the same throughout the window around it. mktime re-reads the zone on
// every call (with TZ unset, a stat of /etc/localtime per listing entry), so
// it only decides near a change of the zone's offset.
static time_t local_time_near_change(const WallTime& w, time_t as_utc) {
    long offset = zone_offset(as_utc);
    if (zone_offset(as_utc - kZoneWindow) == offset && zone_offset(as_utc + kZoneWindow) == offset)
        return as_utc - offset;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = w.year - 1900;
    tm.tm_mon = w.month;
    tm.tm_mday = w.day;
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_sec = w.second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The same for any time of the date; follow_zone_changes has run. A day
// whose window (15 hours either side, sampled every 6 hours, more often
// than offsets change) holds one offset gives every time of it that offset,
// as the check of each time's own window would.
static time_t local_time(ListingState* state, const WallTime& w) {
    int64_t days = days_from_civil(w.year, w.month, w.day);
    time_t midnight = static_cast<time_t>(days * 86400);
    time_t as_utc = midnight + w.hour * 3600 + w.minute * 60 + w.second;
    if (!state->persistent) return local_time_near_change(w, as_utc);
    if (!state->days) state->days.reset(new DayOffsets());
    DayOffsets::Slot& slot = state->days->slots[static_cast<uint64_t>(days) % DayOffsets::kSlots];
    if (slot.day != days) {
        slot.day = days;
        slot.offset = static_cast<int32_t>(zone_offset(midnight - kZoneWindow));
        slot.constant = true;
        // From 15 hours before midnight to 15 hours after the day: 54 hours.
        for (int k = 1; k <= 9 && slot.constant; ++k)
            slot.constant = zone_offset(midnight - kZoneWindow + k * 6 * 3600) == slot.offset;
    }
    if (slot.constant) return as_utc - slot.offset;
    return local_time_near_change(w, as_utc);
}

// The local year of now; follow_zone_changes has run. Away from the turn of
// a year (two days, more than any offset) the year is known without
// localtime_r.
static int current_year(ListingState* state, time_t now) {
    if (now >= state->yearFrom && now <= state->yearTo) return state->year;
    struct tm today;
    localtime_r(&now, &today);
    int year = today.tm_year + 1900;
    time_t from = static_cast<time_t>(days_from_civil(year, 0, 1) * 86400) + 2 * 86400;
    time_t to = static_cast<time_t>(days_from_civil(year + 1, 0, 1) * 86400) - 2 * 86400;
    if (now >= from && now <= to) {
        state->year = year;
        state->yearFrom = from;
        state->yearTo = to;
    }
    return year;
}

bool wall_time(ListingState* state, const WallTime& t, time_t* out) {
    if (t.month < 0 || t.month > 11 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return false;
    follow_zone_changes(state);
    *out = local_time(state, t);
    return true;
}

// A date listed without a year lies in the most recent year in which it
// is not more than a day in the future (servers list recent files so).
bool yearless_time(ListingState* state, const WallTime& t, time_t* out) {
    if (t.month < 0 || t.month > 11 || t.day < 1 || t.day > 31) return false;
    follow_zone_changes(state);
    time_t now = time(nullptr);
    int this_year = current_year(state, now);
    for (int year = this_year; year > this_year - 9; --year) {
        if (t.day > days_in_month(year, t.month)) continue;  // Feb 29 outside a leap year
        WallTime w = t;
        w.year = year;
        time_t when = local_time(state, w);
        if (when <= now + 86400) {
            *out = when;
            return true;
        }
    }
    return false;
}

}  // namespace listing
}  // namespace cf
