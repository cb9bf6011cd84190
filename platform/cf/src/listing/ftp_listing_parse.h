// Inside the FTP listing parser: the entry one line gives, the per-transfer
// state the layouts consult, and the helpers they share (columns, numbers,
// month names, wall-clock dates). Each layout's reader lives in its own
// file (ftp_listing_unix.cpp, ftp_listing_dos.cpp, ftp_listing_facts.cpp,
// ftp_listing_hosts.cpp); ftp_listing.cpp frames the lines and picks them.
#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>

#include "cf.h"
#include "listing/ftp_listing_state.h"

namespace cf {
namespace listing {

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

// The layouts, in the order they are tried while a listing has taught
// nothing yet.
enum Layout {
    kUnix,
    kDos,
    kEplf,
    kMlsd,
    kNetware,
    kVms,
    kOs400,
    kTandem,
    kMvs,
    kLayoutCount,
    kLayoutUnknown = -1,
};

// One entry; the texts are views into the line being parsed.
struct Entry {
    int32_t type = -1;
    int32_t mode = -1;
    bool hasOwner = false, hasGroup = false, hasSize = false, hasDate = false;
    std::string_view owner, group, name, link;
    int64_t size = 0;
    time_t date = 0;  // Unix seconds
    // The line is this layout's, but names no entry ("." and "..", the
    // folder itself): a line read, not one skipped.
    bool noEntry = false;
};

// A wall-clock time as a line writes it; month 0-11.
struct WallTime {
    int year = 0, month = 0, day = 1, hour = 0, minute = 0, second = 0;
};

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
};

// Values cannot be changed, and the entries of a listing share most of
// theirs (owner, group, type, mode, often the date): what the entry before
// made is handed out again, retained, instead of a copy.
struct RecentValues {
    std::string owner, group;
    CFStringRef ownerString = nullptr, groupString = nullptr;
    time_t date = 0;
    CFDateRef dateObject = nullptr;
    enum { kSmallNumbers = 010000 };  // types and permission bits
    std::unique_ptr<CFNumberRef[]> small;

    ~RecentValues();
};

// Date orders of a numeric date without names (OS/400).
enum DateOrder { kOrderUnknown, kOrderYMD, kOrderMDY, kOrderDMY };

}  // namespace listing

struct ListingState {
    // False for the state of a call outside every scope: nothing it would
    // cache outlives the call, so nothing is cached.
    bool persistent = true;

    // The layout of the first entry; tried first for every later line.
    listing::Layout layout = listing::kLayoutUnknown;
    // Whether Unix lines of this listing put a year after the time
    // ("Jul 29 02:27 2014"): 0 not seen yet, 1 they do, -1 they do not.
    int timeThenYear = 0;
    listing::DateOrder numericOrder = listing::kOrderUnknown;

    // How the first line ended: 0 not seen yet, 1 CR LF, 2 LF alone. In a
    // listing of LF line ends a CR before the LF is the name's last byte
    // (as Mac files named "Icon\r" have it).
    int lineEnds = 0;

    // Lines that no layout reads, other than headers, totals and blank
    // lines, and the first of them (at most kSkippedKept bytes).
    enum { kSkippedKept = 256 };
    int64_t skipped = 0;
    std::string firstSkipped;

    // Judging whether the data is a listing at all: the first lines seen.
    int linesJudged = 0;
    int binaryLines = 0;

    // The zone the offsets were learnt in.
    bool zoneKnown = false;
    bool hadTZ = false;
    std::string lastTZ;
    std::unique_ptr<listing::DayOffsets> days;
    // The local year of the present, while now lies in [yearFrom, yearTo].
    int year = 0;
    time_t yearFrom = 1, yearTo = 0;

    listing::RecentValues values;
};

namespace listing {

// Columns of a line, split at blanks and tabs.
struct Token {
    size_t start, end;
};
struct Tokens {
    enum { kMax = 48 };
    std::string_view line;
    Token t[kMax];
    size_t count = 0;
    size_t size() const { return count; }
    std::string_view text(size_t i) const { return line.substr(t[i].start, t[i].end - t[i].start); }
};
void tokenize(std::string_view line, Tokens* tokens, size_t max = Tokens::kMax);
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool in_set(char c, const char* set) { return c != 0 && strchr(set, c) != nullptr; }
bool all_digits(std::string_view s);
// A decimal number that fits in a signed 64-bit integer.
bool parse_int64(std::string_view s, int64_t* out);
// A number of minDigits to maxDigits digits within [lo, hi].
bool parse_small(std::string_view s, size_t minDigits, size_t maxDigits, int lo, int hi, int* out);
// Digits in groups of three split by sep ("34,359,738,368"), or plain digits.
bool parse_grouped(std::string_view s, char sep, int64_t* out);
bool equal_nocase(std::string_view a, std::string_view b);

// A month name or abbreviation as 0-11 (English and German in any case,
// with or without a final dot; "3月", "3월"); -1 for anything else.
int month_index(std::string_view s);
// "Mon" to "Sun" in any case.
bool is_weekday(std::string_view s);
// "H:MM" or "HH:MM:SS" with an optional fraction of a second.
bool parse_clock(std::string_view s, WallTime* t);

int days_in_month(int year, int month);
// A wall-clock time of the process's time zone (as the server listed it) as
// Unix seconds; false when the day does not exist.
bool wall_time(ListingState* state, const WallTime& t, time_t* out);
// A date listed without a year: the current year, or the year before when
// the date would lie more than a day ahead (further back for a Feb 29).
bool yearless_time(ListingState* state, const WallTime& t, time_t* out);
// Two-digit years: 70-99 are 19xx, the rest 20xx.
inline int full_year(int year) { return year >= 100 ? year : year + (year >= 70 ? 1900 : 2000); }
// The Unix seconds of a UTC time (EPLF and MLSD give those).
time_t utc_time(const WallTime& t);

// The layouts. Each reads one line into e, or returns false and leaves the
// line to the next layout.
bool parse_unix(ListingState* state, std::string_view line, Entry* e);
bool parse_netware(ListingState* state, std::string_view line, Entry* e);
bool parse_dos(ListingState* state, std::string_view line, Entry* e);
bool parse_eplf(ListingState* state, std::string_view line, Entry* e);
bool parse_mlsd(ListingState* state, std::string_view line, Entry* e);
bool parse_os400(ListingState* state, std::string_view line, Entry* e);
bool parse_tandem(ListingState* state, std::string_view line, Entry* e);
bool parse_mvs(ListingState* state, std::string_view line, Entry* e);
// VMS entries may take two lines: a long name alone, the rest on the next.
// next is the following line when it is complete, null when it has not
// arrived. Returns the lines read (1 or 2), 0 when this is no VMS entry,
// or -1 when the entry needs the next line, which has not arrived.
int parse_vms(ListingState* state, std::string_view line, const std::string_view* next, Entry* e);

// "." and "..", which every layout leaves out.
inline bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }
// A layout's answer for a line of its own that names no entry.
inline bool no_entry(Entry* e) {
    e->noEntry = true;
    return false;
}

}  // namespace listing
}  // namespace cf
