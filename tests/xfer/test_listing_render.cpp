// The listing renderer: entries rendered into the column format, and raw
// listings fed through the real parser in one piece, split at every byte,
// and larger than the text area.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "listing/ftp_listing_state.h"
#include "listing.h"
#include "norv_trell_xfer.h"
#include "utf8_text.h"

namespace {

// An entry dictionary; values are added by the table rows.
struct Entry {
    // The type callbacks make the dictionary retain its keys and values, which is why the setters
    // below release their own reference as soon as a value is stored.
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Each entry owns one reference to dict, and a copy would share that reference and release it
    // again. The tables therefore build their entries in place with {} and fill them afterwards.
    ~Entry() { CFRelease(dict); }
    // Stored as a 64-bit number so that sizes above 4294967295 keep their value. Returning the
    // entry itself lets the setters be chained.
    Entry& num(CFStringRef key, int64_t v) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        CFDictionarySetValue(dict, key, n);
        CFRelease(n);
        return *this;
    }
    // The text must be valid UTF-8 without an inner NUL: c_str() is read only up to the first NUL,
    // and bytes that are not UTF-8 give a null string.
    Entry& str(CFStringRef key, const std::string& v) {
        CFStringRef s = CFStringCreateWithCString(nullptr, v.c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(dict, key, s);
        CFRelease(s);
        return *this;
    }
    // 2009-01-15 10:30:00 UTC
    Entry& date() {
        // A CFDate counts seconds from 2001 and not from 1970, so the Unix time is lowered by
        // 978307200: 1232015400 becomes 253708200.
        CFDateRef d = CFDateCreate(nullptr, 1232015400.0 - (double)kCFAbsoluteTimeIntervalSince1970);
        CFDictionarySetValue(dict, kCFFTPResourceModDate, d);
        CFRelease(d);
        return *this;
    }
};

// Checks that the returned length agrees with the terminated text, so an entry that is dropped
// must give both length 0 and an empty line.
std::string render(Entry& e) {
    char line[kListingLineSize];
    long len = listing_render_entry(e.dict, line);
    EXPECT_EQ(len, (long)strlen(line));
    return std::string(line, (size_t)len);
}

class ListingRender : public ::testing::Test {
protected:
    // Runs once before the first test of this suite. The environment belongs to the process, so
    // the settings also stay in force for tests that run later.
    static void SetUpTestSuite() {
        // The short date of de_DE is "15.01.09"; dates shown in UTC.
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(ListingRender, EntriesInColumns) {
    struct Case {
        const char* what;
        Entry entry;
        std::string line;
    };
    // Owner, group and size are right-aligned in 9 columns, the size with a blank after it and the
    // date with two blanks before it. A group or size that fills its columns gets one blank in
    // front when something precedes it: "owner" is padded to 9, then comes a blank, then
    // "123456789". The mode column appears only when type and mode are both present.
    Case cases[] = {
        {"file", {}, "-rw-r--r--        ftp      ftp      512   15.01.09 10:30 readme.txt\n"},
        {"folder", {}, "drwxr-xr-x  pub\n"},
        {"link", {}, "lrwxrwxrwx  lib -> usr/lib\n"},
        {"empty link", {}, "lrwxrwxrwx  lib\n"},
        {"long owner, short group", {}, "owner_is_long      grp\n"},
        {"a group that fills its column is set off from the owner", {}, "    owner 123456789        3 \n"},
        {"size beyond 32 bits", {}, "5000000000 big\n"},
        {"type without mode: the name is set off from the owner", {}, "      ftp x\n"},
        {"mode without type", {}, "      ftp x\n"},
        {"nothing but a name", {}, "x\n"},
        {"owner beyond ASCII", {}, "    J?rg? x\n"},
        {"a 10-digit size is set off from the group", {}, "-rw-r--r--        ftp        0 1073741824 big\n"},
        {"a 9-digit size too", {}, "        0 123456789 \n"},
        {"an owner of 9 and a group of 9", {}, "-rw-r--r--  ownername groupname       12 f\n"},
        {"an owner of 12 and a group of 10", {}, "ownernamexyz groupnamex        1 \n"},
        {"a long group, then the date", {}, "groupnamexy  15.01.09 10:30 f\n"},
    };
    // The entries are filled by index, so a row inserted or moved in the table above means
    // renumbering these lines. Type 8 shows as "-", 4 as "d" and 10 as "l" in front of the mode.
    cases[0].entry.num(kCFFTPResourceType, 8).num(kCFFTPResourceMode, 0644).str(kCFFTPResourceOwner, "ftp")
        .str(kCFFTPResourceGroup, "ftp").num(kCFFTPResourceSize, 512).date().str(kCFFTPResourceName, "readme.txt");
    cases[1].entry.num(kCFFTPResourceType, 4).num(kCFFTPResourceMode, 0755).str(kCFFTPResourceName, "pub");
    cases[2].entry.num(kCFFTPResourceType, 10).num(kCFFTPResourceMode, 0777).str(kCFFTPResourceName, "lib")
        .str(kCFFTPResourceLink, "usr/lib");
    // With an empty link target the arrow is left out too, not only the text after it.
    cases[3].entry.num(kCFFTPResourceType, 10).num(kCFFTPResourceMode, 0777).str(kCFFTPResourceName, "lib")
        .str(kCFFTPResourceLink, "");
    cases[4].entry.str(kCFFTPResourceOwner, "owner_is_long").str(kCFFTPResourceGroup, "grp");
    cases[5].entry.str(kCFFTPResourceOwner, "owner").str(kCFFTPResourceGroup, "123456789").num(kCFFTPResourceSize, 3);
    // Cut to 32 bits this size would come out as 705032704.
    cases[6].entry.num(kCFFTPResourceSize, 5000000000LL).str(kCFFTPResourceName, "big");
    cases[7].entry.num(kCFFTPResourceType, 8).str(kCFFTPResourceOwner, "ftp").str(kCFFTPResourceName, "x");
    cases[8].entry.num(kCFFTPResourceMode, 0644).str(kCFFTPResourceOwner, "ftp").str(kCFFTPResourceName, "x");
    cases[9].entry.str(kCFFTPResourceName, "x");
    // Each character beyond ASCII becomes a single "?", whether it takes two bytes like the ö or
    // three like the euro sign, so five characters are padded with four blanks.
    cases[10].entry.str(kCFFTPResourceOwner, "Jörg€").str(kCFFTPResourceName, "x");
    cases[11].entry.num(kCFFTPResourceType, 8).num(kCFFTPResourceMode, 0644).str(kCFFTPResourceOwner, "ftp")
        .str(kCFFTPResourceGroup, "0").num(kCFFTPResourceSize, 1073741824).str(kCFFTPResourceName, "big");
    cases[12].entry.str(kCFFTPResourceGroup, "0").num(kCFFTPResourceSize, 123456789);
    cases[13].entry.num(kCFFTPResourceType, 8).num(kCFFTPResourceMode, 0644).str(kCFFTPResourceOwner, "ownername")
        .str(kCFFTPResourceGroup, "groupname").num(kCFFTPResourceSize, 12).str(kCFFTPResourceName, "f");
    cases[14].entry.str(kCFFTPResourceOwner, "ownernamexyz").str(kCFFTPResourceGroup, "groupnamex")
        .num(kCFFTPResourceSize, 1);
    cases[15].entry.str(kCFFTPResourceGroup, "groupnamexy").date().str(kCFFTPResourceName, "f");
    for (Case& c : cases)
        EXPECT_EQ(render(c.entry), c.line) << c.what;
}

TEST_F(ListingRender, ValuesOfTheWrongKindDropTheEntry) {
    // One value of the wrong kind is enough to lose the whole entry. The first three have a valid
    // name that could still have been shown.
    Entry owner_number, size_text, type_text, name_number;
    owner_number.num(kCFFTPResourceOwner, 7).str(kCFFTPResourceName, "x");
    size_text.str(kCFFTPResourceSize, "512").str(kCFFTPResourceName, "x");
    type_text.str(kCFFTPResourceType, "8").str(kCFFTPResourceName, "x");
    name_number.num(kCFFTPResourceName, 1);
    for (Entry* e : {&owner_number, &size_text, &type_text, &name_number})
        EXPECT_EQ(render(*e), "");
}

TEST_F(ListingRender, LongFieldsAreCutAtCharacterBoundaries) {
    std::string owner(300, 'o');
    std::string name;
    while (name.size() < 300)
        name += "é";  // two bytes each: 255 is not a boundary
    std::string link(1100, 'l');
    Entry e;
    e.str(kCFFTPResourceOwner, owner).str(kCFFTPResourceGroup, owner).date().str(kCFFTPResourceName, name)
        .str(kCFFTPResourceLink, link);
    std::string line = render(e);

    // Owner and group are cut at 255 bytes and the link at 1023. The name stops at 254, after 127
    // whole characters, because byte 255 is the first half of the next one. The line comes to 1810
    // bytes, so kListingLineSize must leave room for at least that and the final NUL.
    std::string want = std::string(255, 'o') + " " + std::string(255, 'o') + "  15.01.09 10:30 " + name.substr(0, 254) +
                       " -> " + std::string(1023, 'l') + "\n";
    EXPECT_EQ(line, want);
}

TEST(Utf8Cut, NeverSplitsACharacter) {
    // The result is the longest length up to max that ends between characters. Two 3-byte
    // characters with max 4 give 3, and a single 4-byte character with max 3 gives 0. A max beyond
    // the text gives the text's own length.
    struct Case {
        const char* text;
        size_t max;
        size_t want;
    } cases[] = {
        {"abc", 5, 3}, {"abc", 2, 2}, {"a\xc3\xa9", 2, 1}, {"a\xc3\xa9", 3, 3},
        {"\xe2\x82\xac\xe2\x82\xac", 4, 3}, {"\xf0\x9f\x98\x80", 3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_cut_length(c.text, strlen(c.text), c.max), c.want) << c.text << " max " << c.max;
}

// Feeds raw listing bytes through the renderer as the download events do:
// each chunk behind the pending bytes of the previous one.
struct Feeder {
    cf::ListingScope transfer;  // one feeder is one transfer to the parser
    std::vector<UInt8> buffer = std::vector<UInt8>(kXferBufferSize);
    // Number of bytes at the front of buffer that belong to an unfinished entry. The renderer
    // updates it, and the next chunk is copied in right behind them.
    int32_t pending = 0;
    std::string text;
    // Length of each single call of the sink, which shows how the text was divided; text holds the
    // pieces joined.
    std::vector<long> pieces;
    bool refuse = false;

    // Static because the renderer takes a plain function pointer; the feeder comes back through
    // ctx. The piece is recorded even when it is then refused.
    static bool sink(void* ctx, const char* t, long len) {
        Feeder* f = (Feeder*)ctx;
        f->pieces.push_back(len);
        f->text.append(t, (size_t)len);
        return !f->refuse;
    }
    // The pending bytes and the chunk must fit the buffer together. EXPECT_LE reports a breach but
    // does not stop the copy, so callers have to keep to the limit. The length passed on counts
    // only the new bytes.
    ListingOutcome feed(const std::string& chunk) {
        EXPECT_LE(pending + chunk.size(), buffer.size());
        memcpy(buffer.data() + pending, chunk.data(), chunk.size());
        return listing_render_chunk(buffer.data(), &pending, (long)chunk.size(), sink, this);
    }
    // Tells the renderer that no more data comes, so that the bytes still pending are treated as a
    // last line.
    ListingOutcome end() { return listing_render_end(buffer.data(), &pending, sink, this); }
};

// The "total" line renders to nothing, so these six lines give five. Other tests cut the final CR
// LF off by length and search for the exact blanks of the readme.txt line, so a change here
// reaches them.
const std::string kRawListing =
    "total 12\r\n"
    "drwxr-xr-x   2 ftp      ftp          4096 Jan 15  2009 pub\r\n"
    "-rw-r--r--   1 ftp      ftp           512 Jan 15  2009 readme.txt\r\n"
    "-rw-r--r--   1 ftp      ftp    5000000000 Mar  3  2010 big.iso\r\n"
    "-rw-r--r--   1 ftp      ftp            12 Jan 15  2009 with blanks.txt\r\n"
    "lrwxrwxrwx   1 ftp      ftp             7 Jan 15  2009 lib -> usr/lib\r\n";

TEST_F(ListingRender, ASplitAtAnyByteGivesTheWholeText) {
    Feeder whole;
    ASSERT_EQ(whole.feed(kRawListing), kListingRendered);
    EXPECT_EQ(whole.pending, 0);
    ASSERT_NE(whole.text.find("readme.txt\n"), std::string::npos) << whole.text;
    ASSERT_NE(whole.text.find("5000000000 "), std::string::npos) << whole.text;
    ASSERT_NE(whole.text.find("lib -> usr/lib\n"), std::string::npos) << whole.text;
    EXPECT_EQ(std::count(whole.text.begin(), whole.text.end(), '\n'), 5) << whole.text;

    // Both ends are included, so the first or the second chunk is empty once; an empty chunk has
    // to count as rendered and change nothing.
    for (size_t split = 0; split <= kRawListing.size(); split++) {
        Feeder f;
        ASSERT_EQ(f.feed(kRawListing.substr(0, split)), kListingRendered) << split;
        ASSERT_EQ(f.feed(kRawListing.substr(split)), kListingRendered) << split;
        EXPECT_EQ(f.pending, 0) << split;
        EXPECT_EQ(f.text, whole.text) << "split at " << split;
    }
}

TEST_F(ListingRender, TheEndOfTheDataEndsTheLastLine) {
    Feeder whole;
    ASSERT_EQ(whole.feed(kRawListing), kListingRendered);
    struct Case {
        const char* what;
        std::string tail;
    } cases[] = {
        {"a last line without a line end", kRawListing.substr(0, kRawListing.size() - 2)},
        {"a last line ending in a CR alone", kRawListing.substr(0, kRawListing.size() - 1)},
        {"a listing of one line without a line end", "-rw-r--r-- 1 a b 1 Jan 15 2009 only"},
    };
    for (const Case& c : cases) {
        Feeder f;
        ASSERT_EQ(f.feed(c.tail), kListingRendered) << c.what;
        ASSERT_EQ(f.end(), kListingRendered) << c.what;
        EXPECT_EQ(f.pending, 0) << c.what;
        // The length tells the cases apart: the first two are the full listing less one or two
        // bytes and must give its whole text, while the single line has 35 bytes and is checked
        // only by its end.
        if (c.tail.size() > 100)
            EXPECT_EQ(f.text, whole.text) << c.what;
        else
            EXPECT_EQ(f.text.substr(f.text.size() - 6), " only\n") << c.what;
    }
    Feeder ended;
    ASSERT_EQ(ended.feed(kRawListing), kListingRendered);
    ASSERT_EQ(ended.end(), kListingRendered);
    EXPECT_EQ(ended.text, whole.text) << "a listing that ends with its line end gives nothing more";
    // In this format the details may follow on the line after the name. When the data ends first,
    // the name is dropped without text or error, but it is counted as a skipped line.
    Feeder vms;
    ASSERT_EQ(vms.feed("A_LONG_NAME.TXT;12"), kListingRendered);
    ASSERT_EQ(vms.end(), kListingRendered);
    EXPECT_EQ(vms.text, "") << "a VMS name whose second line never came";
    EXPECT_EQ(vms.pending, 0);
    EXPECT_EQ(CFFTPListingGetSkippedLines(nullptr, 0, nullptr), 1) << "is a line skipped";
}

TEST_F(ListingRender, AnIncompleteEntryWaitsForTheRest) {
    Feeder f;
    // Without a line end "rea" may be only the start of a name, so nothing is rendered yet. The
    // bytes must stay unchanged at the front of the buffer for the next chunk to complete them.
    std::string cut = "-rw-r--r--   1 ftp      ftp           512 Jan 15  2009 rea";
    ASSERT_EQ(f.feed(cut), kListingRendered);
    EXPECT_EQ(f.text, "");
    EXPECT_EQ(f.pending, (int32_t)cut.size());
    EXPECT_EQ(std::string((char*)f.buffer.data(), cut.size()), cut);
}

TEST_F(ListingRender, TextBeyondTheAreaArrivesInPiecesWithoutLoss) {
    // Rendered lines are longer than these raw ones, so one full buffer of
    // raw entries renders to more than the text area holds.
    std::string raw;
    int entries = 0;
    for (;;) {
        char line[128];
        snprintf(line, sizeof line, "-rw-r--r-- 1 a b 1 Jan 15 2009 f%05d\r\n", entries);
        // Stopping before the line that would not fit keeps raw within one buffer, as feed
        // requires. Each raw line has 39 bytes, while the rendered columns before the date alone
        // take 40.
        if (raw.size() + strlen(line) > (size_t)kXferBufferSize)
            break;
        raw += line;
        entries++;
    }
    Feeder f;
    ASSERT_EQ(f.feed(raw), kListingRendered);
    EXPECT_GT(f.text.size(), (size_t)kListingTextArea);
    EXPECT_GE(f.pieces.size(), 2u);
    for (long len : f.pieces)
        EXPECT_LE(len, (long)kListingTextArea);
    // No entry may be lost or doubled where one piece ends and the next begins; the check below
    // makes sure that the last one arrived complete.
    EXPECT_EQ(std::count(f.text.begin(), f.text.end(), '\n'), entries);
    char last[16];
    snprintf(last, sizeof last, "f%05d\n", entries - 1);
    EXPECT_EQ(f.text.substr(f.text.size() - strlen(last)), last);
}

TEST_F(ListingRender, AnEntryThatCanNeverCompleteIsAnError) {
    Feeder f;
    // The buffer is full and holds no line end, so no later chunk could be added to finish the
    // entry. Waiting, as for other incomplete entries, would never end.
    EXPECT_EQ(f.feed(std::string(kXferBufferSize, 'x')), kListingUnparsable);
}

TEST_F(ListingRender, AnUnreadableLineAmongGoodOnesIsSkipped) {
    Feeder whole;
    ASSERT_EQ(whole.feed(kRawListing), kListingRendered);
    // A NUL inside one name, an escape sequence, binary junk: each line is
    // skipped, every good entry is rendered.
    const std::string bad[] = {
        std::string("-rw-r--r--   1 ftp      ftp             3 Jan 15  2009 nul") + '\0' + "name\r\n",
        "-rw-r--r--   1 ftp      ftp             3 Jan 15  2009 \x1b[31mred\x1b[0m\r\n",
        "\x01\x02\xfe\xff binary\r\n",
    };
    for (const std::string& line : bad) {
        std::string raw = kRawListing;
        // Places the bad line between good entries, so the parser has to carry on correctly after
        // it as well as before it.
        raw.insert(raw.find("-rw-r--r--   1 ftp      ftp           512"), line);
        Feeder f;
        ASSERT_EQ(f.feed(raw), kListingRendered) << line;
        EXPECT_EQ(f.pending, 0);
        EXPECT_EQ(f.text, whole.text) << line;
    }
}

TEST_F(ListingRender, DataThatIsNoListingIsAnError) {
    // Binary bytes in most of the first lines, as a file's content would
    // have them.
    static const char elf[] = "\x7f" "ELF\x02\x01\x01\n\x03\x00\x3e\x00\n\x01\x00\x00\x00\n";
    Feeder f;
    // sizeof less one keeps the inner NULs and drops only the terminator. The valid listing behind
    // the three binary lines does not rescue the data.
    EXPECT_EQ(f.feed(std::string(elf, sizeof elf - 1) + kRawListing), kListingUnparsable);
    Feeder nuls;
    // Here the error comes at once, although there is no line end yet and the buffer still has
    // room.
    EXPECT_EQ(nuls.feed(std::string(16, '\0')), kListingUnparsable);
}

TEST_F(ListingRender, ARefusingSinkStopsTheRendering) {
    Feeder f;
    f.refuse = true;
    // A refusal by the receiver has its own outcome, so it can be told from data that cannot be
    // parsed.
    EXPECT_EQ(f.feed(kRawListing), kListingSinkRefused);
}

}  // namespace
