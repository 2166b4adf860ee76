// Calendar arithmetic of the clock class: seconds to dates across leap
// rules, the validity test's limits, and the round trip.
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/rtc.h>
#include <tests/kernel/framework/xtest.h>

// Two table-driven tests check the conversions between seconds and calendar fields, and which
// field values pass as a date. The first turns each seconds value into fields, compares them with
// the table, then feeds the same structure back and expects the starting value. The second changes
// one field at a time in a good date.
static void rtc_seconds_to_dates(xtest *t) {
    static const struct {
        unsigned long secs;
        // Years count from 1900, months and weekdays from 0 (Sunday), but yday from 1: 1 March
        // 2100 is 31 + 28 + 1 = 60.
        int year, mon, mday, hour, min, sec, wday, yday;
    } cases[] = {
        { 0, 70, 0, 1, 0, 0, 0, 4, 1 },                  // a Thursday
        { 951782400, 100, 1, 29, 0, 0, 0, 2, 60 },       // 2000 is a leap year
        { 4107542400ul, 200, 2, 1, 0, 0, 0, 1, 60 },     // 2100 is not
        { 1230767999, 108, 11, 31, 23, 59, 59, 3, 366 }, // the last second of 2008
        { 1230768000, 109, 0, 1, 0, 0, 0, 4, 1 },
        { 4294967295ul, 206, 1, 7, 6, 28, 15, 0, 38 },
    };
    for (const auto &c : cases) {
        rtc_calendar_time tm = {};
        rtc_time_to_tm(c.secs, &tm);
        if (tm.tm_year != c.year || tm.tm_mon != c.mon || tm.tm_mday != c.mday ||
            tm.tm_hour != c.hour || tm.tm_min != c.min || tm.tm_sec != c.sec ||
            tm.tm_wday != c.wday || tm.tm_yday != c.yday)
            xtest_fail(t, __FILE__, __LINE__, "%lu: %d-%d-%d %d:%d:%d wday %d yday %d", c.secs,
                       tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       tm.tm_wday, tm.tm_yday);
        // Starts nonzero so that the case for second 0 fails if nothing is stored.
        unsigned long back = 1;
        XT_EXPECT_EQ(t, rtc_tm_to_time(&tm, &back), 0);
        XT_EXPECT_EQ(t, back, c.secs);
        XT_EXPECT_EQ(t, rtc_valid_tm(&tm), 0);
    }
    XT_EXPECT_EQ(t, rtc_month_days(1, 2000), 29);
    XT_EXPECT_EQ(t, rtc_month_days(1, 2100), 28);
    XT_EXPECT_EQ(t, rtc_month_days(11, 2009), 31);
    // Unlike tm_yday, this count starts at 0, and the year is given in full: 1 March 2009 is 31 +
    // 28 = 59.
    XT_EXPECT_EQ(t, rtc_year_days(1, 0, 2009), 0);
    XT_EXPECT_EQ(t, rtc_year_days(31, 11, 2008), 365);
    XT_EXPECT_EQ(t, rtc_year_days(1, 2, 2009), 59);
}

static void rtc_validity(xtest *t) {
    // Field by field from a valid 2009-06-15 12:30:30.
    static const struct {
        // field is an int index into the structure: 0 seconds, 3 day, 5 year.
        int field, value, result;
    } cases[] = {
        { 5, 69, -EINVAL }, { 5, 70, 0 }, { 4, 12, -EINVAL }, { 4, -1, -EINVAL },
        { 3, 0, -EINVAL },  { 3, 31, -EINVAL }, { 3, 30, 0 }, { 2, 24, -EINVAL },
        { 2, -1, -EINVAL }, { 1, 60, -EINVAL }, { 0, 60, -EINVAL }, { 0, 59, 0 },
        { 6, -1, 0 }, { 7, 400, 0 }, // week and year days are not looked at
    };
    for (const auto &c : cases) {
        // Rebuilt on each pass so that only one field differs. June has 30 days, so day 31 must
        // fail.
        rtc_calendar_time tm = { 30, 30, 12, 15, 5, 109, 1, 166, 0 };
        ((int *)&tm)[c.field] = c.value;
        int r = rtc_valid_tm(&tm);
        if (r != c.result)
            xtest_fail(t, __FILE__, __LINE__, "field %d = %d: %d, want %d", c.field, c.value, r,
                       c.result);
    }
    rtc_calendar_time feb = { 0, 0, 0, 29, 1, 101, 0, 0, 0 }; // 2001
    XT_EXPECT_EQ(t, rtc_valid_tm(&feb), -EINVAL);
    // Only the year changes, so the leap rule alone decides the result.
    feb.tm_year = 100;
    XT_EXPECT_EQ(t, rtc_valid_tm(&feb), 0);
}

XTEST_SUITE(rtc_lib, XTEST_CASE(rtc_seconds_to_dates), XTEST_CASE(rtc_validity));
