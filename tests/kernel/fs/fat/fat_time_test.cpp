// FAT time stamps: encoding and decoding of dates and times, the leap
// day, the 1980 floor, odd seconds in the hundredths, the time zone.
#include <tests/kernel/framework/xtest.h>
#include <xumel/time.h>

#include <fs/fat/fat_internal.h>

// Checks the FAT time stamp conversions in both directions against tables and against running
// counts of seconds since 1970. Expected stamps are packed here by hand: the date as years since
// 1980, month and day, the time as hours, minutes and two-second units, so an odd second shows up
// only in the separate hundredths byte. Most checks encode a time, compare the fields, then decode
// them and expect the same second. They share the kernel's global time zone, so a case that
// changes it saves it first and restores it at its end.
static u16 fat_date(int year, int month, int day) { return (u16)((year - 1980) << 9 | month << 5 | day); }
static u16 fat_clock(int h, int m, int s) { return (u16)(h << 11 | m << 5 | s / 2); }

static void fat_time_encode_cases(xtest *t) {
    // The hundredths byte runs past 99 because it also carries the odd second: 12:34:57.25 is
    // stored as 12:34:56 with 100 + 25 = 125. The last row does the same at the largest signed
    // 32-bit time, 03:14:07, stored as 03:14:06 and 100.
    static const struct {
        s32 secs, nsec;
        u16 date, time;
        u8 cs;
    } cases[] = {
        {315532800, 0, fat_date(1980, 1, 1), 0, 0},
        {315532799, 0, fat_date(1980, 1, 1), 0, 0}, // before 1980: its first second
        {0, 0, fat_date(1980, 1, 1), 0, 0},
        {951827696, 0, fat_date(2000, 2, 29), fat_clock(12, 34, 56), 0},
        {951827697, 250000000, fat_date(2000, 2, 29), fat_clock(12, 34, 56), 125},
        {951868800, 0, fat_date(2000, 3, 1), 0, 0},
        {1104537598, 0, fat_date(2004, 12, 31), fat_clock(23, 59, 58), 0},
        {1798502400, 0, fat_date(2026, 12, 29), 0, 0},
        {0x7fffffff, 0, fat_date(2038, 1, 19), fat_clock(3, 14, 7), 100},
    };
    fat_volume sbi = {};
    // With UTC chosen, the expected values don't depend on the time zone the kernel runs with.
    sbi.options.tz_utc = 1;
    for (const auto &c : cases) {
        timespec ts = {c.secs, c.nsec};
        u16 time, date;
        u8 cs;
        fat_time_unix2fat(&sbi, &ts, &time, &date, &cs);
        XT_EXPECT_EQ(t, date, c.date);
        XT_EXPECT_EQ(t, time, c.time);
        XT_EXPECT_EQ(t, cs, c.cs);
        // A time before 1980 was raised to the floor when encoded, so it can't come back as
        // itself.
        if (c.secs < 315532800)
            continue;
        timespec back;
        fat_time_to_unix(&sbi, &back, time, date, cs);
        XT_EXPECT_EQ(t, back.tv_sec, c.secs);
        // The hundredths byte counts units of 10 ms, so the expected nanoseconds are cut down to a
        // multiple of 10000000.
        XT_EXPECT_EQ(t, back.tv_nsec, c.nsec / 10000000 * 10000000);
    }
}

static void fat_time_decode_cases(xtest *t) {
    // The last row pins how an impossible month decodes: month 13 adds no days for the months
    // before it, but still counts as past February in a leap year. 1996 starts at 820454400, and
    // one leap day of 86400 gives 820540800.
    static const struct {
        u16 date, time;
        s32 secs;
    } cases[] = {
        {fat_date(1990, 0, 0), 0, 631152000},  // month 0, day 0: 1 January
        {fat_date(1980, 1, 1), fat_clock(0, 0, 2), 315532802},
        {fat_date(1996, 2, 29), 0, 825552000}, // a leap day
        {fat_date(1996, 3, 1), 0, 825638400},
        {(u16)((16 << 9) | (13 << 5) | 1), 0, 820540800}, // month 13: the leap day only
    };
    fat_volume sbi = {};
    sbi.options.tz_utc = 1;
    for (const auto &c : cases) {
        timespec ts;
        fat_time_to_unix(&sbi, &ts, c.time, c.date, 0);
        XT_EXPECT_EQ(t, ts.tv_sec, c.secs);
        XT_EXPECT_EQ(t, ts.tv_nsec, 0);
    }
}

// Local time unless tz=UTC: two hours east of UTC, noon UTC is 14:00.
static void fat_time_zone(xtest *t) {
    timezone saved = kernel_timezone;
    // The field counts minutes west of UTC, so east is negative.
    kernel_timezone.tz_minuteswest = -120;
    fat_volume sbi = {};
    timespec ts = {951825600, 0}, back;
    u16 time, date;
    // The hundredths are optional: a null pointer leaves them out.
    fat_time_unix2fat(&sbi, &ts, &time, &date, nullptr);
    XT_EXPECT_EQ(t, time, fat_clock(14, 0, 0));
    XT_EXPECT_EQ(t, date, fat_date(2000, 2, 29));
    fat_time_to_unix(&sbi, &back, time, date, 0);
    XT_EXPECT_EQ(t, back.tv_sec, ts.tv_sec);
    // The zone stays at -120 here, so getting 12:00 shows that the option overrides it.
    sbi.options.tz_utc = 1;
    fat_time_unix2fat(&sbi, &ts, &time, &date, nullptr);
    XT_EXPECT_EQ(t, time, fat_clock(12, 0, 0));
    kernel_timezone = saved;
}

// Every day of a leap year and the year after, at 23:59:58: each month's
// first and last day encoded in their month, and back to the same time.
static void fat_time_every_day(xtest *t) {
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    fat_volume sbi = {};
    sbi.options.tz_utc = 1;
    // 58 is an even second, so the time survives the trip without hundredths, and it is the last
    // such second of the day, where a slip would land in the next date.
    s32 secs = 946684800 + 86398; // 2000-01-01 23:59:58
    for (int year = 2000; year <= 2001; year++) {
        for (int month = 1; month <= 12; month++) {
            const int days = month == 2 && year == 2001 ? 28 : month_days[month - 1];
            // The seconds advance with each day and are never reset, so they run on across months
            // and into 2001.
            for (int day = 1; day <= days; day++, secs += 86400) {
                timespec ts = {secs, 0}, back;
                u16 time, date;
                fat_time_unix2fat(&sbi, &ts, &time, &date, nullptr);
                XT_EXPECT_EQ(t, date, fat_date(year, month, day));
                XT_EXPECT_EQ(t, time, fat_clock(23, 59, 58));
                fat_time_to_unix(&sbi, &back, time, date, 0);
                XT_EXPECT_EQ(t, back.tv_sec, secs);
            }
        }
    }
}

// The first and the last two seconds of every year FAT and a 32-bit time
// share: each in its year, month and day, and back to the same time.
static void fat_time_year_edges(xtest *t) {
    fat_volume sbi = {};
    sbi.options.tz_utc = 1;
    s32 start = 315532800; // 1980-01-01
    // 2037 is the last full year that fits: the final start, 2145916800, is still below
    // 0x7fffffff, while the end of 2038 would not be.
    for (int year = 1980; year <= 2037; year++) {
        // Divisibility by four is enough for this range, since 2000 is a leap year and no other
        // century year falls in it.
        const s32 next = start + (year % 4 ? 365 : 366) * 86400;
        const struct {
            s32 secs;
            u16 date, time;
        } edges[] = {{start, fat_date(year, 1, 1), 0},
                     {next - 2, fat_date(year, 12, 31), fat_clock(23, 59, 58)}};
        for (const auto &e : edges) {
            timespec ts = {e.secs, 0}, back;
            u16 time, date;
            fat_time_unix2fat(&sbi, &ts, &time, &date, nullptr);
            XT_EXPECT_EQ(t, date, e.date);
            XT_EXPECT_EQ(t, time, e.time);
            fat_time_to_unix(&sbi, &back, time, date, 0);
            XT_EXPECT_EQ(t, back.tv_sec, e.secs);
        }
        start = next;
    }
}

// An entry's three times at once, as each decodes alone: dates the same
// and apart, creation hundredths past a second, local time and UTC.
static void fat_time_entry_cases(xtest *t) {
    // The rows vary which dates are equal, so a result reused from one date for another would show
    // where they differ. A creation byte of 199 means 1.99 s, and 100 exactly one second.
    static const struct {
        u16 date, time, cdate, ctime, adate;
        u8 cs;
        int west;
    } cases[] = {
        {fat_date(2000, 2, 29), fat_clock(12, 34, 56), fat_date(2000, 2, 29), fat_clock(12, 34, 56),
         fat_date(2000, 2, 29), 199, 0},
        {fat_date(2004, 12, 31), fat_clock(23, 59, 58), fat_date(1996, 3, 1), fat_clock(1, 2, 4),
         fat_date(1990, 0, 0), 57, 0},
        {fat_date(2000, 3, 1), 0, fat_date(2000, 3, 1), fat_clock(0, 0, 2), fat_date(2001, 1, 1), 100, -120},
        {fat_date(1980, 1, 1), 0, fat_date(2038, 1, 19), fat_clock(3, 14, 6), fat_date(1980, 1, 1), 0, 300},
    };
    timezone saved = kernel_timezone;
    for (const auto &c : cases) {
        kernel_timezone.tz_minuteswest = c.west;
        fat_volume sbi = {};
        // A row with no offset is decoded as UTC, the others as local time.
        sbi.options.tz_utc = c.west == 0;
        msdos_dir_entry de = {};
        de.date = cpu_to_le16(c.date);
        de.time = cpu_to_le16(c.time);
        de.cdate = cpu_to_le16(c.cdate);
        de.ctime = cpu_to_le16(c.ctime);
        de.adate = cpu_to_le16(c.adate);
        de.ctime_cs = c.cs;
        timespec m, ct, a, want;
        fat_entry_times_to_unix(&sbi, &de, &m, &ct, &a);
        fat_time_to_unix(&sbi, &want, c.time, c.date, 0);
        XT_EXPECT_EQ(t, m.tv_sec, want.tv_sec);
        XT_EXPECT_EQ(t, m.tv_nsec, 0);
        fat_time_to_unix(&sbi, &want, c.ctime, c.cdate, c.cs);
        XT_EXPECT_EQ(t, ct.tv_sec, want.tv_sec);
        XT_EXPECT_EQ(t, ct.tv_nsec, want.tv_nsec);
        // The access stamp has a date but no time of day, so it is expected at midnight.
        fat_time_to_unix(&sbi, &want, 0, c.adate, 0);
        XT_EXPECT_EQ(t, a.tv_sec, want.tv_sec);
        XT_EXPECT_EQ(t, a.tv_nsec, 0);
    }
    kernel_timezone = saved;
    // The first case in seconds: 2000-02-29 12:34:56, created 1.99 s later.
    fat_volume sbi = {};
    // Fixed numbers are used here because the rows above only compare one decoder with the other,
    // and an error common to both would pass. Midnight is 951782400, and 12:34:56 adds 45296 to
    // give 951827696.
    sbi.options.tz_utc = 1;
    msdos_dir_entry de = {};
    de.date = de.cdate = de.adate = cpu_to_le16(fat_date(2000, 2, 29));
    de.time = de.ctime = cpu_to_le16(fat_clock(12, 34, 56));
    de.ctime_cs = 199;
    timespec m, ct, a;
    fat_entry_times_to_unix(&sbi, &de, &m, &ct, &a);
    XT_EXPECT_EQ(t, m.tv_sec, 951827696);
    XT_EXPECT_EQ(t, ct.tv_sec, 951827697);
    XT_EXPECT_EQ(t, ct.tv_nsec, 990000000);
    XT_EXPECT_EQ(t, a.tv_sec, 951782400);
}

XTEST_SUITE(fat_time, XTEST_CASE(fat_time_encode_cases), XTEST_CASE(fat_time_decode_cases),
            XTEST_CASE(fat_time_zone), XTEST_CASE(fat_time_every_day),
            XTEST_CASE(fat_time_entry_cases), XTEST_CASE(fat_time_year_edges));
