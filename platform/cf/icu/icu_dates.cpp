// The date formatters' ICU calls, built as the module libcf loads when it
// makes its first date formatter (see icu_dates.h).
#include <math.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include <unicode/basictz.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include "cf.h"
#include "dates/icu_dates.h"
#include "export_boundary.h"

// A formatter handle: open makes it, learn_keying fills in the zone and format turns instants into
// text with it. zone_offset and transitions_around use the zone pointers without a null check, so
// they may be called only when open gave a key other than kInstant.
struct CFIcuFormat {
    UDateFormat* format = nullptr;
    std::unique_ptr<icu::TimeZone> zone;  // the formatter's zone; null for texts keyed by instant
    // Not owned: the object in zone seen as its subclass. After learn_keying both are set or both
    // are null.
    const icu::BasicTimeZone* transitions = nullptr;
};

namespace {

// The terminating NUL is converted too, so callers can pass the result to ICU with length -1.
std::vector<UChar> uchars(const char* ascii) {
    size_t n = strlen(ascii);
    std::vector<UChar> text(n + 1);
    u_charsToUChars(ascii, text.data(), static_cast<int32_t>(n + 1));
    return text;
}

bool zone_is_system(const char* zone) try {
    std::vector<UChar> id = uchars(zone);
    UChar canonical[128];
    UBool isSystem = false;
    UErrorCode status = U_ZERO_ERROR;
    // Success alone is not enough: ICU also normalises custom ids such as "GMT+5", and leaves
    // isSystem false for them.
    ucal_getCanonicalTimeZoneID(id.data(), -1, canonical, 128, &isSystem, &status);
    return U_SUCCESS(status) && isSystem;
} catch (const std::bad_alloc&) {
    return false;
}

UDateFormatStyle icu_style(int style) {
    // The values cannot be cast across, since ICU numbers its styles from full (0) to short (3).
    switch (style) {
    case kCFDateFormatterShortStyle: return UDAT_SHORT;
    case kCFDateFormatterMediumStyle: return UDAT_MEDIUM;
    case kCFDateFormatterLongStyle: return UDAT_LONG;
    case kCFDateFormatterFullStyle: return UDAT_FULL;
    default: return UDAT_NONE;
    }
}

// The key kind of a pattern: letters outside quotes are fields.
CFIcuTextKey key_of_pattern(const UChar* pattern, int32_t length) {
    // A letter in neither list, such as seconds or a zone name, makes the text depend on the exact
    // instant. So "MMM d, y" gives kDay, "h:mm a" kMinuteOfDay, and "h:mm:ss a" stops at the s
    // with kInstant.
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
        else return CFIcuTextKey::kInstant;
    }
    if (date && time) return CFIcuTextKey::kDayAndMinute;
    if (time) return CFIcuTextKey::kMinuteOfDay;
    return CFIcuTextKey::kDay;  // also a pattern of literals only
}

// Reads the formatter's pattern and zone to decide how its texts are keyed.
CFIcuTextKey learn_keying(CFIcuFormat* f) {
    UChar pattern[256];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = udat_toPattern(f->format, false, pattern, 256, &status);
    // A pattern that does not fit with its terminator is not examined; kInstant assumes nothing
    // about it.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return CFIcuTextKey::kInstant;
    CFIcuTextKey key = key_of_pattern(pattern, length);
    if (key == CFIcuTextKey::kInstant) return key;
    // The C calendar of a formatter is ICU's Calendar.
    const auto* calendar = reinterpret_cast<const icu::Calendar*>(udat_getCalendar(f->format));
    // Cloned because the calendar keeps ownership of the zone it returns.
    f->zone.reset(calendar->getTimeZone().clone());
    f->transitions = dynamic_cast<const icu::BasicTimeZone*>(f->zone.get());
    if (f->transitions) return key;
    f->zone.reset();
    return CFIcuTextKey::kInstant;
}

CFIcuFormat* open(const char* locale, int dateStyle, int timeStyle, const char* zone, CFIcuTextKey* key) try {
    std::vector<UChar> zoneId = uchars(zone);
    UErrorCode status = U_ZERO_ERROR;
    // udat_open takes the time style before the date style. An empty zone is passed as null, which
    // selects ICU's default zone.
    UDateFormat* format = udat_open(icu_style(timeStyle), icu_style(dateStyle), locale,
                                    *zone ? zoneId.data() : nullptr, *zone ? -1 : 0, nullptr, 0, &status);
    if (U_FAILURE(status)) {
        if (format) udat_close(format);
        return nullptr;
    }
    // A throwing new would jump to the handler below, where format is out of scope and could not
    // be closed.
    auto* f = new (std::nothrow) CFIcuFormat;
    if (!f) {
        udat_close(format);
        return nullptr;
    }
    f->format = format;
    *key = learn_keying(f);
    return f;
} catch (const std::bad_alloc&) {
    return nullptr;
}

bool zone_offset(const CFIcuFormat* f, double millis, int64_t* offset) {
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // false means millis is UTC, not local time. Both parts are in milliseconds: New York in
    // summer gives -18000000 + 3600000 = -14400000.
    f->zone->getOffset(millis, false, raw, dst, status);
    *offset = static_cast<int64_t>(raw) + dst;
    return U_SUCCESS(status);
}

// Gives the span from <= millis < to without a zone transition; an instant exactly on a transition
// belongs to the span it starts. A side without a transition stays infinite.
void transitions_around(const CFIcuFormat* f, double millis, double* from, double* to) {
    icu::TimeZoneTransition transition;
    *from = -INFINITY;
    *to = INFINITY;
    if (f->transitions->getPreviousTransition(millis, true, transition)) *from = transition.getTime();
    if (f->transitions->getNextTransition(millis, false, transition)) *to = transition.getTime();
}

long format(const CFIcuFormat* f, double millis, char* out, size_t capacity) try {
    UChar stackText[64];
    std::vector<UChar> longText;
    UChar* text = stackText;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = udat_format(f->format, millis, text, 64, nullptr, &status);
    // n is then the full length without the NUL. The status must be cleared before the retry,
    // since ICU calls return at once on a failed status.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        longText.resize(static_cast<size_t>(n) + 1);
        text = longText.data();
        status = U_ZERO_ERROR;
        n = udat_format(f->format, millis, text, static_cast<int32_t>(longText.size()), nullptr, &status);
    }
    if (U_FAILURE(status)) return -1;
    int32_t length = 0;
    status = U_ZERO_ERROR;
    int32_t room = capacity > INT32_MAX ? INT32_MAX : static_cast<int32_t>(capacity);
    u_strToUTF8(out, room, &length, text, n, &status);
    // On overflow length is still the full UTF-8 size, so a result above capacity tells the caller
    // that the text was cut: 12 bytes into room for 10 returns 12. At exactly capacity the text is
    // whole but has no NUL.
    if (U_SUCCESS(status) || status == U_BUFFER_OVERFLOW_ERROR) return length;
    return -1;
} catch (const std::bad_alloc&) {
    return -1;
}

// Filled by position, so the order must follow the members of CFIcuDates.
const CFIcuDates kDates = {zone_is_system, open, zone_offset, transitions_around, format};

}  // namespace

// C linkage keeps the name unmangled for lookup in the loaded module. The table is static, so the
// caller does not free it.
extern "C" __attribute__((visibility("default"))) const CFIcuDates* cf_icu_dates_v1(void) EXPORT_ANY_THREAD {
    return &kDates;
} EXPORT_END(cf_icu_dates_v1, nullptr)
