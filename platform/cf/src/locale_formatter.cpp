// The current locale (from the process's environment) and date formatters on
// top of ICU. Listings make a locale, two formatters and two date texts per
// entry, so each step is cached: the locale while the environment names the
// same one, the ICU formatters for the life of the process (per locale,
// styles and time zone), and per formatter the texts of the dates it made
// last, which entries of one listing share.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/basictz.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include "core.h"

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
CFLocaleRef CFLocaleCopyCurrent(void) try {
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
} catch (const std::bad_alloc&) {
    return nullptr;
}

// The zone named by TZ (":Europe/Berlin", "America/New_York", or a path
// into the zoneinfo folder) when ICU knows it; "" means ICU's default zone.
static std::string zone_named(const char* tz) {
    if (!tz || !*tz) return "";
    std::string zone(tz[0] == ':' ? tz + 1 : tz);
    size_t folder = zone.find("zoneinfo/");
    if (zone[0] == '/' && folder != std::string::npos) zone = zone.substr(folder + strlen("zoneinfo/"));
    if (zone.empty() || zone.size() > 100) return "";
    for (unsigned char c : zone)
        if (c < 0x21 || c >= 0x7f) return "";
    std::vector<UChar> id(zone.size() + 1);
    u_charsToUChars(zone.c_str(), id.data(), static_cast<int32_t>(zone.size() + 1));
    UChar canonical[128];
    UBool isSystem = false;
    UErrorCode status = U_ZERO_ERROR;
    ucal_getCanonicalTimeZoneID(id.data(), -1, canonical, 128, &isSystem, &status);
    if (U_FAILURE(status) || !isSystem) return "";
    return zone;
}

// zone_named for the TZ of now, worked out again only when TZ has changed.
static const std::string& zone_from_environment() {
    static std::string* lastTz = new std::string();
    static std::string* zone = new std::string();
    static bool known = false, hadTz = false;
    const char* tz = getenv("TZ");
    if (!known || hadTz != (tz != nullptr) || (tz && *lastTz != tz)) {
        *zone = zone_named(tz);
        *lastTz = tz ? tz : "";
        hadTz = tz != nullptr;
        known = true;
    }
    return *zone;
}

static UDateFormatStyle icu_style(CFDateFormatterStyle style) {
    switch (style) {
    case kCFDateFormatterShortStyle: return UDAT_SHORT;
    case kCFDateFormatterMediumStyle: return UDAT_MEDIUM;
    case kCFDateFormatterLongStyle: return UDAT_LONG;
    case kCFDateFormatterFullStyle: return UDAT_FULL;
    default: return UDAT_NONE;
    }
}

namespace {

// What a formatter's text depends on, from the fields of its pattern: the
// local day (date fields only), the local minute of the day (hours,
// minutes and the AM/PM mark only), both, or for any other field (seconds,
// zone names, day periods) the instant itself.
enum class TextKey { kDay, kMinuteOfDay, kDayAndMinute, kInstant };

// Local days and minutes are worked out only for whole milliseconds within
// about 12,000 years of 1970, where a double holds them exactly.
const double kKeyedRange = 4e14;
const int64_t kMillisPerDay = 86400000;

// One ICU formatter with what it has learnt: the spans of time in which its
// zone keeps one offset from UTC, and the texts of the dates it made last.
struct Format {
    UDateFormat* format = nullptr;
    __CFDateFormatter object;  // handed out retained; the cache keeps a reference
    TextKey key = TextKey::kInstant;
    std::unique_ptr<icu::TimeZone> zone;  // the formatter's zone; null: key by instant
    const icu::BasicTimeZone* transitions = nullptr;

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

// The key kind of a pattern: letters outside quotes are fields.
TextKey key_of_pattern(const UChar* pattern, int32_t length) {
    static const char dateFields[] = "GyYuUrQqMLlwWdDFgEec";
    static const char timeFields[] = "hHkKma";
    bool date = false, time = false, quoted = false;
    for (int32_t i = 0; i < length; ++i) {
        UChar c = pattern[i];
        if (c == '\'') {
            quoted = !quoted;  // '' inside or outside quotes toggles twice
            continue;
        }
        if (quoted || !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) continue;
        if (strchr(dateFields, static_cast<char>(c))) date = true;
        else if (strchr(timeFields, static_cast<char>(c))) time = true;
        else return TextKey::kInstant;
    }
    if (date && time) return TextKey::kDayAndMinute;
    if (time) return TextKey::kMinuteOfDay;
    return TextKey::kDay;  // also a pattern of literals only
}

// Reads the formatter's pattern and zone to decide how its texts are keyed.
void learn_keying(Format* f) {
    UChar pattern[256];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = udat_toPattern(f->format, false, pattern, 256, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return;  // by instant
    f->key = key_of_pattern(pattern, length);
    if (f->key == TextKey::kInstant) return;
    // The C calendar of a formatter is ICU's Calendar.
    const auto* calendar = reinterpret_cast<const icu::Calendar*>(udat_getCalendar(f->format));
    f->zone.reset(calendar->getTimeZone().clone());
    f->transitions = dynamic_cast<const icu::BasicTimeZone*>(f->zone.get());
    if (!f->transitions) {
        f->zone.reset();
        f->key = TextKey::kInstant;
    }
}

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

    auto zone_offset = [f](double t, int64_t* out) {
        int32_t raw = 0, dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        f->zone->getOffset(t, false, raw, dst, status);
        *out = static_cast<int64_t>(raw) + dst;
        return U_SUCCESS(status);
    };
    if (!zone_offset(millis, offset)) return false;
    // The span between the transitions around the instant, kept when the
    // offset at both of its ends agrees.
    icu::TimeZoneTransition transition;
    Format::Span span{-INFINITY, INFINITY, *offset};
    if (f->transitions->getPreviousTransition(millis, true, transition)) span.from = transition.getTime();
    if (f->transitions->getNextTransition(millis, false, transition)) span.to = transition.getTime();
    int64_t atFrom = *offset, atTo = *offset;
    bool agree = span.from <= millis && millis < span.to;
    if (agree && span.from != -INFINITY) agree = zone_offset(span.from, &atFrom) && atFrom == *offset;
    if (agree && span.to != INFINITY) agree = zone_offset(span.to - 1, &atTo) && atTo == *offset;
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
    if (f->key == TextKey::kInstant) {
        *key = static_cast<int64_t>(millis);
        return true;
    }
    int64_t offset = 0;
    if (!offset_at(f, millis, &offset)) return false;
    int64_t local = static_cast<int64_t>(millis) + offset;
    int64_t day = local >= 0 ? local / kMillisPerDay : -((-local - 1) / kMillisPerDay) - 1;
    int64_t minute = (local - day * kMillisPerDay) / 60000;
    switch (f->key) {
    case TextKey::kDay: *key = day; break;
    case TextKey::kMinuteOfDay: *key = minute; break;
    default: *key = day * 1440 + minute; break;
    }
    return true;
}

Format::Memo& memo_slot(Format* f, int64_t key) {
    uint64_t k = static_cast<uint64_t>(key);
    if (f->key != TextKey::kDay && f->key != TextKey::kMinuteOfDay) k = (k * 0x9E3779B97F4A7C15ULL) >> 40;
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
static Format* cached_format(const std::string& locale, CFDateFormatterStyle dateStyle,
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
        std::vector<UChar> zoneId(zone.size() + 1);
        u_charsToUChars(zone.c_str(), zoneId.data(), static_cast<int32_t>(zone.size() + 1));
        UErrorCode status = U_ZERO_ERROR;
        UDateFormat* format =
            udat_open(icu_style(timeStyle), icu_style(dateStyle), locale.c_str(), zone.empty() ? nullptr : zoneId.data(),
                      zone.empty() ? 0 : -1, nullptr, 0, &status);
        if (U_FAILURE(status)) {
            if (format) udat_close(format);
            return nullptr;
        }
        auto* f = new (std::nothrow) Format;
        if (!f) {
            udat_close(format);
            return nullptr;
        }
        f->format = format;
        CFObjectInit(&f->object.header, kCFTypeIDDateFormatter, nullptr);  // never reaches zero
        f->object.format = f;
        learn_keying(f);
        it = cache->emplace(std::move(key), f).first;
    }
    for (int j = kRecent - 1; j > 0; --j) recent[j] = recent[j - 1];
    recent[0] = {&it->first, it->second};
    return it->second;
}

CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef, CFLocaleRef locale, CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle) try {
    if (dateStyle < kCFDateFormatterNoStyle || dateStyle > kCFDateFormatterFullStyle) return nullptr;
    if (timeStyle < kCFDateFormatterNoStyle || timeStyle > kCFDateFormatterFullStyle) return nullptr;
    if (dateStyle != kCFDateFormatterNoStyle || timeStyle != kCFDateFormatterNoStyle) {
        static const std::string* posix = new std::string("en_US_POSIX");
        Format* format = cached_format(locale ? locale->identifier : *posix, dateStyle, timeStyle,
                                       zone_from_environment());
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
} catch (const std::bad_alloc&) {
    return nullptr;
}

// The date's text as ICU makes it, as UTF-8; null when ICU fails.
static CFStringRef format_text(UDateFormat* format, UDate millis) {
    UChar stackText[64];
    std::vector<UChar> longText;
    UChar* text = stackText;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = udat_format(format, millis, text, 64, nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        longText.resize(static_cast<size_t>(n) + 1);
        text = longText.data();
        status = U_ZERO_ERROR;
        n = udat_format(format, millis, text, static_cast<int32_t>(longText.size()), nullptr, &status);
    }
    if (U_FAILURE(status)) return nullptr;
    char stackUtf8[256];
    int32_t utf8Length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(stackUtf8, sizeof stackUtf8, &utf8Length, text, n, &status);
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING)
        return CFStringCreateWithValidUTF8(std::string_view(stackUtf8, static_cast<size_t>(utf8Length)));
    if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) return nullptr;
    std::string utf8(static_cast<size_t>(utf8Length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), utf8Length, nullptr, text, n, &status);
    if (U_FAILURE(status)) return nullptr;
    return CFStringCreateWithValidUTF8(utf8);
}

// The date's text in the formatter's locale and styles, as UTF-8; "" for a
// formatter without styles; null when ICU fails. Texts cannot be changed,
// so a memoised one is handed out again, retained.
CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef, CFDateFormatterRef f, CFDateRef d) try {
    if (!f || !d) return nullptr;
    if (!f->format) return CFStringCreateWithValidUTF8("");
    Format* format = f->format;
    UDate millis = (CFDateGetAbsoluteTime(d) + kCFSecondsFrom1970To2001) * 1000.0;
    int64_t key = 0;
    if (!text_key(format, millis, &key)) return format_text(format->format, millis);
    Format::Memo& slot = memo_slot(format, key);
    if (slot.text && slot.key == key) {
        CFRetain(slot.text);
        return slot.text;
    }
    CFStringRef text = format_text(format->format, millis);
    if (!text) return nullptr;
    if (CFStringGetBytes(text).size() <= Format::kMemoMaxBytes) {
        if (slot.text) CFRelease(slot.text);
        slot.key = key;
        CFRetain(text);
        slot.text = text;
    }
    return text;
} catch (const std::bad_alloc&) {
    return nullptr;
}
