// Calendar arithmetic of the clock drivers: broken-down times and seconds
// since 1970, month and year lengths, and the validity test.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/rtc.h>
#include <xumel/time.h>

// Converts between days or seconds and calendar fields with small tables and leap-year arithmetic,
// and keeps no state that changes. Months count from 0, as tm_mon does, and the year arguments of
// the helpers are full years, while tm_year counts from 1900. The table lookups do not check their
// index, so callers must pass a month in range; rtc_valid_tm() tests the month before it asks for
// its length.
static const unsigned char rtc_days_in_month[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };

// Days before each month, common years first and leap years second; the thirteenth entry is the
// length of the year.
static const unsigned short rtc_ydays[2][13] = {
    { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
    { 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

static bool is_leap_year(unsigned int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap days from year 0 up to and including y.
static long leaps_thru_end_of(long y) { return y / 4 - y / 100 + y / 400; }

extern "C" int rtc_month_days(unsigned int month, unsigned int year) {
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}
EXPORT_KSYM(rtc_month_days);

// Counts from 0: 1 March 2024 is 60 + 1 - 1 = 60.
extern "C" int rtc_year_days(unsigned int day, unsigned int month, unsigned int year) {
    return rtc_ydays[is_leap_year(year)][month] + day - 1;
}
EXPORT_KSYM(rtc_year_days);

extern "C" void rtc_time_to_tm(unsigned long time, rtc_calendar_time *tm) {
    unsigned long days = time / 86400, rest = time % 86400;
    // Day 0, 1 January 1970, was a Thursday, weekday 4.
    tm->tm_wday = (int)((days + 4) % 7);
    // Dividing by 365 ignores leap days, so the guess may be a year late. For 31 December 2023,
    // day 19722, it gives 2024 and d = 19722 - (19710 + 13) = -1; the correction below turns that
    // into 2023 and d = 364.
    long year = 1970 + (long)(days / 365);
    long d = (long)days - ((year - 1970) * 365 + leaps_thru_end_of(year - 1) -
                           leaps_thru_end_of(1970 - 1));
    if (d < 0) {
        year -= 1;
        d += 365 + is_leap_year((unsigned)year);
    }
    tm->tm_year = (int)(year - 1900);
    tm->tm_yday = (int)d + 1;
    int month = 0;
    // Stops at December without testing its length, since what remains must lie there.
    for (; month < 11; month++) {
        int len = rtc_month_days(month, (unsigned)year);
        if (d - len < 0)
            break;
        d -= len;
    }
    tm->tm_mon = month;
    tm->tm_mday = (int)d + 1;
    tm->tm_hour = (int)(rest / 3600);
    rest %= 3600;
    tm->tm_min = (int)(rest / 60);
    tm->tm_sec = (int)(rest % 60);
}
EXPORT_KSYM(rtc_time_to_tm);

extern "C" int rtc_tm_to_time(const rtc_calendar_time *tm, unsigned long *time) {
    *time = (unsigned long)mktime(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                                  tm->tm_min, tm->tm_sec);
    return 0;
}
EXPORT_KSYM(rtc_tm_to_time);

extern "C" int rtc_valid_tm(const rtc_calendar_time *tm) {
    // The unsigned casts refuse negative values along with those too large.
    if (tm->tm_year < 70 || (unsigned)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days(tm->tm_mon, tm->tm_year + 1900) ||
        (unsigned)tm->tm_hour >= 24 || (unsigned)tm->tm_min >= 60 || (unsigned)tm->tm_sec >= 60)
        return -EINVAL;
    return 0;
}
EXPORT_KSYM(rtc_valid_tm);
