// Dates, the current locale from the environment and the short date and
// time formatters, in a time zone other than UTC.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "cf.h"

namespace {

// Saves and restores the locale and time-zone variables around each test.
class DatesTest : public ::testing::Test {
protected:
    static constexpr const char* kVariables[] = {"LANG", "LC_ALL", "LC_TIME", "TZ"};
    std::string saved[4];
    bool wasSet[4] = {};

    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            const char* v = getenv(kVariables[i]);
            wasSet[i] = v != nullptr;
            if (v) saved[i] = v;
        }
        unsetenv("LC_ALL");
        unsetenv("LC_TIME");
        setenv("LANG", "C.UTF-8", 1);
        setenv("TZ", "America/New_York", 1);
        tzset();
    }
    void TearDown() override {
        for (int i = 0; i < 4; ++i) {
            if (wasSet[i]) setenv(kVariables[i], saved[i].c_str(), 1);
            else unsetenv(kVariables[i]);
        }
        tzset();
    }
};

// 2009-01-15 22:30 in the process's time zone.
CFAbsoluteTime local_evening() {
    struct tm tm = {};
    tm.tm_year = 109;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = 22;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm)) - static_cast<double>(kCFAbsoluteTimeIntervalSince1970);
}

// The date's text with the current locale and the given styles, made the
// way the listing renderer makes it.
std::string format(CFAbsoluteTime at, CFDateFormatterStyle dateStyle, CFDateFormatterStyle timeStyle) {
    CFLocaleRef locale = CFLocaleCopyCurrent();
    CFDateFormatterRef f = CFDateFormatterCreate(nullptr, locale, dateStyle, timeStyle);
    CFDateRef date = CFDateCreate(nullptr, at);
    CFStringRef text = CFDateFormatterCreateStringWithDate(nullptr, f, date);
    std::string result = text ? CFStringGetCStringPtr(text, kCFStringEncodingUTF8) : "(null)";
    if (text) CFRelease(text);
    CFRelease(date);
    CFRelease(f);
    CFRelease(locale);
    return result;
}

}  // namespace

TEST_F(DatesTest, DateObjects) {
    CFDateRef d = CFDateCreate(nullptr, 12345.5);
    EXPECT_EQ(CFGetTypeID(d), CFDateGetTypeID());
    EXPECT_EQ(CFDateGetAbsoluteTime(d), 12345.5);
    CFRelease(d);
    double now = static_cast<double>(time(nullptr)) - static_cast<double>(kCFAbsoluteTimeIntervalSince1970);
    EXPECT_NEAR(CFAbsoluteTimeGetCurrent(), now, 2.0);
}

TEST_F(DatesTest, ShortStylesFollowTheLocaleOfTheEnvironment) {
    CFAbsoluteTime at = local_evening();
    struct Case {
        const char* lang;
        const char* lcTime;
        const char* lcAll;
        const char* date;
        const char* time;  // prefix; a 12-hour clock adds its PM mark
        bool pm;
    } cases[] = {
        {"C.UTF-8", nullptr, nullptr, "1/15/09", "10:30", true},
        {"C", nullptr, nullptr, "1/15/09", "10:30", true},
        {"POSIX", nullptr, nullptr, "1/15/09", "10:30", true},
        {nullptr, nullptr, nullptr, "1/15/09", "10:30", true},
        {"de_DE.UTF-8", nullptr, nullptr, "15.01.09", "22:30", false},
        {"C.UTF-8", "de_DE.UTF-8", nullptr, "15.01.09", "22:30", false},   // LC_TIME before LANG
        {"de_DE.UTF-8", "de_DE.UTF-8", "C", "1/15/09", "10:30", true},     // LC_ALL before both
        {"de_DE.UTF-8", nullptr, "", "15.01.09", "22:30", false},          // an empty LC_ALL is unset
        {"de_DE@euro", nullptr, nullptr, "15.01.09", "22:30", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LANG=") + (c.lang ? c.lang : "-") + " LC_TIME=" + (c.lcTime ? c.lcTime : "-") +
                     " LC_ALL=" + (c.lcAll ? c.lcAll : "-"));
        auto set = [](const char* name, const char* value) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        };
        set("LANG", c.lang);
        set("LC_TIME", c.lcTime);
        set("LC_ALL", c.lcAll);
        EXPECT_EQ(format(at, kCFDateFormatterShortStyle, kCFDateFormatterNoStyle), c.date);
        std::string time = format(at, kCFDateFormatterNoStyle, kCFDateFormatterShortStyle);
        EXPECT_EQ(time.rfind(c.time, 0), 0u) << time;
        if (c.pm) {
            EXPECT_EQ(time.substr(time.size() - 2), "PM") << time;
        } else {
            EXPECT_EQ(time, c.time);
        }
    }
}

TEST_F(DatesTest, TimeZoneComesFromTZ) {
    // 2009-01-16 03:30 UTC.
    CFAbsoluteTime at = 253769400.0;
    setenv("LANG", "de_DE.UTF-8", 1);
    struct Case {
        const char* tz;
        const char* date;
        const char* time;
    } cases[] = {
        {"America/New_York", "15.01.09", "22:30"},
        {":Europe/Berlin", "16.01.09", "04:30"},
        {"/usr/share/zoneinfo/Asia/Tokyo", "16.01.09", "12:30"},
        {"UTC", "16.01.09", "03:30"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(format(at, kCFDateFormatterShortStyle, kCFDateFormatterNoStyle), c.date) << c.tz;
        EXPECT_EQ(format(at, kCFDateFormatterNoStyle, kCFDateFormatterShortStyle), c.time) << c.tz;
    }
}

TEST_F(DatesTest, FormatterWithoutStylesGivesEmptyText) {
    EXPECT_EQ(format(local_evening(), kCFDateFormatterNoStyle, kCFDateFormatterNoStyle), "");
    CFLocaleRef locale = CFLocaleCopyCurrent();
    EXPECT_EQ(CFDateFormatterCreate(nullptr, locale, 7, kCFDateFormatterNoStyle), nullptr);
    CFRelease(locale);
}

namespace {

// The German short styles are plain day.month.two-digit-year and 24-hour
// time, so the C library's local time gives an independent reference.
std::string strftime_local(CFAbsoluteTime at, const char* pattern) {
    time_t t = static_cast<time_t>(at + static_cast<double>(kCFAbsoluteTimeIntervalSince1970));
    struct tm tm = {};
    localtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, pattern, &tm);
    return text;
}

}  // namespace

// Formatters remember the texts they made by local day and minute; across a
// change of the zone's offset, and in either direction of time, every text
// must still be the one the local time gives.
TEST_F(DatesTest, RememberedTextsFollowDaylightSavingChanges) {
    setenv("LANG", "de_DE.UTF-8", 1);
    // 2026-03-08 07:00 and 2026-11-01 06:00 UTC: New York's two changes.
    const CFAbsoluteTime changes[] = {
        1772953200.0 - static_cast<double>(kCFAbsoluteTimeIntervalSince1970),
        1793512800.0 - static_cast<double>(kCFAbsoluteTimeIntervalSince1970),
    };
    for (CFAbsoluteTime change : changes) {
        for (int direction : {1, -1}) {
            for (int step = -206; step <= 206; ++step) {
                CFAbsoluteTime at = change + direction * step * 7 * 60.0 + 13;
                SCOPED_TRACE(at);
                EXPECT_EQ(format(at, kCFDateFormatterShortStyle, kCFDateFormatterNoStyle),
                          strftime_local(at, "%d.%m.%y"));
                EXPECT_EQ(format(at, kCFDateFormatterNoStyle, kCFDateFormatterShortStyle),
                          strftime_local(at, "%H:%M"));
            }
        }
    }
}
