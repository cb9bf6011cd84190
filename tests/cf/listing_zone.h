// Listing dates are wall-clock times of the process's zone: the listing
// tests parse them in a zone other than UTC, and put the zone back after.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

class ListingZoneTest : public ::testing::Test {
protected:
    std::string savedTZ;
    bool hadTZ = false;
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTZ = tz != nullptr;
        if (tz) savedTZ = tz;
        setenv("TZ", "America/New_York", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTZ) setenv("TZ", savedTZ.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};
