// Rendering a large FTP folder listing: 200,000 "ls -l" lines (about 15 MB)
// parsed by the stream layer, their dates made into text the way the object
// makes them (a locale, two formatters and two texts per entry), and the
// whole listing rendered as the object renders a download, in reads of one
// transfer buffer. Prints the best of several runs of each stage, per
// locale, in TZ=America/New_York, against the target for the whole render;
// then the parse and render cost per line of each other layout the parser
// reads (100,000 lines of each); then the same 200,000 entries as MLSD
// facts against their LIST lines, rendered per entry, against the target
// that MLSD is no slower than LIST.
//   listing_render_bench [parse|dates|render|layouts|mlsd]   (one stage alone, to profile)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "listing/ftp_listing_state.h"
#include "listing.h"
#include "norv_trell_xfer.h"

namespace {

const int kEntries = 200000;
const int kRuns = 5;
const double kRenderTarget = 0.4;  // seconds for the whole listing
const int kLayoutLines = 100000;

// A small deterministic generator, so every run sees the same listing.
struct Lcg {
    uint64_t state = 0x2545F4914F6CDD1DULL;
    uint32_t next(uint32_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t)(state >> 33) % bound;
    }
};

// Files, folders and links; six in ten dated within the last half year
// ("Mon DD HH:MM"), the rest with a year. Entries come in batches of a few
// that share their minute, as uploads of several files do. With mlsd, the
// same entries as MLSD facts (their times in UTC).
std::string make_listing(bool mlsd = false) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Lcg rng;
    std::string text = "total 123456\n";
    text.reserve((size_t)kEntries * 80);
    time_t now = time(nullptr);
    char line[256];
    char date[32];
    char facts[96];
    int batch = 0;
    if (mlsd)
        text = "type=cdir;modify=20240101000000;UNIX.mode=0755; .\n";
    for (int i = 0; i < kEntries; i++) {
        if (batch-- <= 0) {
            batch = (int)rng.next(4);
            struct tm tm;
            if (rng.next(10) < 6) {
                time_t t = now - (time_t)rng.next(180 * 86400);
                localtime_r(&t, &tm);
                snprintf(date, sizeof date, "%s %2d %02d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
            } else {
                memset(&tm, 0, sizeof tm);
                tm.tm_mon = (int)rng.next(12);
                tm.tm_mday = (int)rng.next(28) + 1;
                tm.tm_year = (int)(2000 + rng.next(25)) - 1900;
                snprintf(date, sizeof date, "%s %2d  %4d", months[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
            }
            strftime(facts, sizeof facts, "%Y%m%d%H%M%S", &tm);
        }
        uint32_t kind = rng.next(20);
        if (mlsd) {
            static const char* const types[] = {"dir", "OS.unix=slink:file", "file"};
            const char* type = types[kind == 0 ? 0 : kind == 1 ? 1 : 2];
            snprintf(line, sizeof line, "type=%s;size=%u;modify=%s;UNIX.mode=0%s;UNIX.owner=ftpuser;"
                     "UNIX.group=ftpgroup; %s_%06d%s\n", type, kind == 0 ? 4096u : kind == 1 ? 14u : rng.next(1u << 30),
                     facts, kind == 0 ? "755" : kind == 1 ? "777" : "644",
                     kind == 0 ? "folder" : kind == 1 ? "link" : "file", i, kind >= 2 ? ".dat" : "");
            text += line;
            continue;
        }
        if (kind == 0)
            snprintf(line, sizeof line, "drwxr-xr-x    2 ftpuser  ftpgroup       4096 %s folder_%06d\n", date, i);
        else if (kind == 1)
            snprintf(line, sizeof line, "lrwxrwxrwx    1 ftpuser  ftpgroup         14 %s link_%06d -> file_%06d.dat\n",
                     date, i, i);
        else
            snprintf(line, sizeof line, "-rw-r--r--    1 ftpuser  ftpgroup %10u %s file_%06d.dat\n",
                     rng.next(1u << 30), date, i);
        text += line;
    }
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every entry of the listing, parsed; kept in entries, or released at once
// as the renderer does when entries is null. The number of entries.
size_t parse_all(const std::string& text, std::vector<CFDictionaryRef>* entries) {
    cf::ListingScope transfer;  // what the parser learns lives as long as one transfer
    size_t n = 0;
    const UInt8* p = (const UInt8*)text.data();
    CFIndex left = (CFIndex)text.size();
    while (left > 0) {
        CFDictionaryRef entry = nullptr;
        CFIndex consumed = CFFTPCreateParsedResourceListing(nullptr, p, left, &entry);
        if (consumed <= 0) break;
        if (entry) {
            n++;
            if (entries) entries->push_back(entry);
            else CFRelease(entry);
        }
        p += consumed;
        left -= consumed;
    }
    return n;
}

// The date and time texts of one entry, made as the object makes them.
size_t format_date(CFDateRef date) {
    CFLocaleRef locale = CFLocaleCopyCurrent();
    CFDateFormatterRef df = CFDateFormatterCreate(nullptr, locale, kCFDateFormatterShortStyle, kCFDateFormatterNoStyle);
    CFDateFormatterRef tf = CFDateFormatterCreate(nullptr, locale, kCFDateFormatterNoStyle, kCFDateFormatterShortStyle);
    CFStringRef ds = CFDateFormatterCreateStringWithDate(nullptr, df, date);
    CFStringRef ts = CFDateFormatterCreateStringWithDate(nullptr, tf, date);
    size_t n = strlen(CFStringGetCStringPtr(ds, kCFStringEncodingUTF8)) +
               strlen(CFStringGetCStringPtr(ts, kCFStringEncodingUTF8));
    CFRelease(ts);
    CFRelease(ds);
    CFRelease(tf);
    CFRelease(df);
    CFRelease(locale);
    return n;
}

bool count_text(void* ctx, const char*, long length) {
    *(long*)ctx += length;
    return true;
}

// The whole listing through the renderer, one transfer buffer per read as
// a download delivers it; the number of rendered bytes.
long render_all(const std::string& text) {
    cf::ListingScope transfer;
    static UInt8 buffer[kXferBufferSize];
    int32_t pending = 0;
    long rendered = 0;
    size_t at = 0;
    while (at < text.size()) {
        long n = std::min((long)(kXferBufferSize - pending), (long)(text.size() - at));
        memcpy(buffer + pending, text.data() + at, (size_t)n);
        at += (size_t)n;
        if (listing_render_chunk(buffer, &pending, n, count_text, &rendered) != kListingRendered) {
            fprintf(stderr, "listing_render_bench: the listing did not render\n");
            exit(1);
        }
    }
    return rendered;
}

// stage: "parse", "dates", "render" or null for all (to profile one alone).
void run(const char* locale, const std::string& text, const char* stage) {
    auto timed = [&](const char* name) { return !stage || strcmp(stage, name) == 0; };
    setenv("LC_ALL", locale, 1);
    double parse_best = 1e9, dates_best = 1e9, render_best = 1e9;
    long rendered = 0;
    size_t entries = parse_all(text, nullptr);
    for (int r = 0; r < kRuns; r++) {
        auto t0 = std::chrono::steady_clock::now();
        if (timed("parse")) {
            parse_all(text, nullptr);
            parse_best = std::min(parse_best, seconds_since(t0));
        }

        if (timed("dates")) {
            std::vector<CFDictionaryRef> parsed;
            parse_all(text, &parsed);
            size_t chars = 0;
            t0 = std::chrono::steady_clock::now();
            for (CFDictionaryRef e : parsed)
                chars += format_date((CFDateRef)CFDictionaryGetValue(e, kCFFTPResourceModDate));
            dates_best = std::min(dates_best, seconds_since(t0));
            if (chars == 0) exit(1);
            for (CFDictionaryRef e : parsed) CFRelease(e);
        }

        if (timed("render")) {
            t0 = std::chrono::steady_clock::now();
            rendered = render_all(text);
            render_best = std::min(render_best, seconds_since(t0));
        }
    }
    printf("%-12s %zu entries\n", locale, entries);
    auto report = [&](const char* name, double best) {
        if (timed(name)) printf("  %-7s %6.3f s  %5.2f us/entry\n", name, best, best * 1e6 / (double)entries);
    };
    report("parse", parse_best);
    report("dates", dates_best);
    report("render", render_best);
    if (timed("render"))
        printf("  render target %.1f s: %s (%ld bytes rendered)\n", kRenderTarget,
               render_best < kRenderTarget ? "met" : "MISSED", rendered);
}

// Lines of each layout, repeated into a listing of kLayoutLines lines.
struct LayoutSample {
    const char* name;
    const char* lines;
};
const LayoutSample kLayouts[] = {
    {"unix, blanks in columns", "drwx------ 4 maxm Domain Users 512 Oct  2 10:59 .metadata\n"
                                "drwxr-xr-x   2 john smith     test group    4096 Mar  2  2015 zxbox\n"},
    {"unix, ISO dates", "-rw-r-----   1 neeme neeme   346 2005-04-08 11:22 services.vsp\n"},
    {"unix, Japanese dates", "-rwxr-xr-x 2 user group 4096 3\xE6\x9C\x88 2\xE6\x97\xA5 2003\xE5\xB9\xB4 file.csv\n"},
    {"unix, day first", "-rw-r-----   1 ravensm  sca          814 02 Mar 2016 ZMIR2.m\n"},
    {"IIS", "04-08-14  03:09 PM             1,234 readme.txt\n12-05-96  05:03PM       <DIR>          absoft2\n"},
    {"Windows dir", " 10/3/2018   2:58 PM    34,359,738,368  win10.img\n"},
    {"EPLF", "+i8388621.48594,m825718503,r,s280,\tdjb.html\n"},
    {"MLSD facts", "type=file;size=11;modify=20181025120459;UNIX.mode=0644;UNIX.owner=ftp; file one\n"},
    {"NetWare", "d [R----F--] supervisor            512       Jan 16 2009    login\n"},
    {"VMS", "1-JUN.LIS;1      9/9     2-JUN-1998 07:32:04  [GROUP,OWNER]    (RWED,RWED,RW,R)\n"
            "A_VERY_LONG_FILE_NAME.TXT;12\n       9/18     2-JUN-1998 07:32:04  [GROUP,OWNER]  (RWED,RWED,RW,R)\n"},
    {"OS/400", "QSYS           77824 02/23/00 15:09:55 *DIR       QDLS/\n"},
    {"Tandem", "ALTERNAT        101            4512 29-Apr-03 10:31:38 255,255 \"nnnn\"\n"},
    {"MVS", "WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PS  'JOHN.DATA'\n"},
};

// The parse and render cost per raw line of each layout, best of kRuns.
void run_layouts() {
    setenv("LC_ALL", "C.UTF-8", 1);
    printf("other layouts, %d lines each (C.UTF-8)       parse      render\n", kLayoutLines);
    for (const LayoutSample& sample : kLayouts) {
        std::string text, one = sample.lines;
        size_t per = (size_t)std::count(one.begin(), one.end(), '\n'), lines = 0;
        for (; lines < (size_t)kLayoutLines; lines += per) text += one;
        double parse_best = 1e9, render_best = 1e9;
        size_t entries = 0;
        for (int r = 0; r < kRuns; r++) {
            auto t0 = std::chrono::steady_clock::now();
            entries = parse_all(text, nullptr);
            parse_best = std::min(parse_best, seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            render_all(text);
            render_best = std::min(render_best, seconds_since(t0));
        }
        if (entries == 0) {
            fprintf(stderr, "listing_render_bench: no entry read of %s\n", sample.name);
            exit(1);
        }
        printf("  %-24s %7zu entries  %5.2f us/line  %5.2f us/line\n", sample.name, entries,
               parse_best * 1e6 / (double)lines, render_best * 1e6 / (double)lines);
    }
}

// The same entries as LIST lines and as MLSD facts, rendered: the cost per
// entry of each, best of kRuns, and whether MLSD is no slower.
void run_mlsd(const std::string& list) {
    setenv("LC_ALL", "C.UTF-8", 1);
    const std::string mlsd = make_listing(true);
    double list_best = 1e9, mlsd_best = 1e9;
    for (int r = 0; r < kRuns; r++) {
        auto t0 = std::chrono::steady_clock::now();
        render_all(list);
        list_best = std::min(list_best, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        render_all(mlsd);
        mlsd_best = std::min(mlsd_best, seconds_since(t0));
    }
    size_t entries = parse_all(mlsd, nullptr);
    if (entries != (size_t)kEntries) {
        fprintf(stderr, "listing_render_bench: %zu MLSD entries read of %d\n", entries, kEntries);
        exit(1);
    }
    double list_us = list_best * 1e6 / kEntries, mlsd_us = mlsd_best * 1e6 / kEntries;
    printf("MLSD against LIST, %d entries (C.UTF-8, %.1f MB of facts)\n", kEntries, (double)mlsd.size() / 1e6);
    printf("  LIST    %6.3f s  %5.2f us/entry\n", list_best, list_us);
    printf("  MLSD    %6.3f s  %5.2f us/entry\n", mlsd_best, mlsd_us);
    printf("  MLSD no slower than LIST per entry: %s\n", mlsd_us <= list_us ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const char* stage = argc > 1 ? argv[1] : nullptr;
    setenv("TZ", "America/New_York", 1);
    tzset();
    const std::string text = make_listing();
    printf("listing: %d entries, %.1f MB\n", kEntries, (double)text.size() / 1e6);
    if (!stage || (strcmp(stage, "layouts") != 0 && strcmp(stage, "mlsd") != 0)) {
        run("C.UTF-8", text, stage);
        run("de_DE.UTF-8", text, stage);
    }
    if (!stage || strcmp(stage, "layouts") == 0) run_layouts();
    if (!stage || strcmp(stage, "mlsd") == 0) run_mlsd(text);
    return 0;
}
