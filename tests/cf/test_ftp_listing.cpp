// The FTP listing parser against real-world raw LIST lines of Unix, DOS/IIS
// and EPLF servers, with the framing of lines across reads.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "cf.h"
#include "listing/ftp_listing_state.h"
#include "listing_zone.h"

namespace {

// Listing dates are local times: parse them in a zone other than UTC.
class FTPListingTest : public ListingZoneTest {};

struct Parsed {
    CFIndex consumed = 0;
    CFDictionaryRef entry = nullptr;
    ~Parsed() {
        if (entry) CFRelease(entry);
    }
};

void parse(const std::string& bytes, Parsed* out) {
    out->consumed = CFFTPCreateParsedResourceListing(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                                     static_cast<CFIndex>(bytes.size()), &out->entry);
}

const char* absent = "(absent)";

std::string string_value(CFDictionaryRef d, CFStringRef key) {
    auto v = static_cast<CFStringRef>(CFDictionaryGetValue(d, key));
    if (!v) return absent;
    EXPECT_EQ(CFGetTypeID(v), CFStringGetTypeID());
    return CFStringGetCStringPtr(v, kCFStringEncodingUTF8);
}

int64_t number_value(CFDictionaryRef d, CFStringRef key) {
    auto v = static_cast<CFNumberRef>(CFDictionaryGetValue(d, key));
    if (!v) return -1;
    EXPECT_EQ(CFGetTypeID(v), CFNumberGetTypeID());
    int64_t n = 0;
    EXPECT_TRUE(CFNumberGetValue(v, kCFNumberSInt64Type, &n));
    return n;
}

// Unix seconds of the entry's date; -1 when absent.
int64_t date_value(CFDictionaryRef d) {
    auto v = static_cast<CFDateRef>(CFDictionaryGetValue(d, kCFFTPResourceModDate));
    if (!v) return -1;
    EXPECT_EQ(CFGetTypeID(v), CFDateGetTypeID());
    return static_cast<int64_t>(CFDateGetAbsoluteTime(v) + static_cast<double>(kCFAbsoluteTimeIntervalSince1970));
}

// Unix seconds of a time in the process's zone, or in UTC.
int64_t calendar(bool inUtc, int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return inUtc ? timegm(&tm) : mktime(&tm);
}
int64_t local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return calendar(false, year, month, day, hour, minute, second);
}
int64_t utc(int year, int month, int day, int hour, int minute, int second) {
    return calendar(true, year, month, day, hour, minute, second);
}

struct Expected {
    const char* line;
    int type;
    int mode;  // -1: absent
    const char* owner;
    const char* group;
    int64_t size;  // -1: absent
    int64_t date;  // Unix seconds
    const char* name;
    const char* link;
};

void check(const Expected& e) {
    SCOPED_TRACE(e.line);
    Parsed p;
    parse(std::string(e.line) + "\r\n", &p);
    EXPECT_EQ(p.consumed, static_cast<CFIndex>(strlen(e.line) + 2));
    ASSERT_NE(p.entry, nullptr);
    EXPECT_EQ(number_value(p.entry, kCFFTPResourceType), e.type);
    EXPECT_EQ(number_value(p.entry, kCFFTPResourceMode), e.mode);
    EXPECT_EQ(string_value(p.entry, kCFFTPResourceOwner), e.owner);
    EXPECT_EQ(string_value(p.entry, kCFFTPResourceGroup), e.group);
    EXPECT_EQ(number_value(p.entry, kCFFTPResourceSize), e.size);
    EXPECT_EQ(date_value(p.entry), e.date);
    EXPECT_EQ(string_value(p.entry, kCFFTPResourceName), e.name);
    EXPECT_EQ(string_value(p.entry, kCFFTPResourceLink), e.link);
}

}  // namespace

TEST_F(FTPListingTest, UnixLines) {
    const int64_t jan15 = local(2009, 1, 15);
    const Expected cases[] = {
        // vsftpd: numeric owner and group.
        {"drwxr-xr-x    2 0        0            4096 Jan 15  2009 pub", 4, 0755, "0", "0", 4096, jan15, "pub", ""},
        // pyftpdlib.
        {"-rw-r--r--   1 ftp      ftp           512 Jan 15  2009 readme.txt", 8, 0644, "ftp", "ftp", 512, jan15,
         "readme.txt", ""},
        {"lrwxrwxrwx   1 root     root            7 Mar  3  2021 lib -> usr/lib", 10, 0777, "root", "root", 7,
         local(2021, 3, 3), "lib", "usr/lib"},
        // Devices give "major, minor" instead of a size.
        {"crw-rw-rw-   1 root     tty        5,   0 Jan 15  2009 tty", 2, 0666, "root", "tty", -1, jan15, "tty", ""},
        {"brw-rw----   1 root     disk     8,0 Jan 15  2009 sda", 6, 0660, "root", "disk", -1, jan15, "sda", ""},
        {"prw-r--r--   1 u g 0 Jan 15 2009 fifo", 1, 0644, "u", "g", 0, jan15, "fifo", ""},
        {"srwxrwxrwx   1 u g 0 Jan 15 2009 socket", 12, 0777, "u", "g", 0, jan15, "socket", ""},
        // No group column.
        {"-rw-r--r--   1 owner        1234 Jan 15  2009 nogroup.txt", 8, 0644, "owner", absent, 1234, jan15,
         "nogroup.txt", ""},
        // A lone number after the link count is the group, as "ls -g" lists
        // it (the owner left out); a lone name is the owner.
        {"-rw-r--r--   1 1000 42 Jan 15 2009 n", 8, 0644, absent, "1000", 42, jan15, "n", ""},
        // No link count column.
        {"-rw-r--r-- ftp ftp 9 Jan 15 2009 nolinks", 8, 0644, "ftp", "ftp", 9, jan15, "nolinks", ""},
        // Names keep their blanks, also leading and trailing ones.
        {"-rw-r--r--   1 u g 10 Jan 15  2009 my file.txt", 8, 0644, "u", "g", 10, jan15, "my file.txt", ""},
        {"-rw-r--r--   1 u g 10 Jan 15  2009  two  blanks ", 8, 0644, "u", "g", 10, jan15, " two  blanks ", ""},
        {"lrwxrwxrwx   1 u g 10 Jan 15  2009 a b -> c d", 10, 0777, "u", "g", 10, jan15, "a b", "c d"},
        // setuid, setgid and sticky, with and without the execute bit.
        {"-rwsr-sr-t   1 u g 1 Jan 15  2009 s", 8, 07755, "u", "g", 1, jan15, "s", ""},
        {"-rwSr-Sr-T   1 u g 1 Jan 15  2009 S", 8, 07644, "u", "g", 1, jan15, "S", ""},
        {"drwxrwxrwt  10 root root 4096 Jan 15  2009 tmp", 4, 01777, "root", "root", 4096, jan15, "tmp", ""},
        // ACL, extended-attribute and security-context markers.
        {"drwxr-xr-x+  3 u g 4096 Jan 15  2009 acl", 4, 0755, "u", "g", 4096, jan15, "acl", ""},
        {"-rw-r--r--@  1 u staff 5 Jan 15  2009 mac", 8, 0644, "u", "staff", 5, jan15, "mac", ""},
        {"-rw-r--r--.  1 u g 5 Jan 15  2009 selinux", 8, 0644, "u", "g", 5, jan15, "selinux", ""},
        // Beyond 4 GiB.
        {"-rw-r--r--   1 u g 5368709120 Jan 15  2009 big.iso", 8, 0644, "u", "g", 5368709120LL, jan15, "big.iso",
         ""},
        // An owner that looks like a month is no date.
        {"-rw-r--r--   1 May g 3 Jun  1  2010 m", 8, 0644, "May", "g", 3, local(2010, 6, 1), "m", ""},
        {"-rw-r--r--   1 u g 3 Feb 29  2008 leap", 8, 0644, "u", "g", 3, local(2008, 2, 29), "leap", ""},
        {"-rw-r--r--   1 u g 3 Jan 15  2009 caf\xC3\xA9.txt", 8, 0644, "u", "g", 3, jan15, "caf\xC3\xA9.txt", ""},
        // A Latin-1 name is taken byte for byte as Latin-1.
        {"-rw-r--r--   1 u g 3 Jan 15  2009 caf\xE9.txt", 8, 0644, "u", "g", 3, jan15, "caf\xC3\xA9.txt", ""},
    };
    for (const Expected& e : cases) check(e);
}

TEST_F(FTPListingTest, UnixDatesWithoutYear) {
    // A day and time without a year is the most recent such time that is not
    // more than a day ahead: this year for the past, last year for later.
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    for (int offsetDays : {-200, -10, 0, 3, 40}) {
        time_t t = now + offsetDays * 86400;
        struct tm tm;
        localtime_r(&t, &tm);
        if (tm.tm_mon == 1 && tm.tm_mday == 29) continue;  // not in every year
        char line[128];
        snprintf(line, sizeof line, "-rw-r--r-- 1 u g 1 %s %2d %02d:%02d name", months[tm.tm_mon], tm.tm_mday,
                 tm.tm_hour, tm.tm_min);
        struct tm nowTm;
        localtime_r(&now, &nowTm);
        int year = nowTm.tm_year + 1900;
        int64_t expected = local(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
        if (expected > now + 86400) expected = local(year - 1, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
        SCOPED_TRACE(line);
        Parsed p;
        parse(std::string(line) + "\n", &p);
        ASSERT_NE(p.entry, nullptr);
        EXPECT_EQ(date_value(p.entry), expected);
        if (offsetDays <= 0) {
            EXPECT_LE(date_value(p.entry), now);
        } else if (offsetDays >= 3) {
            EXPECT_LT(date_value(p.entry), now);
        }
    }
}

TEST_F(FTPListingTest, DosAndEplfLines) {
    const Expected cases[] = {
        {"01-15-09  10:30AM       <DIR>          Program Files", 4, -1, absent, absent, -1, local(2009, 1, 15, 10, 30),
         "Program Files", ""},
        {"01-15-09  10:30PM             1234 file.txt", 8, -1, absent, absent, 1234, local(2009, 1, 15, 22, 30),
         "file.txt", ""},
        {"12-31-99  12:00AM                5 old.txt", 8, -1, absent, absent, 5, local(1999, 12, 31, 0, 0), "old.txt",
         ""},
        {"01-01-70  12:15PM                5 seventy", 8, -1, absent, absent, 5, local(1970, 1, 1, 12, 15), "seventy",
         ""},
        {"02-29-2008  23:59       5368709120 big", 8, -1, absent, absent, 5368709120LL, local(2008, 2, 29, 23, 59),
         "big", ""},
        {"+i8388621.48594,m825718503,r,s280,\tdjb.html", 8, -1, absent, absent, 280, 825718503, "djb.html", ""},
        {"+i8388621.29609,m824255902,/,\t2005", 4, -1, absent, absent, -1, 824255902, "2005", ""},
        {"+m824255902,r,s0,up644,\tmode known", 8, 0644, absent, absent, 0, 824255902, "mode known", ""},
    };
    for (const Expected& e : cases) check(e);
}

TEST_F(FTPListingTest, UnixLinesOfOtherLocalesAndTools) {
    const Expected cases[] = {
        // Korean and German month texts, a German day with its dot.
        {"-rw-r--r-- 1 user group 1234  3\xEC\x9B\x94  2  2003 \xED\x8C\x8C\xEC\x9D\xBC.txt", 8, 0644, "user", "group", 1234,
         local(2003, 3, 2), "\xED\x8C\x8C\xEC\x9D\xBC.txt", ""},
        {"-rw-r--r-- 1 user group 1234 3\xEC\x9B\x94 2\xEC\x9D\xBC 2003\xEB\x85\x84 k", 8, 0644, "user", "group", 1234,
         local(2003, 3, 2), "k", ""},
        {"-rw-r--r-- 1 user group 1234 M\xC3\xA4r  2  2003 datei", 8, 0644, "user", "group", 1234, local(2003, 3, 2),
         "datei", ""},
        {"drwxr-xr-x 2 user group 4096 2. Okt 2009 ordner", 4, 0755, "user", "group", 4096, local(2009, 10, 2), "ordner",
         ""},
        // Day first with both a time and a year.
        {"-rw-r--r-- 1 user group 1234 29 Jul 02:27 2014 file", 8, 0644, "user", "group", 1234,
         local(2014, 7, 29, 2, 27), "file", ""},
        // ls --full-time and --time-style=full-iso: the zone is the
        // server's; the wall clock is what the line shows.
        {"-rw-r--r-- 1 user group 1234 Tue Jun  4 12:00:09 2002 file", 8, 0644, "user", "group", 1234,
         local(2002, 6, 4, 12, 0, 9), "file", ""},
        {"-rw-r--r-- 1 user group 1234 2005-04-08 11:22:33.000000000 +0200 iso file", 8, 0644, "user", "group", 1234,
         local(2005, 4, 8, 11, 22, 33), "iso file", ""},
        // Sizes with a unit are binary multiples.
        {"-rw-r--r-- 1 u g 12K Jan 15 2009 k", 8, 0644, "u", "g", 12288, local(2009, 1, 15), "k", ""},
        {"-rw-r--r-- 1 u g 1.5G Jan 15 2009 g", 8, 0644, "u", "g", 1610612736LL, local(2009, 1, 15), "g", ""},
        // NetWare pads its name column.
        {"d [R----F--] supervisor            512       Jan 16  2009    login", 4, -1, "supervisor", absent, 512,
         local(2009, 1, 16), "login", ""},
    };
    for (const Expected& e : cases) check(e);
}

TEST_F(FTPListingTest, WindowsAndFactLines) {
    const Expected cases[] = {
        // Windows dir: the month first with slashes, day first with dots,
        // or the year first; AM/PM after a blank; sizes grouped.
        {" 10/3/2018   2:58 PM    34,359,738,368  win10.img", 8, -1, absent, absent, 34359738368LL,
         local(2018, 10, 3, 14, 58), "win10.img", ""},
        {"04-08-14  03:09 PM             1,234 readme.txt", 8, -1, absent, absent, 1234, local(2014, 4, 8, 15, 9),
         "readme.txt", ""},
        {"15.01.2009  10:30    <DIR>          Programme", 4, -1, absent, absent, -1, local(2009, 1, 15, 10, 30),
         "Programme", ""},
        {"15.01.2009  10:30    34.359.738.368 big.img", 8, -1, absent, absent, 34359738368LL,
         local(2009, 1, 15, 10, 30), "big.img", ""},
        {"2009-01-15  10:30    <JUNCTION>     Documents and Settings [C:\\Users]", 10, -1, absent, absent, -1,
         local(2009, 1, 15, 10, 30), "Documents and Settings", "C:\\Users"},
        // MLSD facts give UTC.
        {"type=file;size=11;modify=20181025120459; file one", 8, -1, absent, absent, 11, utc(2018, 10, 25, 12, 4, 59),
         "file one", ""},
        {"type=dir;modify=20090115103000;UNIX.mode=0755;UNIX.owner=ftp;UNIX.group=staff; pub", 4, 0755, "ftp", "staff",
         -1, utc(2009, 1, 15, 10, 30, 0), "pub", ""},
        {"type=OS.unix=slink:/usr/lib;size=7;modify=20090115103000; lib", 10, -1, absent, absent, 7,
         utc(2009, 1, 15, 10, 30, 0), "lib", "/usr/lib"},
        {"Type=file;Size=5;Modify=20090115103000.123;unix.uid=1000;unix.gid=100; name; with=semicolon", 8, -1, "1000",
         "100", 5, utc(2009, 1, 15, 10, 30, 0), "name; with=semicolon", ""},
    };
    for (const Expected& e : cases) check(e);
}

TEST_F(FTPListingTest, HostLines) {
    const Expected cases[] = {
        // VMS: blocks of 512 bytes, the version dropped, (S,O,G,W) rights as
        // the owner's, group's and world's bits.
        {"FOO.TXT;3   12   15-JAN-2009 10:30:15.50", 8, -1, absent, absent, 12 * 512, local(2009, 1, 15, 10, 30, 15),
         "FOO.TXT", ""},
        {"DATA.DIR;1  1/9  2-JUN-1998 07:32:04  [SYSTEM]  (RWED,RWED,RE,)", 4, 0750, "SYSTEM", absent, 512,
         local(1998, 6, 2, 7, 32, 4), "DATA.DIR", ""},
        // OS/400: a trailing slash or a folder kind; members without size.
        {"QSYS           77824 02/23/00 15:09:55 *DIR       QDLS/", 4, -1, "QSYS", absent, 77824,
         local(2000, 2, 23, 15, 9, 55), "QDLS", ""},
        {"QSYS            8192 02/23/00 15:09:55 *STMF      read me.txt", 8, -1, "QSYS", absent, 8192,
         local(2000, 2, 23, 15, 9, 55), "read me.txt", ""},
        {"QPGMR                                   *MEM       QGPL/QCLSRC.FILE/UPDATE.MBR", 8, -1, "QPGMR", absent, -1,
         -1, "QGPL/QCLSRC.FILE/UPDATE.MBR", ""},
        // Tandem: the owner is "group,user".
        {"ALTERNAT        101            4512 29-Apr-03 10:31:38 100,255 \"nnnn\"", 8, -1, "255", "100", 4512,
         local(2003, 4, 29, 10, 31, 38), "ALTERNAT", ""},
        // MVS: data sets (a partitioned one is a folder) and members.
        {"WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PS  'JOHN.DATA'", 8, -1, absent, absent, -1,
         local(2003, 5, 21), "JOHN.DATA", ""},
        {"WYOSPT 3390   2003/05/21  5   30  FB      80 27920  PO  SOURCE.LIB", 4, -1, absent, absent, -1,
         local(2003, 5, 21), "SOURCE.LIB", ""},
        {"Migrated                                                SOME.DATASET", 8, -1, absent, absent, -1, -1,
         "SOME.DATASET", ""},
        {"MEMBER1   01.03 2002/09/12 2002/09/13 11:22    10    10     0 USER1", 8, -1, "USER1", absent, -1,
         local(2002, 9, 13, 11, 22), "MEMBER1", ""},
    };
    for (const Expected& e : cases) check(e);
}

// The names of the entries of a whole listing read as one transfer.
std::vector<std::string> names_of(const std::string& listing) {
    cf::ListingScope transfer;
    std::vector<std::string> names;
    const UInt8* p = reinterpret_cast<const UInt8*>(listing.data());
    CFIndex left = static_cast<CFIndex>(listing.size());
    while (left > 0) {
        CFDictionaryRef entry = nullptr;
        CFIndex consumed = CFFTPCreateParsedResourceListing(nullptr, p, left, &entry);
        EXPECT_GT(consumed, 0) << std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(left));
        if (consumed <= 0) break;
        if (entry) {
            names.push_back(string_value(entry, kCFFTPResourceName));
            CFRelease(entry);
        }
        p += consumed;
        left -= consumed;
    }
    return names;
}

TEST_F(FTPListingTest, HeadersFootersAndDotEntriesGiveNoEntry) {
    using Names = std::vector<std::string>;
    const std::string vms =
        "\r\n"
        "Directory DISK$USER:[ANONYMOUS]\r\n"
        "\r\n"
        "1-JUN.LIS;1              9/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RW,R)\r\n"
        "A_VERY_LONG_FILE_NAME_THAT_FILLS_THE_COLUMN.TXT;12\r\n"
        "                         9/18          2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RW,R)\r\n"
        "DATA.DIR;1               1/9           2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RWED,RE)\r\n"
        "\r\n"
        "Total of 3 files, 19/36 blocks.\r\n";
    EXPECT_EQ(names_of(vms), (Names{"1-JUN.LIS", "A_VERY_LONG_FILE_NAME_THAT_FILLS_THE_COLUMN.TXT", "DATA.DIR"}));
    const std::string dir =
        " Volume in drive C has no label.\r\n"
        " Volume Serial Number is 1234-ABCD\r\n"
        "\r\n"
        " Directory of C:\\Users\\Public\r\n"
        "\r\n"
        "11/04/2018  09:09 PM    <DIR>          .\r\n"
        "11/04/2018  09:09 PM    <DIR>          ..\r\n"
        "09/09/2018  09:32 AM    <DIR>          Documents\r\n"
        "10/03/2018  02:58 PM    34,359,738,368 win10.img\r\n"
        "               1 File(s) 34,359,738,368 bytes\r\n"
        "               3 Dir(s)  75,978,506,648 bytes free\r\n";
    EXPECT_EQ(names_of(dir), (Names{"Documents", "win10.img"}));
    EXPECT_EQ(names_of("Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname\r\n"
                       "WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PS  'JOHN.DATA'\r\n"),
              (Names{"JOHN.DATA"}));
    EXPECT_EQ(names_of("File         Code             EOF  Last Modification    Owner  RWEP\r\n"
                       "ALTERNAT        101            4512 29-Apr-03 10:31:38 255,255 \"nnnn\"\r\n"),
              (Names{"ALTERNAT"}));
    EXPECT_EQ(names_of("total 3\n"
                       "drwxr-xr-x 2 u g 4096 Jan 15 2009 .\n"
                       "drwxr-xr-x 2 u g 4096 Jan 15 2009 ..\n"
                       "-rw-r--r-- 1 u g 5 Jan 15 2009 ...\n"),
              (Names{"..."}));
}

TEST_F(FTPListingTest, AVmsEntryOnTwoLinesWaitsForItsSecondLine) {
    const std::string first = "A_VERY_LONG_FILE_NAME.TXT;12\r\n";
    const std::string second = "        9/18   2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RW,R)\r\n";
    Parsed waiting, whole;
    parse(first + second.substr(0, 20), &waiting);
    EXPECT_EQ(waiting.consumed, 0);
    EXPECT_EQ(waiting.entry, nullptr);
    parse(first + second, &whole);
    EXPECT_EQ(whole.consumed, static_cast<CFIndex>(first.size() + second.size()));
    ASSERT_NE(whole.entry, nullptr);
    EXPECT_EQ(string_value(whole.entry, kCFFTPResourceName), "A_VERY_LONG_FILE_NAME.TXT");
    EXPECT_EQ(number_value(whole.entry, kCFFTPResourceSize), 9 * 512);
    // A name alone whose next line is no VMS entry is skipped by itself.
    Parsed alone;
    parse(first + "-rw-r--r-- 1 u g 5 Jan 15 2009 f\r\n", &alone);
    EXPECT_EQ(alone.consumed, static_cast<CFIndex>(first.size()));
    EXPECT_EQ(alone.entry, nullptr);
}

// What a transfer learns from its first entries decides lines that read
// two ways, and stays with that transfer.
TEST_F(FTPListingTest, WhatATransferLearnsStaysWithIt) {
    const std::string mdyOnly = "QSYS           77824 02/23/00 15:09:55 *DIR       QDLS/\r\n";
    const std::string ambiguous = "QSYS             100 04/03/05 10:00:00 *STMF      x\r\n";
    const std::string recent = "-rw-r--r-- 1 u g 5 Jan 15 10:30 a\r\n";
    const std::string timeYear = "-rw-r--r-- 1 u g 5 Jan 15 10:30 2014 b\r\n";
    auto date_of = [](const std::string& line) {
        Parsed p;
        parse(line, &p);
        return p.entry ? date_value(p.entry) : -2;
    };
    auto name_of = [](const std::string& line) {
        Parsed p;
        parse(line, &p);
        return p.entry ? string_value(p.entry, kCFFTPResourceName) : "(none)";
    };
    {
        cf::ListingScope transfer;
        date_of(mdyOnly);  // 02/23/00 reads only month first
        EXPECT_EQ(date_of(ambiguous), local(2005, 4, 3, 10, 0, 0));
        {
            // Another transfer meanwhile has learnt nothing: year first.
            cf::ListingScope other;
            EXPECT_EQ(date_of(ambiguous), local(2004, 3, 5, 10, 0, 0));
        }
        EXPECT_EQ(date_of(ambiguous), local(2005, 4, 3, 10, 0, 0));
    }
    {
        // A listing that showed a time without a year: a year-like column
        // after a time begins the name.
        cf::ListingScope transfer;
        name_of(recent);
        EXPECT_EQ(name_of(timeYear), "2014 b");
    }
    {
        cf::ListingScope transfer;
        EXPECT_EQ(name_of(timeYear), "b");
        EXPECT_EQ(date_of(timeYear), local(2014, 1, 15, 10, 30));
    }
    // Outside every transfer each line is read on its own.
    date_of(mdyOnly);
    EXPECT_EQ(date_of(ambiguous), local(2004, 3, 5, 10, 0, 0));
}

TEST_F(FTPListingTest, ACrBeforeTheLineEndIsTheNamesInAListingOfLfLineEnds) {
    auto names = [](const std::string& first, const std::string& second) {
        cf::ListingScope transfer;
        std::vector<std::string> out;
        for (const std::string& line : {first, second}) {
            Parsed p;
            parse(line, &p);
            EXPECT_EQ(p.consumed, static_cast<CFIndex>(line.size()));
            out.push_back(p.entry ? string_value(p.entry, kCFFTPResourceName) : "(none)");
        }
        return out;
    };
    const std::string icon = "-rw-r--r-- 1 u g 0 Jan 15  2009 Icon\r\n";
    EXPECT_EQ(names("-rw-r--r-- 1 u g 5 Jan 15  2009 a\n", icon), (std::vector<std::string>{"a", "Icon\r"}));
    EXPECT_EQ(names("-rw-r--r-- 1 u g 5 Jan 15  2009 a\r\n", icon), (std::vector<std::string>{"a", "Icon"}));
    EXPECT_EQ(names("total 1\n", "-rw-r--r-- 1 u g 0 Jan 15  2009 Icon\r\r\n"),
              (std::vector<std::string>{"(none)", "Icon\r\r"}));
}

TEST_F(FTPListingTest, LinesWithoutAnEntryAreConsumed) {
    const char* lines[] = {
        "total 123",
        "",
        "   ",
        "ls: cannot open directory .: Permission denied",
        "-rw-r--r--   1 u g 5 Feb 30  2009 no-such-day",
        "-rw-r--r--   1 u g 5 Feb 29  2009 not-a-leap-year",
        "-rw-r--r--   1 u g abc Jan 15  2009 size-not-a-number",
        "-rw-r--r--   1 u g 99999999999999999999 Jan 15  2009 size-too-large",
        "-rw-r--r--   1 u g 5 Jan 15  2009",  // no name
        "-rwxrwxrwq   1 u g 5 Jan 15  2009 bad-permission",
        "13-45-09  10:30AM    5 bad-dos-date",
        "+i1,m1,r,no-tab-before-the-name",
    };
    for (const char* line : lines) {
        Parsed p;
        parse(std::string(line) + "\n", &p);
        EXPECT_EQ(p.consumed, static_cast<CFIndex>(strlen(line) + 1)) << line;
        EXPECT_EQ(p.entry, nullptr) << line;
    }
}

TEST_F(FTPListingTest, FramingAcrossReads) {
    const std::string listing =
        "total 8\r\n"
        "-rw-r--r--   1 ftp      ftp           512 Jan 15  2009 a.txt\r\n"
        "drwxr-xr-x   2 ftp      ftp          4096 Jan 15  2009 sub\n";
    // Entries one after the other, each with its own line end.
    Parsed total, first, second;
    parse(listing, &total);
    EXPECT_EQ(total.consumed, 9);
    EXPECT_EQ(total.entry, nullptr);
    std::string rest = listing.substr(9);
    parse(rest, &first);
    ASSERT_NE(first.entry, nullptr);
    EXPECT_EQ(string_value(first.entry, kCFFTPResourceName), "a.txt");
    rest = rest.substr(static_cast<size_t>(first.consumed));
    parse(rest, &second);
    ASSERT_NE(second.entry, nullptr);
    EXPECT_EQ(string_value(second.entry, kCFFTPResourceName), "sub");
    EXPECT_EQ(second.consumed, static_cast<CFIndex>(rest.size()));

    // Every cut of a line before its LF is incomplete, including one between
    // CR and LF.
    std::string line = "-rw-r--r--   1 ftp ftp 512 Jan 15  2009 a.txt\r\n";
    for (size_t cut = 0; cut + 1 < line.size(); ++cut) {
        Parsed p;
        parse(line.substr(0, cut), &p);
        EXPECT_EQ(p.consumed, 0) << cut;
        EXPECT_EQ(p.entry, nullptr);
    }
}

TEST_F(FTPListingTest, UnreadableLinesAreSkipped) {
    // A control byte (but a tab or a CR) makes a line unreadable: it is
    // consumed without an entry, and the listing goes on.
    const std::string lines[] = {
        std::string("-rw-r--r-- 1 u g 5 Jan 15 2009 a\0b\n", 35),
        "\x1b[0m-rw-r--r-- 1 u g 5 Jan 15 2009 coloured\n",
        "-rw-r--r-- 1 u g 5 Jan 15 2009 bell\x07\n",
        "PK\x03\x04 binary\n",
        "x\x7f\n",
    };
    for (const std::string& bytes : lines) {
        Parsed p;
        parse(bytes, &p);
        EXPECT_EQ(p.consumed, static_cast<CFIndex>(bytes.size())) << bytes;
        EXPECT_EQ(p.entry, nullptr) << bytes;
    }
    // A tab is text, and so is a CR inside a line.
    Parsed tab, cr;
    parse("+i1,m1,r,\tname\n", &tab);
    EXPECT_EQ(tab.consumed, 15);
    EXPECT_NE(tab.entry, nullptr);
    parse("-rw-r--r-- 1 u g 5 Jan 15 2009 Icon\r\r\n", &cr);
    ASSERT_NE(cr.entry, nullptr);
    EXPECT_EQ(string_value(cr.entry, kCFFTPResourceName), "Icon\r");
}

// Feeds lines through one transfer's parser state; the results in order.
std::vector<CFIndex> feed_transfer(const std::vector<std::string>& lines) {
    cf::ListingScope transfer;
    std::vector<CFIndex> results;
    for (const std::string& line : lines) {
        Parsed p;
        parse(line, &p);
        results.push_back(p.consumed);
        if (p.consumed < 0) break;
    }
    return results;
}

TEST_F(FTPListingTest, BinaryDataIsNoListing) {
    const std::string nul4("\0\0\0\0", 4), junk("\x01\x02\xff\xfe\n"), good = "-rw-r--r-- 1 u g 5 Jan 15 2009 f\n";
    // Three binary lines among the first four: the third fails the listing.
    EXPECT_EQ(feed_transfer({junk, junk, junk}), (std::vector<CFIndex>{5, 5, -1}));
    EXPECT_EQ(feed_transfer({junk, good, junk, junk}), (std::vector<CFIndex>{5, 33, 5, -1}));
    // Two of them, or binary lines after the first four, are skipped.
    EXPECT_EQ(feed_transfer({junk, good, good, junk, junk, junk}), (std::vector<CFIndex>{5, 33, 33, 5, 5, 5}));
    // Escape sequences are unreadable text, not binary data.
    std::string esc = "\x1b[1mbold\x1b[0m\n";
    EXPECT_EQ(feed_transfer({esc, esc, esc, esc}), (std::vector<CFIndex>{13, 13, 13, 13}));
    // Four NUL bytes in the first line are no listing, even before its end
    // has come; later in a listing they only make their line unreadable.
    EXPECT_EQ(feed_transfer({nul4}), (std::vector<CFIndex>{-1}));
    EXPECT_EQ(feed_transfer({nul4 + "\n"}), (std::vector<CFIndex>{-1}));
    EXPECT_EQ(feed_transfer({good, nul4 + "\n"}), (std::vector<CFIndex>{33, 5}));
    EXPECT_EQ(feed_transfer({std::string("a\0b", 3)}), (std::vector<CFIndex>{0}));  // one NUL: wait for the line
}

// Regression cases from fuzzing.

// An EPLF "up" fact too long for a mode is ignored without reading its
// digits as a number (they overflowed an int, which stops the sanitizer
// build).
TEST_F(FTPListingTest, EplfModeTooLongIsIgnored) {
    Parsed p;
    parse("+m1,r,up64388621848594,\tlong mode\r\n", &p);
    ASSERT_NE(p.entry, nullptr);
    EXPECT_EQ(number_value(p.entry, kCFFTPResourceMode), -1);
    EXPECT_EQ(string_value(p.entry, kCFFTPResourceName), "long mode");
}
