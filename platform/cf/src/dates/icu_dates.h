// The ICU side of the date formatters. It lives in a module of its own,
// libcf_dates.so beside libcf.so, which libcf loads on the first formatter:
// ICU's libraries take about 2 ms to load and relocate, and most runs of a
// program never format a date. The module holds only ICU calls; caches and
// memos stay in libcf.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What a formatter's text depends on, from the fields of its pattern: the
// local day (date fields only), the local minute of the day (hours,
// minutes and the AM/PM mark only), both, or for any other field (seconds,
// zone names, day periods) the instant itself.
enum class CFIcuTextKey : int { kDay, kMinuteOfDay, kDayAndMinute, kInstant };

struct CFIcuFormat;  // one ICU date formatter with its zone

struct CFIcuDates {
    // True when ICU knows the zone id (an Olson name) as a system zone.
    bool (*zone_is_system)(const char* zone);
    // A formatter for an ICU locale id, the styles (CFDateFormatterStyle
    // values) and a zone id ("" for ICU's default zone); null when ICU
    // cannot open it. *key tells what its texts depend on; a key other than
    // kInstant comes with a zone that zone_offset and transitions_around
    // answer for. Formatters are never closed.
    CFIcuFormat* (*open)(const char* locale, int dateStyle, int timeStyle, const char* zone, CFIcuTextKey* key);
    // The zone's offset from UTC, in milliseconds, at the UTC instant;
    // false when ICU fails.
    bool (*zone_offset)(const CFIcuFormat* format, double millis, int64_t* offset);
    // The zone's transitions around the instant: the last one at or before
    // it (or -infinity) and the first one after it (or +infinity).
    void (*transitions_around)(const CFIcuFormat* format, double millis, double* from, double* to);
    // The instant's text as UTF-8 into out (capacity bytes, no terminator):
    // its length in bytes, which when above capacity asks for a larger
    // buffer; -1 when ICU fails.
    long (*format)(const CFIcuFormat* format, double millis, char* out, size_t capacity);
};

// The module's one entry point, looked up by this name.
#define CF_ICU_DATES_ENTRY "cf_icu_dates_v1"
extern "C" const CFIcuDates* cf_icu_dates_v1(void);
