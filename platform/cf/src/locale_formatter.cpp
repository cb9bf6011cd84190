// The current locale (from the process's environment) and date formatters on
// top of ICU. Opening an ICU formatter costs far more than formatting with
// it, and listings create one per entry, so the ICU formatters are cached for
// the life of the process, per locale, styles and time zone.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include "core.h"

struct __CFLocale {
    CFObjectHeader header;
    std::string identifier;  // ICU locale id, e.g. "de_DE" or "en_US_POSIX"
};

struct __CFDateFormatter {
    CFObjectHeader header;
    UDateFormat* format;  // owned by the cache; null when both styles are none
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

// The first of LC_ALL, LC_TIME and LANG that is set and not empty decides.
CFLocaleRef CFLocaleCopyCurrent(void) {
    const char* name = nullptr;
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = getenv(var);
        if (value && *value) {
            name = value;
            break;
        }
    }
    auto* locale = new (std::nothrow) __CFLocale;
    if (!locale) return nullptr;
    CFObjectInit(&locale->header, kCFTypeIDLocale, locale_finalize);
    locale->identifier = icu_locale_from_posix(name);
    return locale;
}

// The zone named by TZ (":Europe/Berlin", "America/New_York", or a path
// into the zoneinfo folder) when ICU knows it; "" means ICU's default zone.
static std::string zone_from_environment() {
    const char* tz = getenv("TZ");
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

static UDateFormatStyle icu_style(CFDateFormatterStyle style) {
    switch (style) {
    case kCFDateFormatterShortStyle: return UDAT_SHORT;
    case kCFDateFormatterMediumStyle: return UDAT_MEDIUM;
    case kCFDateFormatterLongStyle: return UDAT_LONG;
    case kCFDateFormatterFullStyle: return UDAT_FULL;
    default: return UDAT_NONE;
    }
}

// The cached ICU formatter for the key, opened on first use; null when ICU
// cannot open it. Never closed, so the cache lives in a table that is never
// destroyed.
static UDateFormat* cached_format(const std::string& locale, CFDateFormatterStyle dateStyle,
                                  CFDateFormatterStyle timeStyle, const std::string& zone) {
    static auto* cache = new std::map<std::string, UDateFormat*>();
    std::string key = locale + '\n' + std::to_string(dateStyle) + '\n' + std::to_string(timeStyle) + '\n' + zone;
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    std::vector<UChar> zoneId(zone.size() + 1);
    u_charsToUChars(zone.c_str(), zoneId.data(), static_cast<int32_t>(zone.size() + 1));
    UErrorCode status = U_ZERO_ERROR;
    UDateFormat* format = udat_open(icu_style(timeStyle), icu_style(dateStyle), locale.c_str(),
                                    zone.empty() ? nullptr : zoneId.data(), zone.empty() ? 0 : -1, nullptr, 0, &status);
    if (U_FAILURE(status)) {
        if (format) udat_close(format);
        return nullptr;
    }
    cache->emplace(key, format);
    return format;
}

CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef, CFLocaleRef locale, CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle) {
    if (dateStyle < kCFDateFormatterNoStyle || dateStyle > kCFDateFormatterFullStyle) return nullptr;
    if (timeStyle < kCFDateFormatterNoStyle || timeStyle > kCFDateFormatterFullStyle) return nullptr;
    UDateFormat* format = nullptr;
    if (dateStyle != kCFDateFormatterNoStyle || timeStyle != kCFDateFormatterNoStyle) {
        std::string id = locale ? locale->identifier : "en_US_POSIX";
        format = cached_format(id, dateStyle, timeStyle, zone_from_environment());
        if (!format) return nullptr;
    }
    auto* f = static_cast<__CFDateFormatter*>(malloc(sizeof(__CFDateFormatter)));
    if (!f) return nullptr;
    CFObjectInit(&f->header, kCFTypeIDDateFormatter, formatter_finalize);
    f->format = format;
    return f;
}

// The date's text in the formatter's locale and styles, as UTF-8; "" for a
// formatter without styles; null when ICU fails.
CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef, CFDateFormatterRef f, CFDateRef d) {
    if (!f || !d) return nullptr;
    if (!f->format) return CFStringCreateWithValidUTF8("");
    UDate millis = (CFDateGetAbsoluteTime(d) + kCFSecondsFrom1970To2001) * 1000.0;
    std::vector<UChar> text(64);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = udat_format(f->format, millis, text.data(), static_cast<int32_t>(text.size()), nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        text.resize(static_cast<size_t>(n) + 1);
        status = U_ZERO_ERROR;
        n = udat_format(f->format, millis, text.data(), static_cast<int32_t>(text.size()), nullptr, &status);
    }
    if (U_FAILURE(status)) return nullptr;
    int32_t utf8Length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &utf8Length, text.data(), n, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return nullptr;
    std::string utf8(static_cast<size_t>(utf8Length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), utf8Length, nullptr, text.data(), n, &status);
    if (U_FAILURE(status)) return nullptr;
    return CFStringCreateWithValidUTF8(utf8);
}
