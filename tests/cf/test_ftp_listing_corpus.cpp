// The FTP listing parser against every line of data/list-lines.tsv: real
// listing lines from the test suites of public FTP clients, with what those
// suites assert (see data/README.md). Each line is its own transfer.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cf.h"
#include "listing/ftp_listing_state.h"
#include "listing_zone.h"

namespace {

struct Row {
    int number;
    std::string source, format, raw, name, type, link, size, mode, date, owner, group;
};

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    }
    return out;
}

std::vector<Row> read_corpus(const std::string& file = "list-lines.tsv") {
    std::string path = XFER_TEST_DATA_DIR "/" + file;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // the header
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) f.push_back(field);
        while (f.size() < 11) f.push_back("-");
        Row r{number, f[0], f[1], unescape(f[2]), unescape(f[3]), f[4], unescape(f[5]), f[6], f[7], f[8],
              unescape(f[9]), unescape(f[10])};
        rows.push_back(r);
    }
    return rows;
}

// Where the sources disagree, what a person reading the folder would
// expect is chosen:
// - "." and "..": no source makes entries of them, and none are made.
// - The size of a DOS "<DIR>": no source asserts one, and a folder is
//   given none (the line shows no number).
// - A date without a year: this year, or the year before when the date
//   would lie more than a day ahead (the rows' "*" dates).
// - A DOS time without AM/PM: see the row below, the one expectation the
//   test replaces.
struct Override {
    const char* raw;
    const char* type;
    const char* name;
    const char* date;
    const char* why;
};
const Override kOverrides[] = {
    // One source rejects a DOS line whose time has no AM/PM; another reads
    // "05-22-97  12:08" as a 24-hour time. IIS set to a 24-hour clock lists
    // times so, and a person expects to see the file: read as 24-hour.
    {"07-17-00  02:08             12266720 test.exe", "f", "test.exe", "2000-07-17 02:08",
     "a DOS time without AM/PM is a 24-hour time, as another source reads it"},
};

// The letters strmode gives for the type and the permission bits.
std::string mode_letters(int64_t type, int64_t mode) {
    static const std::map<int64_t, char> letters = {{1, 'p'}, {2, 'c'}, {4, 'd'}, {6, 'b'},
                                                     {8, '-'}, {10, 'l'}, {12, 's'}};
    std::string s(1, letters.count(type) ? letters.at(type) : '?');
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
    if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) s[6] = (mode & 010) ? 's' : 'S';
    if (mode & 01000) s[9] = (mode & 01) ? 't' : 'T';
    return s;
}

bool has(CFDictionaryRef d, CFStringRef key) { return CFDictionaryGetValue(d, key) != nullptr; }

std::string text(CFDictionaryRef d, CFStringRef key) {
    auto v = static_cast<CFStringRef>(CFDictionaryGetValue(d, key));
    return v ? CFStringGetCStringPtr(v, kCFStringEncodingUTF8) : "(absent)";
}

int64_t number(CFDictionaryRef d, CFStringRef key) {
    auto v = static_cast<CFNumberRef>(CFDictionaryGetValue(d, key));
    int64_t n = -1;
    if (v) CFNumberGetValue(v, kCFNumberSInt64Type, &n);
    return n;
}

// The year a date without one is given: this year, or the one before when
// the date would lie more than a day ahead.
int inferred_year(int month, int day, int hour, int minute) {
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    struct tm tm = {};
    tm.tm_year = today.tm_year;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return mktime(&tm) <= now + 86400 ? today.tm_year + 1900 : today.tm_year + 1899;
}

// Compares the entry's date with the wall-clock text of a row. EPLF gives
// UTC seconds, so its wall clock is UTC; every other layout writes the
// server's wall clock, which the parser reads in the process's zone.
void check_date(CFDictionaryRef entry, const std::string& want, bool utc) {
    auto d = static_cast<CFDateRef>(CFDictionaryGetValue(entry, kCFFTPResourceModDate));
    if (want == "none") {
        EXPECT_EQ(d, nullptr);
        return;
    }
    ASSERT_NE(d, nullptr);
    time_t t = static_cast<time_t>(CFDateGetAbsoluteTime(d) + static_cast<double>(kCFAbsoluteTimeIntervalSince1970));
    struct tm tm;
    if (utc) gmtime_r(&t, &tm);
    else localtime_r(&t, &tm);
    char got[32];
    strftime(got, sizeof got, "%Y-%m-%d %H:%M:%S", &tm);
    if (want.rfind("partial:year=", 0) == 0) {
        EXPECT_EQ(std::string(got, 4), want.substr(13));
        return;
    }
    std::string wanted = want;
    if (wanted[0] == '*') {
        int month = std::stoi(wanted.substr(2, 2)), day = std::stoi(wanted.substr(5, 2));
        int hour = wanted.size() > 8 ? std::stoi(wanted.substr(8, 2)) : 0;
        int minute = wanted.size() > 8 ? std::stoi(wanted.substr(11, 2)) : 0;
        wanted = std::to_string(inferred_year(month, day, hour, minute)) + wanted.substr(1);
    }
    EXPECT_EQ(std::string(got, wanted.size()), wanted);
}

// Feeds one row's line as a transfer of its own and checks each field the
// row asserts.
void check_row(const Row& r) {
    cf::ListingScope transfer;
    std::string bytes = r.raw + "\r\n";
    CFDictionaryRef entry = nullptr;
    CFIndex consumed = CFFTPCreateParsedResourceListing(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                                        static_cast<CFIndex>(bytes.size()), &entry);
    EXPECT_EQ(consumed, static_cast<CFIndex>(bytes.size()));
    if (r.type == "x") {
        EXPECT_EQ(entry, nullptr) << "name " << (entry ? text(entry, kCFFTPResourceName) : "");
        if (entry) CFRelease(entry);
        return;
    }
    ASSERT_NE(entry, nullptr);
    int64_t type = number(entry, kCFFTPResourceType);
    if (r.name != "-") {
        EXPECT_EQ(text(entry, kCFFTPResourceName), r.name);
    }
    if (r.type == "d") {
        EXPECT_EQ(type, 4);
    }
    if (r.type == "l") {
        EXPECT_EQ(type, 10);
    }
    if (r.type == "f") {
        EXPECT_GE(type, 0);
        EXPECT_NE(type, 4);
        EXPECT_NE(type, 10);
    }
    if (r.link != "-") {
        EXPECT_EQ(text(entry, kCFFTPResourceLink), r.link);
    }
    if (r.size != "-") {
        EXPECT_EQ(number(entry, kCFFTPResourceSize), std::stoll(r.size));
    }
    if (r.mode != "-") {
        ASSERT_TRUE(has(entry, kCFFTPResourceMode));
        EXPECT_EQ(mode_letters(type, number(entry, kCFFTPResourceMode)), r.mode);
    }
    if (r.date != "-") {
        check_date(entry, r.date, r.format == "eplf");
    }
    if (r.owner == "none") {
        EXPECT_FALSE(has(entry, kCFFTPResourceOwner));
    } else if (r.owner != "-") {
        EXPECT_EQ(text(entry, kCFFTPResourceOwner), r.owner);
    }
    if (r.group == "none") {
        EXPECT_FALSE(has(entry, kCFFTPResourceGroup));
    } else if (r.group != "-") {
        EXPECT_EQ(text(entry, kCFFTPResourceGroup), r.group);
    }
    CFRelease(entry);
}

class ListingCorpus : public ListingZoneTest {};

}  // namespace

TEST_F(ListingCorpus, EveryLineGivesWhatItsSourceAsserts) {
    std::vector<Row> rows = read_corpus();
    ASSERT_EQ(rows.size(), 99u);
    size_t overridden = 0;
    for (Row r : rows) {
        std::string chosen;
        for (const Override& o : kOverrides) {
            if (r.raw != o.raw) continue;
            chosen = std::string(", expectation chosen: ") + o.why;
            r.type = o.type;
            r.name = o.name;
            r.date = o.date;
            ++overridden;
        }
        SCOPED_TRACE("row " + std::to_string(r.number) + " (" + r.source + "): [" + r.raw + "]" + chosen);
        check_row(r);
    }
    EXPECT_EQ(overridden, sizeof kOverrides / sizeof kOverrides[0]);
}

// Lines of our own, one for each form of line that servers send beyond the
// corpus (data/README.md): each must give what its row says.
TEST_F(ListingCorpus, EveryFormOfOurOwnGivesItsEntry) {
    std::vector<Row> rows = read_corpus("list-lines-forms.tsv");
    ASSERT_FALSE(rows.empty());
    for (const Row& r : rows) {
        SCOPED_TRACE("list-lines-forms.tsv row " + std::to_string(r.number) + " (" + r.source + "): [" + r.raw + "]");
        check_row(r);
    }
}
