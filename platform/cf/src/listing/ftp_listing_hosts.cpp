// Inside the FTP listing parser: the layouts of VMS, OS/400, Tandem and
// MVS (z/OS) hosts.
//
//   DATA.DIR;1      1/9     2-JUN-1998 07:32:04  [GROUP,OWNER]  (RWED,RWED,RE,)   (VMS)
//   A_LONG_NAME.TXT;12                                                          (VMS, one
//                   9/9     2-JUN-1998 07:32:04  [GROUP,OWNER]  (RWED,RWED,RW,R)  entry)
//   QSYS         77824 02/23/00 15:09:55 *DIR       QDLS/                        (OS/400)
//   ALTERNAT        101      4512 29-Apr-03 10:31:38 255,255 "nnnn"              (Tandem)
//   WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PO  'JOHN.LIB'          (MVS data set)
//   MEMBER1   01.03 2002/09/12 2002/09/13 11:22    10    10     0 USER1         (MVS member)
//
// Their headers and footers ("Directory DISK$USER:[X]", "Total of 5 files,
// 10/20 blocks.", "Volume Unit Referred ...", "File Code EOF ...") read as no
// layout and are no entries.
#include "listing/ftp_listing_parse.h"

namespace cf {
namespace listing {

namespace {

// NAME.EXT;VERSION
bool is_vms_name(std::string_view s) {
    size_t semicolon = s.rfind(';');
    // At most five digits may follow the last semicolon. In "A.TXT;12" the semicolon is at 5 and
    // the size is 8, so 5 + 6 reaches past the end and the name passes; a sixth digit would fail.
    return semicolon != std::string_view::npos && semicolon > 0 && semicolon + 1 < s.size() &&
           semicolon + 6 >= s.size() && all_digits(s.substr(semicolon + 1));
}

// "RWED" of one class of users as rwx bits.
int vms_rights(std::string_view s) {
    // Letters other than R, W and E add nothing, so "RWED" gives 7, "RE" gives 5 and an empty
    // class gives 0.
    int bits = 0;
    for (char c : s) {
        if (c == 'R') bits |= 4;
        else if (c == 'W') bits |= 2;
        else if (c == 'E') bits |= 1;
    }
    return bits;
}

// Size, date, time, [owner] and (protection) from token k of t.
bool parse_vms_rest(ListingState* state, const Tokens& t, size_t k, Entry* e) {
    if (k + 3 > t.size()) return false;
    std::string_view blocks = t.text(k);
    size_t slash = blocks.find('/');
    int64_t used;
    // The bound on used keeps the later multiplication by 512 within int64_t. When there is no
    // slash, npos makes substr take the whole token. From "1/9" only the 1 counts, giving 512
    // bytes; the 9 need only be digits.
    if (!parse_int64(blocks.substr(0, slash), &used) || used > (INT64_MAX >> 9)) return false;
    if (slash != std::string_view::npos && !all_digits(blocks.substr(slash + 1))) return false;
    // 2-JUN-1998
    std::string_view date = t.text(k + 1);
    size_t d1 = date.find('-'), d2 = date.rfind('-');
    WallTime w;
    // The order matters: the date fields go into w first, parse_clock then adds the time and
    // leaves them alone, and wall_time needs both. Equal d1 and d2 mean a single hyphen, and a
    // year of three digits is refused although parse_small lets it through.
    if (d1 == std::string_view::npos || d2 == d1 || !parse_small(date.substr(0, d1), 1, 2, 1, 31, &w.day) ||
        (w.month = month_index(date.substr(d1 + 1, d2 - d1 - 1))) < 0 ||
        !parse_small(date.substr(d2 + 1), 2, 4, 0, 9999, &w.year) || (date.size() - d2 - 1) == 3 ||
        (w.year = full_year(w.year)) < 1900 || !parse_clock(t.text(k + 2), &w) ||
        !wall_time(state, w, &e->date))
        return false;
    e->hasDate = true;
    e->size = used * 512;
    e->hasSize = true;
    // Owner and protection may come in either order or be absent, but any other token means the
    // line is not of this layout.
    for (size_t i = k + 3; i < t.size(); ++i) {
        std::string_view s = t.text(i);
        if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
            std::string_view inside = s.substr(1, s.size() - 2);
            size_t comma = inside.find(',');
            // "[GROUP,OWNER]" puts the owner after the comma. Without a comma the whole text is
            // the owner and no group is set.
            e->owner = comma == std::string_view::npos ? inside : inside.substr(comma + 1);
            e->hasOwner = true;
            if (comma != std::string_view::npos) {
                e->group = inside.substr(0, comma);
                e->hasGroup = true;
            }
        } else if (s.size() > 2 && s.front() == '(' && s.back() == ')') {
            // (system, owner, group, world): the last three as Unix bits.
            std::string_view classes[4];
            std::string_view rest = s.substr(1, s.size() - 2);
            size_t n = 0;
            // An empty last class still counts: "(RWED,RWED,RE,)" splits into RWED, RWED, RE and
            // "", so n is 4 and the mode becomes octal 750. With fewer than four classes e->mode
            // stays as it was.
            while (n < 4) {
                size_t comma = rest.find(',');
                classes[n++] = rest.substr(0, comma);
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
            if (n == 4) e->mode = vms_rights(classes[1]) << 6 | vms_rights(classes[2]) << 3 | vms_rights(classes[3]);
        } else {
            return false;
        }
    }
    return true;
}

// The name without its version; a folder's name ends in ".DIR".
void vms_name(std::string_view token, Entry* e) {
    e->name = token.substr(0, token.rfind(';'));
    bool folder = e->name.size() > 4 && equal_nocase(e->name.substr(e->name.size() - 4), ".DIR");
    e->type = folder ? kTypeDirectory : kTypeFile;
}

// A numeric date "a/b/c" in the orders it can be read in, as bits of
// 1 << DateOrder.
int numeric_orders(int a, int b, int c) {
    // Each order is tested by itself, so several bits can be set. "02/23/00" fits only month
    // first, while "04.03.24" fits all three. Days are checked against 31 only; wall_time later
    // applies the length of the month.
    int orders = 0;
    if (b >= 1 && b <= 12 && c >= 1 && c <= 31) orders |= 1 << kOrderYMD;
    if (a >= 1 && a <= 12 && b >= 1 && b <= 31) orders |= 1 << kOrderMDY;
    if (a >= 1 && a <= 31 && b >= 1 && b <= 12) orders |= 1 << kOrderDMY;
    return orders;
}

// "02/23/00", "04.03.24": the order this listing has shown (a date that
// reads only one way teaches it), else year first, then month first.
bool parse_numeric_date(ListingState* state, std::string_view s, WallTime* w) {
    if (s.size() != 8 || s[2] != s[5] || (s[2] != '/' && s[2] != '.' && s[2] != '-')) return false;
    int a, b, c;
    if (!parse_small(s.substr(0, 2), 2, 2, 0, 99, &a) || !parse_small(s.substr(3, 2), 2, 2, 0, 99, &b) ||
        !parse_small(s.substr(6, 2), 2, 2, 0, 99, &c))
        return false;
    int orders = numeric_orders(a, b, c);
    if (orders == 0) return false;
    DateOrder order = state->numericOrder;
    // An order learnt earlier is used only if this date can be read that way. With nothing learnt,
    // "04.03.24" is read as year 04, March 24; after "02/23/00" has taught month first, it is
    // April 3 of year 24.
    if (order == kOrderUnknown || !(orders & (1 << order))) {
        order = orders & (1 << kOrderYMD) ? kOrderYMD : orders & (1 << kOrderMDY) ? kOrderMDY : kOrderDMY;
        // Clearing the lowest set bit leaves zero only when one order was possible, so an
        // ambiguous date never changes what the listing has taught.
        if ((orders & (orders - 1)) == 0) state->numericOrder = order;
    }
    // The whole of *w is replaced, clock included, so callers must run parse_clock after this.
    if (order == kOrderYMD) *w = WallTime{full_year(a), b - 1, c};
    else if (order == kOrderMDY) *w = WallTime{full_year(c), a - 1, b};
    else *w = WallTime{full_year(c), b - 1, a};
    return true;
}

// YYYY/MM/DD
bool parse_slashed_date(std::string_view s, WallTime* w) {
    if (s.size() != 10 || s[4] != '/' || s[7] != '/') return false;
    if (!parse_small(s.substr(0, 4), 4, 4, 1900, 9999, &w->year) ||
        !parse_small(s.substr(5, 2), 2, 2, 1, 12, &w->month) || !parse_small(s.substr(8, 2), 2, 2, 1, 31, &w->day))
        return false;
    w->month -= 1;
    return true;
}

// The hyphen is allowed besides capitals, so a word such as "PO-E" passes; digits and lower case
// do not.
bool is_upper_word(std::string_view s, size_t minSize, size_t maxSize) {
    if (s.size() < minSize || s.size() > maxSize) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

}  // namespace

// Returns the number of lines the entry took, 1 or 2, or 0 when the text is not a VMS entry. A
// name standing alone needs the following line, so -1 is returned when next is null.
int parse_vms(ListingState* state, std::string_view line, const std::string_view* next, Entry* e) {
    Tokens t;
    tokenize(line, &t, 8);
    if (t.size() == 0 || !is_vms_name(t.text(0))) return 0;
    if (t.size() == 1) {
        if (!next) return -1;
        Tokens rest;
        tokenize(*next, &rest, 8);
        // The continuation line must be indented; one that starts in the first column is not taken
        // as the rest of this entry.
        if (rest.size() == 0 || rest.t[0].start == 0 || !parse_vms_rest(state, rest, 0, e)) return 0;
        vms_name(t.text(0), e);
        return 2;
    }
    if (!parse_vms_rest(state, t, 1, e)) return 0;
    vms_name(t.text(0), e);
    return 1;
}

bool parse_os400(ListingState* state, std::string_view line, Entry* e) {
    Tokens t;
    tokenize(line, &t, 6);
    if (t.size() < 3 || t.t[0].start != 0 || t.text(0)[0] == '*') return false;
    // kind is the index of the "*TYPE" token: 1 when it directly follows the owner, 4 when size,
    // date and time stand between.
    size_t kind = 1;
    if (t.text(1)[0] != '*') {
        WallTime w;
        if (t.size() < 6 || !parse_int64(t.text(1), &e->size) || !parse_numeric_date(state, t.text(2), &w) ||
            !parse_clock(t.text(3), &w) || t.text(4)[0] != '*' || !wall_time(state, w, &e->date))
            return false;
        e->hasSize = e->hasDate = true;
        kind = 4;
    }
    std::string_view type = t.text(kind);
    if (!is_upper_word(type.substr(1), 2, 9) || kind + 1 >= t.size()) return false;
    e->owner = t.text(0);
    e->hasOwner = true;
    // The name runs to the end of the line, so blanks inside it survive. That is why six tokens
    // are enough: only the start of the name's first word is needed.
    e->name = line.substr(t.t[kind + 1].start);
    bool folder = type == "*DIR" || type == "*LIB" || type == "*FLR" || type == "*DDIR";
    if (!e->name.empty() && e->name.back() == '/') {
        folder = true;
        e->name.remove_suffix(1);
    }
    e->type = folder ? kTypeDirectory : kTypeFile;
    if (is_dot_entry(e->name)) return no_entry(e);
    return !e->name.empty();
}

bool parse_tandem(ListingState* state, std::string_view line, Entry* e) {
    Tokens t;
    tokenize(line, &t, 8);
    // Up to eight tokens are read though seven are required, so that a line with extra text is
    // noticed and refused. The second column must be a number but is not kept.
    if (t.size() != 7 || t.t[0].start != 0 || !all_digits(t.text(1)) || !parse_int64(t.text(2), &e->size)) return false;
    // 29-Apr-03 10:31:38
    std::string_view date = t.text(3), owner = t.text(5), rights = t.text(6);
    WallTime w;
    if (date.size() != 9 || date[2] != '-' || date[6] != '-' || !parse_small(date.substr(0, 2), 1, 2, 1, 31, &w.day) ||
        (w.month = month_index(date.substr(3, 3))) < 0 || !parse_small(date.substr(7, 2), 2, 2, 0, 99, &w.year) ||
        !parse_clock(t.text(4), &w))
        return false;
    w.year = full_year(w.year);
    size_t comma = owner.find(',');
    if (comma == std::string_view::npos || !all_digits(owner.substr(0, comma)) || !all_digits(owner.substr(comma + 1)))
        return false;
    // The quoted rights only help to recognise the layout; no mode is derived from them.
    if (rights.size() < 2 || rights.front() != '"' || rights.back() != '"') return false;
    if (!wall_time(state, w, &e->date)) return false;
    e->hasSize = e->hasDate = true;
    e->group = owner.substr(0, comma);
    e->owner = owner.substr(comma + 1);
    e->hasOwner = e->hasGroup = true;
    e->name = t.text(0);
    e->type = kTypeFile;
    return true;
}

bool parse_mvs(ListingState* state, std::string_view line, Entry* e) {
    Tokens t;
    tokenize(line, &t);
    // A full token table may have cut the line short, and then the last token could not be relied
    // on to be the name.
    if (t.size() < 2 || t.size() >= Tokens::kMax || t.t[0].start != 0) return false;
    std::string_view name = t.text(t.size() - 1);
    // Nine tokens fit both dated layouts. The token before the last decides: a data set has a
    // capital word such as "PO" there, a member has a number and falls through to the later
    // branch.
    WallTime w;
    if (t.size() == 2 && t.text(0) == "Migrated") {
        e->type = kTypeFile;
    } else if (t.size() == 3 && t.text(0) == "Pseudo" && t.text(1) == "Directory") {
        e->type = kTypeDirectory;
    } else if (t.size() >= 9 && t.size() <= 11 && parse_slashed_date(t.text(2), &w) &&
               is_upper_word(t.text(t.size() - 2), 2, 4)) {
        // Volume Unit Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname
        if (!wall_time(state, w, &e->date)) return false;
        e->hasDate = true;
        // Only the first two letters are compared, so "PO-E" is a folder as well.
        e->type = t.text(t.size() - 2).substr(0, 2) == "PO" ? kTypeDirectory : kTypeFile;
    } else if (t.size() == 9 && t.text(1).size() == 5 && t.text(1)[2] == '.' && parse_slashed_date(t.text(2), &w) &&
               parse_slashed_date(t.text(3), &w) && parse_clock(t.text(4), &w)) {
        // Name VV.MM Created Changed Size Init Mod Id: a member
        for (size_t i = 5; i < 8; ++i)
            if (!all_digits(t.text(i))) return false;
        // The second parse_slashed_date overwrote the first, so w holds the Changed date: MEMBER1
        // gets 2002/09/13 11:22. The numbers checked above are not stored as a size.
        if (!wall_time(state, w, &e->date)) return false;
        e->hasDate = true;
        e->owner = t.text(8);
        e->hasOwner = true;
        e->type = kTypeFile;
        name = t.text(0);
    } else {
        return false;
    }
    if (name.size() > 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
    e->name = name;
    return !name.empty();
}

}  // namespace listing
}  // namespace cf
