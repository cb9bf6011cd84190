// Inside the FTP listing parser: lines of facts about a name.
//
//   +i8388621.48594,m825718503,r,s280,up644,\tdjb.html          (EPLF)
//   type=file;size=11;modify=20181025120459;unix.mode=0644; file one   (MLSD)
//
// Both give their times in UTC, not in the server's wall clock. An entry
// that is neither a file nor a folder (EPLF without "r" or "/"), and the
// folder itself and its parent (MLSD "cdir", "pdir"), are no entries.
#include "listing/ftp_listing_parse.h"

namespace cf {
namespace listing {

namespace {

// Octal permission digits, at most four ("0644", "644"); -1 otherwise.
int32_t octal_mode(std::string_view s) {
    if (s.empty() || s.size() > 4) return -1;
    int32_t mode = 0;
    for (char c : s) {
        if (c < '0' || c > '7') return -1;
        mode = mode * 8 + (c - '0');
    }
    return mode;
}

// The "perm" fact of RFC 3659 as the owner's permission bits, for a listing
// that gives no Unix mode: what the logged-in user may do is the best
// guess of what its owner may. A file: r read (retrieve), w or a write
// (store, append). A folder: l read (list), e execute (enter), c, m, p, d
// or f write (create, make folders, purge, delete, rename).
int32_t perm_mode(std::string_view perm, int32_t type) {
    bool folder = type == kTypeDirectory;
    int32_t mode = 0;
    for (char c : perm) {
        c = static_cast<char>(c | 0x20);
        if (folder ? c == 'l' : c == 'r') mode |= 0400;
        if (folder ? in_set(c, "cmpdf") : in_set(c, "wa")) mode |= 0200;
        if (folder && c == 'e') mode |= 0100;
    }
    return mode;
}

// YYYYMMDDHHMMSS[.sss], UTC.
bool parse_timeval(std::string_view s, time_t* out) {
    size_t dot = s.find('.');
    if (dot != std::string_view::npos) {
        if (!all_digits(s.substr(dot + 1))) return false;
        s = s.substr(0, dot);
    }
    WallTime w;
    if (s.size() != 14 || !parse_small(s.substr(0, 4), 4, 4, 1000, 9999, &w.year) ||
        !parse_small(s.substr(4, 2), 2, 2, 1, 12, &w.month) || !parse_small(s.substr(6, 2), 2, 2, 1, 31, &w.day) ||
        !parse_small(s.substr(8, 2), 2, 2, 0, 23, &w.hour) || !parse_small(s.substr(10, 2), 2, 2, 0, 59, &w.minute) ||
        !parse_small(s.substr(12, 2), 2, 2, 0, 60, &w.second))
        return false;
    w.month -= 1;
    if (w.day > days_in_month(w.year, w.month)) return false;
    *out = utc_time(w);
    return true;
}

}  // namespace

bool parse_eplf(ListingState*, std::string_view line, Entry* e) {
    size_t tab = line.find('\t');
    if (line.empty() || line[0] != '+' || tab == std::string_view::npos || tab + 1 >= line.size()) return false;
    std::string_view facts = line.substr(1, tab - 1);
    bool folder = false, file = false;
    while (!facts.empty()) {
        size_t comma = facts.find(',');
        std::string_view fact = facts.substr(0, comma);
        facts = comma == std::string_view::npos ? std::string_view() : facts.substr(comma + 1);
        if (fact.empty()) continue;
        int64_t value;
        switch (fact[0]) {
        case '/': folder = true; break;
        case 'r': file = true; break;
        case 's':
            if (parse_int64(fact.substr(1), &value)) {
                e->size = value;
                e->hasSize = true;
            }
            break;
        case 'm':
            if (parse_int64(fact.substr(1), &value)) {
                e->date = static_cast<time_t>(value);  // already Unix seconds, not a local time
                e->hasDate = true;
            }
            break;
        case 'u':
            if (fact.size() > 2 && fact[1] == 'p') e->mode = octal_mode(fact.substr(2));
            break;
        default: break;  // ids and facts to come are not needed
        }
    }
    e->name = line.substr(tab + 1);
    if (!folder && !file) return no_entry(e);  // neither to fetch nor to enter
    e->type = folder ? kTypeDirectory : kTypeFile;
    return !is_dot_entry(e->name) || no_entry(e);
}

// What the facts of an MLSD line name besides the entry's own fields: the
// numeric ids and the names beside them, and the perm fact.
struct MlsdOwners {
    bool typed = false;
    std::string_view uid, gid, perm, ownerName, groupName;
    bool hasPerm = false;
};

// The type fact's value.
static void mlsd_type(std::string_view value, Entry* e) {
    if (equal_nocase(value, "file")) {
        e->type = kTypeFile;
    } else if (equal_nocase(value, "dir")) {
        e->type = kTypeDirectory;
    } else if (equal_nocase(value, "cdir") || equal_nocase(value, "pdir")) {
        e->type = -2;  // the folder itself or its parent
    } else if (value.size() >= 13 && equal_nocase(value.substr(0, 13), "OS.unix=slink")) {
        e->type = kTypeLink;
        if (value.size() > 14 && value[13] == ':') e->link = value.substr(14);
    } else if (equal_nocase(value, "OS.unix=symlink")) {
        e->type = kTypeLink;
    } else {
        e->type = kTypeFile;  // other kinds of file a server may name
    }
}

// One fact "name=value"; facts it does not know are passed over.
static void mlsd_fact(std::string_view name, std::string_view value, Entry* e, MlsdOwners* o) {
    if (equal_nocase(name, "type")) {
        o->typed = true;
        mlsd_type(value, e);
    } else if (equal_nocase(name, "size") || equal_nocase(name, "sizd")) {
        e->hasSize = parse_int64(value, &e->size);
    } else if (equal_nocase(name, "modify")) {
        e->hasDate = parse_timeval(value, &e->date);
    } else if (equal_nocase(name, "unix.mode")) {
        // "0644", "644", and "0o644" as some servers write octal.
        if (value.size() > 2 && value[0] == '0' && (value[1] | 0x20) == 'o') value.remove_prefix(2);
        e->mode = octal_mode(value.size() > 4 && value[0] == '0' ? value.substr(1) : value);
    } else if (equal_nocase(name, "unix.owner") || equal_nocase(name, "unix.user")) {
        e->owner = value;
        e->hasOwner = !value.empty();
    } else if (equal_nocase(name, "unix.group")) {
        e->group = value;
        e->hasGroup = !value.empty();
    } else if (equal_nocase(name, "unix.uid")) {
        o->uid = value;
    } else if (equal_nocase(name, "unix.gid")) {
        o->gid = value;
    } else if (equal_nocase(name, "unix.ownername")) {
        o->ownerName = value;  // beside a numeric UNIX.owner
    } else if (equal_nocase(name, "unix.groupname")) {
        o->groupName = value;
    } else if (equal_nocase(name, "perm")) {
        o->perm = value;
        o->hasPerm = true;
    }
}

// The owner, group and mode from what the facts named: a name over a
// number, a number where no owner or group was given, perm for the mode.
static void mlsd_owners(const MlsdOwners& o, Entry* e) {
    if (!o.ownerName.empty()) {
        e->owner = o.ownerName;
        e->hasOwner = true;
    }
    if (!o.groupName.empty()) {
        e->group = o.groupName;
        e->hasGroup = true;
    }
    if (e->mode < 0 && o.hasPerm && e->type >= 0) e->mode = perm_mode(o.perm, e->type);
    if (!e->hasOwner && !o.uid.empty()) {
        e->owner = o.uid;
        e->hasOwner = true;
    }
    if (!e->hasGroup && !o.gid.empty()) {
        e->group = o.gid;
        e->hasGroup = true;
    }
}

bool parse_mlsd(ListingState*, std::string_view line, Entry* e) {
    // Facts "name=value;" up to the blank that begins the name.
    size_t at = 0;
    bool any = false;
    MlsdOwners owners;
    while (at < line.size() && line[at] != ' ') {
        size_t semicolon = line.find(';', at);
        if (semicolon == std::string_view::npos) return false;
        std::string_view fact = line.substr(at, semicolon - at);
        size_t equals = fact.find('=');
        if (equals == std::string_view::npos || equals == 0) return false;
        std::string_view name = fact.substr(0, equals), value = fact.substr(equals + 1);
        for (char c : name)
            if (!is_digit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && c != '.' && c != '-') return false;
        any = true;
        mlsd_fact(name, value, e, &owners);
        at = semicolon + 1;
    }
    if (!any || !owners.typed || at >= line.size() || line[at] != ' ' || at + 1 >= line.size()) return false;
    mlsd_owners(owners, e);
    e->name = line.substr(at + 1);
    return (e->type != -2 && !is_dot_entry(e->name)) || no_entry(e);
}

}  // namespace listing
}  // namespace cf
