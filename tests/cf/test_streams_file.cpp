// File read streams: every fixture read to its end and compared, and the
// files Open refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cf.h"
#include "listing/ftp_listing_state.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

// Reads local files through read streams and checks the bytes, the errors of Open and the
// separation of two listings read at once. file_stream turns a path into a file URL and a stream;
// the first two tests then follow that stream with a Recording. The last test sets its own client
// instead: read_listing gathers bytes in a ListingReader, feeds them to
// CFFTPCreateParsedResourceListing and checks that cf::listing_state_slot has a value during its
// data events.
CFReadStreamRef file_stream(const std::string& path) {
    CFURLRef u = make_url("file://" + escape(path));
    CFReadStreamRef s = CFReadStreamCreateWithFile(nullptr, u);
    CFRelease(u);
    return s;
}

TEST(FileStreams, ReadEveryFixtureByteForByte) {
    TempDir dir;
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.label);
        CFReadStreamRef s = file_stream(dir.write(f.name, f.bytes));
        ASSERT_NE(s, nullptr);
        Recording r = read_all(s, 10);
        r.expect_well_ordered();
        EXPECT_TRUE(r.ended());
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
        // contents.
        EXPECT_TRUE(r.data == f.bytes) << "got " << r.data.size() << " of " << f.bytes.size();
        if (f.bytes.empty()) {
            // The two events are the open and the end.
            EXPECT_EQ(r.events.size(), 2u) << "an empty file ends without data";
        }
    }
}

TEST(FileStreams, OpenRefusesWhatCannotBeRead) {
    TempDir dir;
    std::string secret = dir.write("secret.txt", "x");
    chmod(secret.c_str(), 0);
    // A pipe nobody writes to would block an open or a read for ever.
    std::string pipe = dir.path() + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* label;
        std::string path;
        CFStreamErrorDomain domain;
        // Several causes share a code: a missing file and a folder both give -1100, and a pipe and
        // a device both give -1101. Only the description tells them apart.
        SInt32 code;
        std::string cause;  // the error's description
    } cases[] = {
        {"missing", dir.path() + "/missing.txt", kCFStreamErrorDomainNetwork, -1100,
         "cannot read " + dir.path() + "/missing.txt: No such file or directory"},
        {"a folder", dir.path(), kCFStreamErrorDomainNetwork, -1100, "cannot read " + dir.path() + ": Is a directory"},
        {"no permission", secret, kCFStreamErrorDomainNetwork, -1102, "cannot read " + secret + ": Permission denied"},
        {"a pipe", pipe, kCFStreamErrorDomainNetwork, -1101, "cannot read " + pipe + ": not a regular file"},
        {"a device", "/dev/zero", kCFStreamErrorDomainNetwork, -1101, "cannot read /dev/zero: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.code == -1102 && geteuid() == 0) {
            continue;  // root reads it anyway
        }
        CFReadStreamRef s = file_stream(c.path);
        ASSERT_NE(s, nullptr) << "a stream is made; Open is where it fails";
        Recording r;
        attach(s, &r);
        EXPECT_FALSE(CFReadStreamOpen(s));
        EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusError);
        // The same failure can be read in two ways, as a plain domain and code and as a CFError
        // object, and the two must agree.
        CFStreamError e = CFReadStreamGetError(s);
        EXPECT_EQ(e.domain, c.domain);
        EXPECT_EQ(e.error, c.code);
        CFErrorRef error = CFReadStreamCopyError(s);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(CFErrorGetCode(error), c.code);
        CFStringRef cause = CFErrorCopyDescription(error);
        // The expected side is a std::string, so this compares the text and not two pointers.
        EXPECT_EQ(CFStringGetCStringPtr(cause, kCFStringEncodingUTF8), c.cause);
        CFRelease(cause);
        CFRelease(error);
        // Events come only from the loop, so it has to turn for a while before their absence means
        // anything.
        run_until([] { return false; }, 0.1);
        EXPECT_TRUE(r.events.empty()) << "a failed Open posts nothing";
        terminate(s);
    }
    // The wrong kind of URL is refused when the stream is made, whereas an unreadable path gives a
    // stream that fails in Open.
    for (const char* url : {"http://127.0.0.1/x", "ftp://127.0.0.1/x"}) {
        CFURLRef u = make_url(url);
        EXPECT_EQ(CFReadStreamCreateWithFile(nullptr, u), nullptr) << url;
        CFRelease(u);
    }
}

}  // namespace

namespace {

// A reader that hands every line it reads to the listing parser from its
// stream's callbacks, as the object does, and keeps the entries' local
// dates as YYYY-MM-DD.
struct ListingReader {
    // Bytes received but not yet parsed. They may end in the middle of a line, which then waits
    // for the next data event.
    std::string pending;
    std::vector<std::string> days;
    // Starts true and turns false for good at the first data event that finds no parser state.
    bool sawState = true;
    // Set at the end and on an error alike, so a failed read ends the wait too; the comparison of
    // the days then shows it.
    bool done = false;
};

// Takes at most one buffer per data event, and whatever is left in the stream brings another
// event. The new bytes are appended before parsing, so a line split between two reads is whole
// when the parser sees it.
void read_listing(CFReadStreamRef s, CFStreamEventType type, void* info) {
    auto* r = static_cast<ListingReader*>(info);
    if (type == kCFStreamEventHasBytesAvailable) {
        UInt8 buf[4096];
        CFIndex n = CFReadStreamRead(s, buf, sizeof buf);
        if (n > 0) r->pending.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        r->sawState = r->sawState && cf::listing_state_slot() != nullptr;
        // One read may hold several lines, so the parser is called until it takes nothing: 0 means
        // that the rest is not yet a whole line, and a negative value that it cannot be parsed.
        for (;;) {
            CFDictionaryRef entry = nullptr;
            CFIndex used = CFFTPCreateParsedResourceListing(
                nullptr, reinterpret_cast<const UInt8*>(r->pending.data()), static_cast<CFIndex>(r->pending.size()), &entry);
            if (used <= 0) break;
            // The parser can use up bytes without giving an entry. They are still erased below, or
            // the same line would be parsed for ever.
            if (entry) {
                auto date = static_cast<CFDateRef>(CFDictionaryGetValue(entry, kCFFTPResourceModDate));
                // CFDate counts seconds from the start of 2001 and time_t from 1970, so the
                // constant adds the 978307200 seconds in between.
                time_t t = static_cast<time_t>(CFDateGetAbsoluteTime(date) + static_cast<double>(kCFAbsoluteTimeIntervalSince1970));
                struct tm tm;
                localtime_r(&t, &tm);
                char day[16];
                strftime(day, sizeof day, "%Y-%m-%d", &tm);
                r->days.push_back(day);
                // The date was only borrowed from the entry, so it must not be used after this.
                CFRelease(entry);
            }
            r->pending.erase(0, static_cast<size_t>(used));
        }
    } else if (type == kCFStreamEventEndEncountered || type == kCFStreamEventErrorOccurred) {
        r->done = true;
    }
}

}  // namespace

// What the listing parser learns from a stream's data stays with that
// stream: two listings read at once, one whose first date reads only month
// first (so its next, ambiguous date does too), one that never showed it.
TEST(FileStreams, EachStreamIsATransferToTheListingParser) {
    TempDir dir;
    // 23 cannot be a month, so 02/23/00 settles the order as month, day, year.
    const std::string mdy = "QSYS           77824 02/23/00 15:09:55 *DIR       QDLS/\r\n";
    const std::string ambiguous = "QSYS             100 04/03/05 10:00:00 *STMF      x\r\n";
    CFReadStreamRef a = file_stream(dir.write("a.txt", mdy + ambiguous));
    CFReadStreamRef b = file_stream(dir.write("b.txt", ambiguous));
    ListingReader ra, rb;
    // Both streams are opened before the loop turns, so their callbacks can alternate, and state
    // shared between them could reach the wrong listing.
    for (auto [s, r] : {std::pair{a, &ra}, std::pair{b, &rb}}) {
        CFStreamClientContext ctx{0, r, nullptr, nullptr, nullptr};
        // The mask has to include the data, end and error events, since read_listing acts on
        // those.
        CFReadStreamSetClient(s, 31, read_listing, &ctx);
        CFReadStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
        ASSERT_TRUE(CFReadStreamOpen(s));
    }
    EXPECT_TRUE(run_until([&] { return ra.done && rb.done; }, 10));
    // The streams hold pointers to ra and rb, so they are torn down before these locals go away.
    terminate(a);
    terminate(b);
    EXPECT_TRUE(ra.sawState && rb.sawState);
    EXPECT_EQ(cf::listing_state_slot(), nullptr);  // outside every callback
    // After the month-first line, 04/03/05 reads as 3 April 2005. In the second listing, which has
    // no such line, the same text reads year first, as 5 March 2004.
    EXPECT_EQ(ra.days, (std::vector<std::string>{"2000-02-23", "2005-04-03"}));
    EXPECT_EQ(rb.days, (std::vector<std::string>{"2004-03-05"}));
}
