// The current locale (from the process's environment) and date formatters on
// top of ICU, whose calls live in a module loaded on the first formatter
// (icu_dates.h). Listings make a locale, two formatters and two date texts
// per entry, so each step is cached: the locale while the environment names
// the same one, the ICU formatters for the life of the process (per locale,
// styles and time zone), and per formatter the texts of the dates it made
// last, which entries of one listing share.
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "objects/core.h"
#include "dates/icu_dates.h"
#include "export_boundary.h"

extern char** environ;

struct __CFLocale {
    CFObjectHeader header;
    std::string identifier;  // ICU locale id, e.g. "de_DE" or "en_US_POSIX"
};

namespace {

struct Format;

}  // namespace

struct __CFDateFormatter {
    CFObjectHeader header;
    Format* format;  // owned by the cache; null when both styles are none
};

static void locale_finalize(CFObjectHeader* h) { delete reinterpret_cast<__CFLocale*>(h); }
static void formatter_finalize(CFObjectHeader* h) { free(h); }

// "de_DE.UTF-8" -> "de_DE", "sr_RS@latin" -> "sr_RS"; the C and POSIX
// locales, and names that are not plain identifiers, -> "en_US_POSIX".
static std::string icu_locale_from_posix(const char* name) {
    std::string id(name ? name : "");
    id = id.substr(0, id.find_first_of(".@"));
    if (id.empty() || id == "C" || id == "POSIX") return "en_US_POSIX";
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return "en_US_POSIX";
    }
    return id;
}

// The value of the first of LC_ALL, LC_TIME and LANG that is set and not
// empty, or null: what three getenv calls give, in one pass.
static const char* locale_name_from_environment() {
    const char* values[3] = {nullptr, nullptr, nullptr};  // LC_ALL, LC_TIME, LANG
    for (char** e = environ; e && *e; ++e) {
        const char* v = *e;
        if (v[0] != 'L') continue;
        int which;
        size_t skip;
        if (strncmp(v, "LC_ALL=", 7) == 0) which = 0, skip = 7;
        else if (strncmp(v, "LC_TIME=", 8) == 0) which = 1, skip = 8;
        else if (strncmp(v, "LANG=", 5) == 0) which = 2, skip = 5;
        else continue;
        if (!values[which]) values[which] = v + skip;  // getenv takes the first
    }
    for (const char* value : values)
        if (value && *value) return value;
    return nullptr;
}

// The first of LC_ALL, LC_TIME and LANG that is set and not empty decides.
// The locale made last is handed out again while the same name decides.
CFLocaleRef CFLocaleCopyCurrent(void) EXPORT_MAIN_THREAD {
    static __CFLocale* last = nullptr;
    static std::string* lastName = new std::string();
    static bool lastHadName = false;
    const char* name = locale_name_from_environment();
    if (last && lastHadName == (name != nullptr) && (!name || *lastName == name)) {
        CFRetain(last);
        return last;
    }
    auto* locale = new (std::nothrow) __CFLocale;
    if (!locale) return nullptr;
    CFObjectInit(&locale->header, kCFTypeIDLocale, locale_finalize);
    locale->identifier = icu_locale_from_posix(name);
    if (last) CFRelease(last);
    last = locale;
    lastHadName = name != nullptr;
    *lastName = name ? name : "";
    CFRetain(locale);
    return locale;
} EXPORT_END(CFLocaleCopyCurrent, nullptr)

// The ICU module, loaded from beside this library on first use; null, with
// one line on stderr, when it cannot be loaded.
static const CFIcuDates* icu_dates() {
    static const CFIcuDates* dates = [] {
        std::string path = "libcf_dates.so";
        Dl_info self;
        if (dladdr(reinterpret_cast<void*>(&icu_dates), &self) && self.dli_fname) {
            const char* slash = strrchr(self.dli_fname, '/');
            if (slash) path = std::string(self.dli_fname, static_cast<size_t>(slash + 1 - self.dli_fname)) + path;
        }
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto entry = module ? reinterpret_cast<const CFIcuDates* (*)(void)>(dlsym(module, CF_ICU_DATES_ENTRY)) : nullptr;
        if (!entry) {
            const char* why = dlerror();
            fprintf(stderr, "cf: dates cannot be formatted: the ICU module %s did not load (%s)\n", path.c_str(),
                    why ? why : "no entry point");
            return static_cast<const CFIcuDates*>(nullptr);
        }
        return entry();
    }();
    return dates;
}

// The zone named by TZ (":Europe/Berlin", "America/New_York", or a path
// into the zoneinfo folder) when ICU knows it; "" means ICU's default zone.
static std::string zone_named(const CFIcuDates* icu, const char* tz) {
    if (!tz || !*tz) return "";
    std::string zone(tz[0] == ':' ? tz + 1 : tz);
    size_t folder = zone.find("zoneinfo/");
    if (zone[0] == '/' && folder != std::string::npos) zone = zone.substr(folder + strlen("zoneinfo/"));
    if (zone.empty() || zone.size() > 100) return "";
    for (unsigned char c : zone)
        if (c < 0x21 || c >= 0x7f) return "";
    return icu->zone_is_system(zone.c_str()) ? zone : "";
}

// zone_named for the TZ of now, worked out again only when TZ has changed.
static const std::string& zone_from_environment(const CFIcuDates* icu) {
    static std::string* lastTz = new std::string();
    static std::string* zone = new std::string();
    static bool known = false, hadTz = false;
    const char* tz = getenv("TZ");
    if (!known || hadTz != (tz != nullptr) || (tz && *lastTz != tz)) {
        *zone = zone_named(icu, tz);
        *lastTz = tz ? tz : "";
        hadTz = tz != nullptr;
        known = true;
    }
    return *zone;
}

namespace {

// Local days and minutes are worked out only for whole milliseconds within
// about 12,000 years of 1970, where a double holds them exactly.
const double kKeyedRange = 4e14;
const int64_t kMillisPerDay = 86400000;

// One ICU formatter with what it has learnt: the spans of time in which its
// zone keeps one offset from UTC, and the texts of the dates it made last.
struct Format {
    const CFIcuDates* icu = nullptr;
    CFIcuFormat* format = nullptr;
    __CFDateFormatter object;  // handed out retained; the cache keeps a reference
    CFIcuTextKey key = CFIcuTextKey::kInstant;

    // [from, to) in UTC milliseconds, sorted, not overlapping.
    struct Span {
        double from, to;
        int64_t offset;  // milliseconds
    };
    std::vector<Span> spans;
    size_t lastSpan = 0;

    enum { kMemoSlots = 8192, kMemoMaxBytes = 128 };
    struct Memo {
        int64_t key = 0;
        CFStringRef text = nullptr;
    };
    Memo memo[kMemoSlots];
};

// The zone's offset at the UTC instant, as the formatter's calendar applies
// it before it splits the time into fields; false when ICU fails.
bool offset_at(Format* f, double millis, int64_t* offset) {
    if (f->lastSpan < f->spans.size()) {
        const Format::Span& s = f->spans[f->lastSpan];
        if (millis >= s.from && millis < s.to) {
            *offset = s.offset;
            return true;
        }
    }
    auto after = std::upper_bound(f->spans.begin(), f->spans.end(), millis,
                                  [](double t, const Format::Span& s) { return t < s.from; });
    if (after != f->spans.begin() && millis < (after - 1)->to) {
        f->lastSpan = static_cast<size_t>(after - 1 - f->spans.begin());
        *offset = (after - 1)->offset;
        return true;
    }

    if (!f->icu->zone_offset(f->format, millis, offset)) return false;
    // The span between the transitions around the instant, kept when the
    // offset at both of its ends agrees.
    Format::Span span{-INFINITY, INFINITY, *offset};
    f->icu->transitions_around(f->format, millis, &span.from, &span.to);
    int64_t atFrom = *offset, atTo = *offset;
    bool agree = span.from <= millis && millis < span.to;
    if (agree && span.from != -INFINITY) agree = f->icu->zone_offset(f->format, span.from, &atFrom) && atFrom == *offset;
    if (agree && span.to != INFINITY) agree = f->icu->zone_offset(f->format, span.to - 1, &atTo) && atTo == *offset;
    if (!agree) return true;
    if (f->spans.size() >= 4096) f->spans.clear();
    auto at = std::upper_bound(f->spans.begin(), f->spans.end(), span.from,
                               [](double t, const Format::Span& s) { return t < s.from; });
    f->lastSpan = static_cast<size_t>(f->spans.insert(at, span) - f->spans.begin());
    return true;
}

// The memo key of the instant, which decides the text alone; false when the
// text is not to be memoised.
bool text_key(Format* f, double millis, int64_t* key) {
    if (!(millis > -kKeyedRange && millis < kKeyedRange) || millis != floor(millis)) return false;
    if (f->key == CFIcuTextKey::kInstant) {
        *key = static_cast<int64_t>(millis);
        return true;
    }
    int64_t offset = 0;
    if (!offset_at(f, millis, &offset)) return false;
    int64_t local = static_cast<int64_t>(millis) + offset;
    int64_t day = local >= 0 ? local / kMillisPerDay : -((-local - 1) / kMillisPerDay) - 1;
    int64_t minute = (local - day * kMillisPerDay) / 60000;
    switch (f->key) {
    case CFIcuTextKey::kDay: *key = day; break;
    case CFIcuTextKey::kMinuteOfDay: *key = minute; break;
    default: *key = day * 1440 + minute; break;
    }
    return true;
}

Format::Memo& memo_slot(Format* f, int64_t key) {
    uint64_t k = static_cast<uint64_t>(key);
    if (f->key != CFIcuTextKey::kDay && f->key != CFIcuTextKey::kMinuteOfDay) k = (k * 0x9E3779B97F4A7C15ULL) >> 40;
    return f->memo[k % Format::kMemoSlots];
}

// The cache key of an ICU formatter.
struct FormatKey {
    std::string locale;
    CFDateFormatterStyle dateStyle, timeStyle;
    std::string zone;
    bool operator<(const FormatKey& o) const {
        if (dateStyle != o.dateStyle) return dateStyle < o.dateStyle;
        if (timeStyle != o.timeStyle) return timeStyle < o.timeStyle;
        if (int c = locale.compare(o.locale)) return c < 0;
        return zone < o.zone;
    }
};

}  // namespace

// The cached formatter for the key, opened on first use; null when ICU
// cannot open it. Never closed, so the cache lives in a table that is never
// destroyed; the formatters used last are found without building a key.
static Format* cached_format(const CFIcuDates* icu, const std::string& locale, CFDateFormatterStyle dateStyle,
                             CFDateFormatterStyle timeStyle, const std::string& zone) {
    struct Recent {
        const FormatKey* key;
        Format* format;
    };
    enum { kRecent = 4 };
    static Recent recent[kRecent] = {};
    for (int i = 0; i < kRecent && recent[i].key; ++i) {
        const FormatKey& k = *recent[i].key;
        if (k.dateStyle == dateStyle && k.timeStyle == timeStyle && k.locale == locale && k.zone == zone) {
            Recent hit = recent[i];
            for (int j = i; j > 0; --j) recent[j] = recent[j - 1];
            recent[0] = hit;
            return hit.format;
        }
    }

    static auto* cache = new std::map<FormatKey, Format*>();
    FormatKey key{locale, dateStyle, timeStyle, zone};
    auto it = cache->find(key);
    if (it == cache->end()) {
        auto* f = new (std::nothrow) Format;
        if (!f) return nullptr;
        f->icu = icu;
        f->format = icu->open(locale.c_str(), dateStyle, timeStyle, zone.c_str(), &f->key);
        if (!f->format) {
            delete f;
            return nullptr;
        }
        CFObjectInit(&f->object.header, kCFTypeIDDateFormatter, nullptr);  // never reaches zero
        f->object.format = f;
        it = cache->emplace(std::move(key), f).first;
    }
    for (int j = kRecent - 1; j > 0; --j) recent[j] = recent[j - 1];
    recent[0] = {&it->first, it->second};
    return it->second;
}

CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef, CFLocaleRef locale, CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle) EXPORT_MAIN_THREAD {
    if (dateStyle < kCFDateFormatterNoStyle || dateStyle > kCFDateFormatterFullStyle) return nullptr;
    if (timeStyle < kCFDateFormatterNoStyle || timeStyle > kCFDateFormatterFullStyle) return nullptr;
    if (dateStyle != kCFDateFormatterNoStyle || timeStyle != kCFDateFormatterNoStyle) {
        const CFIcuDates* icu = icu_dates();
        if (!icu) return nullptr;
        static const std::string* posix = new std::string("en_US_POSIX");
        Format* format = cached_format(icu, locale ? locale->identifier : *posix, dateStyle, timeStyle,
                                       zone_from_environment(icu));
        if (!format) return nullptr;
        // Formatters cannot be changed, so one object per ICU formatter serves.
        CFRetain(&format->object);
        return &format->object;
    }
    auto* f = static_cast<__CFDateFormatter*>(malloc(sizeof(__CFDateFormatter)));
    if (!f) return nullptr;
    CFObjectInit(&f->header, kCFTypeIDDateFormatter, formatter_finalize);
    f->format = nullptr;
    return f;
} EXPORT_END(CFDateFormatterCreate, nullptr)

// The date's text as ICU makes it, as UTF-8; null when ICU fails.
static CFStringRef format_text(const Format* f, double millis) {
    char stackUtf8[256];
    long n = f->icu->format(f->format, millis, stackUtf8, sizeof stackUtf8);
    if (n < 0) return nullptr;
    if (static_cast<size_t>(n) <= sizeof stackUtf8)
        return CFStringCreateWithValidUTF8(std::string_view(stackUtf8, static_cast<size_t>(n)));
    std::string utf8(static_cast<size_t>(n), '\0');
    if (f->icu->format(f->format, millis, utf8.data(), utf8.size()) != n) return nullptr;
    return CFStringCreateWithValidUTF8(utf8);
}

// The date's text in the formatter's locale and styles, as UTF-8; "" for a
// formatter without styles; null when ICU fails. Texts cannot be changed,
// so a memoised one is handed out again, retained.
CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef, CFDateFormatterRef f, CFDateRef d) EXPORT_MAIN_THREAD {
    if (!f || !d) return nullptr;
    if (!f->format) return CFStringCreateWithValidUTF8("");
    Format* format = f->format;
    double millis = (CFDateGetAbsoluteTime(d) + kCFSecondsFrom1970To2001) * 1000.0;
    int64_t key = 0;
    if (!text_key(format, millis, &key)) return format_text(format, millis);
    Format::Memo& slot = memo_slot(format, key);
    if (slot.text && slot.key == key) {
        CFRetain(slot.text);
        return slot.text;
    }
    CFStringRef text = format_text(format, millis);
    if (!text) return nullptr;
    if (CFStringGetBytes(text).size() <= Format::kMemoMaxBytes) {
        if (slot.text) CFRelease(slot.text);
        slot.key = key;
        CFRetain(text);
        slot.text = text;
    }
    return text;
} EXPORT_END(CFDateFormatterCreateStringWithDate, nullptr)
