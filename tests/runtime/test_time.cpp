// Clocks and calendar conversions, checked against date(1) where it can speak.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

// Converts times held as microseconds since 1970 into calendar fields, text and other time units,
// and checks the results against date(1), fixed values or the inverse conversion. For the date(1)
// checks, DateOf runs the command and parses its output, and ExpectMatchesDate compares the fields
// after evening out the different counting bases. The time zone is process-wide state, so tests
// that convert to local time call UseZone first and do not rely on what an earlier test left. The
// remaining tests cover refusals, buffer limits, rounding rules and the clocks.
constexpr int64_t kUs = 1000000;

struct DateFields {
    int year, month, day, hour, minute, second, weekday, yearday;
    std::string zone;  // %z
};

// Fields of `date` for whole seconds, in the given zone ("" for UTC).
DateFields DateOf(int64_t seconds, const std::string& tz = "")
{
    // The zone is set only for the child command, so this process keeps its own TZ. LC_ALL=C keeps
    // the output independent of the machine's locale.
    std::string cmd = tz.empty() ? "LC_ALL=C date -u" : "LC_ALL=C TZ=" + tz + " date";
    cmd += " -d @" + std::to_string(seconds) + " '+%Y %m %d %H %M %S %w %j %z'";
    std::string out;
    // A fatal ASSERT cannot be used in a function that returns a value. After a failed command the
    // parsing still goes on, with the numeric fields starting at zero.
    EXPECT_EQ(0, dtest::RunCommand(cmd, &out)) << cmd;
    std::istringstream in(out);
    // Streams read decimal by default, so zero-padded output such as "08" or "060" gives 8 and 60
    // and is not taken as octal.
    DateFields f{};
    in >> f.year >> f.month >> f.day >> f.hour >> f.minute >> f.second >> f.weekday >> f.yearday >> f.zone;
    return f;
}

// Turns the sign-hhmm form of %z into seconds east of UTC: "+0200" gives 2 * 3600 = 7200 and
// "-0330" gives -(10800 + 1800) = -12600. The text must have the sign and four digits; an empty
// one makes substr throw.
int ZoneSeconds(const std::string& z)
{
    const int sign = z[0] == '-' ? -1 : 1;
    return sign * (std::stoi(z.substr(1, 2)) * 3600 + std::stoi(z.substr(3, 2)) * 60);
}

// The split fields count years from 1900 and months and days of the year from 0, while date prints
// the full year and counts the other two from 1. Weekdays start at 0 for Sunday on both sides, so
// they need no shift.
void ExpectMatchesDate(const QMT_TIME_EXP_T& exp, const DateFields& d, const std::string& what)
{
    EXPECT_EQ(exp.tm_year + 1900, d.year) << what;
    EXPECT_EQ(exp.tm_mon + 1, d.month) << what;
    EXPECT_EQ(exp.tm_mday, d.day) << what;
    EXPECT_EQ(exp.tm_hour, d.hour) << what;
    EXPECT_EQ(exp.tm_min, d.minute) << what;
    EXPECT_EQ(exp.tm_sec, d.second) << what;
    EXPECT_EQ(exp.tm_wday, d.weekday) << what;
    EXPECT_EQ(exp.tm_yday + 1, d.yearday) << what;
}

void UseZone(const char* tz)
{
    // The 1 replaces a TZ that is already set, and tzset makes the C library take it over. Nothing
    // restores the old zone afterwards.
    setenv("TZ", tz, 1);
    tzset();
}

}  // namespace

TEST(TimeGmt, SplitMatchesDate)
{
    const struct {
        const char* what;
        int64_t time;
    } cases[] = {
        {"epoch", 0},
        {"2000-02-29 leap day", 951782400 * kUs + 123456},
        {"2000-03-01", 951868800 * kUs},
        {"2020-03-01", 1583020800 * kUs},
        {"2100-02-28", 4107456000 * kUs},
        {"2100-03-01 not a leap year", 4107542400 * kUs},
        {"2038-01-19 past 32 bits", 2147483648LL * kUs},
        {"2400-12-31 23:59:59", 13601087999LL * kUs},
        {"one microsecond before 1970", -1},
        {"1969-07-20", -14182940 * kUs - 250000},
        {"1900-03-01", -2203891200LL * kUs},
        {"1601-01-01", -11644473600LL * kUs},
    };
    for (const auto& c : cases) {
        QMT_TIME_EXP_T exp;
        ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(c.time, &exp)) << c.what;
        // Division truncates towards zero, but date needs the second that contains the instant.
        // For -1 the quotient is 0 and the remainder negative, so this gives -1, which is
        // 1969-12-31 23:59:59; exact negative seconds have no remainder and stay as they are.
        int64_t seconds = c.time / kUs - (c.time % kUs < 0 ? 1 : 0);
        ExpectMatchesDate(exp, DateOf(seconds), c.what);
        EXPECT_EQ(exp.tm_usec, (int32_t)(c.time % kUs)) << c.what;
        EXPECT_EQ(exp.tm_isdst, 0) << c.what;
        EXPECT_EQ(exp.tm_gmtoff, 0) << c.what;
    }
}

TEST(TimeGmt, PartEdgeCases)
{
    QMT_TIME_EXP_T exp;
    ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(1583020800000000LL, &exp));
    // January and the leap February put 31 + 29 = 60 days before 1 March.
    EXPECT_EQ(exp.tm_yday, 60);
    EXPECT_EQ(exp.tm_mon, 2);
    EXPECT_EQ(exp.tm_mday, 1);
    EXPECT_EQ(exp.tm_wday, 0);

    ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(951782400000000LL, &exp));
    EXPECT_EQ(exp.tm_mon, 1);
    EXPECT_EQ(exp.tm_mday, 29);
    EXPECT_EQ(exp.tm_yday, 59) << "29 February is the 60th day, index 59";

    ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(4107542400LL * kUs, &exp));
    EXPECT_EQ(exp.tm_yday, 59) << "2100 is not a leap year";

    // A negative time keeps the truncating remainder in the microseconds.
    ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(-1500000, &exp));
    EXPECT_EQ(exp.tm_usec, -500000);
    // The seconds are rounded down although the microseconds are not: -1.5 s falls in second -2,
    // which is 23:59:58 on 31 December 1969.
    EXPECT_EQ(exp.tm_sec, 58);
    EXPECT_EQ(exp.tm_year, 69);
}

TEST(TimeGmt, OffsetShiftsFieldsAndIsKept)
{
    QMT_TIME_EXP_T exp;
    // The offset is added before the split, so one hour moves the last microsecond of 29 February
    // to 00:59:59.999999 on 1 March.
    ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTime(951868800 * kUs - 1, 3600, &exp));  // 2000-02-29 23:59:59.999999Z
    EXPECT_EQ(exp.tm_mon, 2);
    EXPECT_EQ(exp.tm_mday, 1);
    EXPECT_EQ(exp.tm_hour, 0);
    EXPECT_EQ(exp.tm_gmtoff, 3600);
    EXPECT_EQ(exp.tm_usec, 999999);
    int64_t back = 0;
    // The way back subtracts the stored tm_gmtoff; without it the result would be an hour late.
    ASSERT_EQ(QMT_OK, QMT_ExpTimeToTimeGMT(&exp, &back));
    EXPECT_EQ(back, 951868800 * kUs - 1);
}

TEST(TimeGmt, RefusesWhatAFileTimeCannotHold)
{
    QMT_TIME_EXP_T exp;
    // File times start at 1601-01-01, which SplitMatchesDate shows is still accepted, so one
    // microsecond earlier is the first value refused.
    EXPECT_EQ(QMT_ERROR, QMT_ExpTimeFromTimeGMT(-11644473600LL * kUs - 1, &exp));
    // A file time counts units of 100 ns, ten per microsecond, so this value no longer fits once
    // scaled.
    EXPECT_EQ(QMT_ERROR, QMT_ExpTimeFromTime(INT64_MAX, 0, &exp));
    // Here adding the offset alone, 3600000000 microseconds, would already overflow 64 bits.
    EXPECT_EQ(QMT_ERROR, QMT_ExpTimeFromTime(INT64_MAX - 10, 3600, &exp));
    EXPECT_EQ(QMT_ERROR, QMT_ExpTimeFromTimeGMT(0, nullptr));
}

TEST(TimeSystemTime, DayOfYearAndMonthRange)
{
    const struct {
        uint16_t year, month, day;
        int yday;
    } cases[] = {
        {2000, 2, 28, 58}, {2000, 2, 29, 59}, {2000, 3, 1, 60}, {2000, 12, 31, 365},
        {1900, 3, 1, 59},  {2100, 3, 1, 59},  {2024, 1, 1, 0},  {2023, 12, 31, 364},
    };
    for (const auto& c : cases) {
        // The weekday is 3 for all the dates, right or wrong, and 3 is expected back: it is
        // carried over from the input, whereas the day of the year is worked out from the date.
        QMT_SYSTEMTIME_T st{c.year, c.month, 3, c.day, 13, 14, 15, 678};
        QMT_TIME_EXP_T exp;
        ASSERT_EQ(QMT_OK, QMT_SystemTimeToExpTime(&st, &exp));
        EXPECT_EQ(exp.tm_yday, c.yday) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(exp.tm_mon, c.month - 1);
        EXPECT_EQ(exp.tm_year, c.year - 1900);
        EXPECT_EQ(exp.tm_usec, 678000);
        EXPECT_EQ(exp.tm_wday, 3);
    }
    // Months 0 and 13 lie just outside the valid range of 1 to 12; the other fields are valid, so
    // the month alone causes the refusal.
    QMT_SYSTEMTIME_T bad{2000, 0, 0, 1, 0, 0, 0, 0};
    QMT_TIME_EXP_T exp;
    EXPECT_EQ(QMT_ERROR, QMT_SystemTimeToExpTime(&bad, &exp));
    bad.wMonth = 13;
    EXPECT_EQ(QMT_ERROR, QMT_SystemTimeToExpTime(&bad, &exp));
}

TEST(TimeCompose, BeforeEpochAndBadMonthRefused)
{
    QMT_TIME_EXP_T exp{};
    exp.tm_year = 69;
    exp.tm_mon = 11;
    exp.tm_mday = 31;
    exp.tm_hour = 23;
    exp.tm_min = 59;
    exp.tm_sec = 59;
    int64_t t = 42;
    // These fields make -1 second. The refusal must also leave the output alone, hence the 42 put
    // there beforehand.
    EXPECT_EQ(QMT_ERROR, QMT_ExpTimeToTime(&exp, &t));
    EXPECT_EQ(t, 42);
    exp.tm_sec = 60;  // normalises into 1970-01-01 00:00:00
    ASSERT_EQ(QMT_OK, QMT_ExpTimeToTime(&exp, &t));
    EXPECT_EQ(t, 0);

    // Seconds of 60 were carried over, but months are not: 12 or 1000 months from January 1969
    // would land after 1970 and still have to be refused.
    for (int month : {-1, 12, 1000, INT32_MIN}) {
        exp.tm_mon = month;
        EXPECT_EQ(QMT_ERROR, QMT_ExpTimeToTime(&exp, &t)) << month;
        EXPECT_EQ(QMT_ERROR, QMT_ExpTimeToTimeGMT(&exp, &t)) << month;
    }
    // Back to a valid month, so that only the year can be the reason for the next refusal.
    exp.tm_mon = 0;
    exp.tm_year = INT32_MAX;  // microseconds would not fit in 64 bits
    EXPECT_EQ(QMT_ERROR, QMT_ExpTimeToTime(&exp, &t));
    EXPECT_EQ(QMT_ERROR, QMT_ExpTimeToTime(nullptr, &t));
}

TEST(TimeCompose, InverseOfGmtSplitOverASweep)
{
    // From 1970 to beyond 2400 in uneven steps, with varying microseconds.
    int64_t t = 0;
    int checked = 0;
    while (t < 13601087999LL * kUs) {
        QMT_TIME_EXP_T exp;
        ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(t, &exp));
        int64_t back = -1;
        ASSERT_EQ(QMT_OK, QMT_ExpTimeToTime(&exp, &back));
        ASSERT_EQ(back, t) << "at " << t;
        // The step is 28563833 seconds, about 330.6 days, so the date and the time of day both
        // shift each round. The added microseconds vary with the round and stay below one second.
        t += 7919LL * 3607 * kUs + (checked * 7717) % kUs;
        ++checked;
    }
    // Every day boundary of the leap years 1999-2001.
    for (int64_t day = 10592; day < 10592 + 3 * 366; ++day) {
        // Day 10592 is 1999-01-01. The first and last microsecond of each day are tried, where a
        // wrong day count would show.
        for (int64_t at : {day * 86400 * kUs, (day + 1) * 86400 * kUs - 1}) {
            QMT_TIME_EXP_T exp;
            ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(at, &exp));
            int64_t back = -1;
            ASSERT_EQ(QMT_OK, QMT_ExpTimeToTime(&exp, &back));
            ASSERT_EQ(back, at);
        }
    }
    // The sweep takes about 477 steps; this catches a loop that ended early and tested next to
    // nothing.
    EXPECT_GT(checked, 400);
}

TEST(TimeLocal, BerlinSummerAndWinterMatchDate)
{
    UseZone("Europe/Berlin");
    // The two neighbouring seconds in March straddle the change: local time goes from 01:59:59
    // straight to 03:00:00. The October instant is 02:00 local time, an hour that occurs twice
    // that day, so only the stored offset tells which one is meant.
    const int64_t times[] = {
        1625140800,  // 2021-07-01 12:00Z, summer time
        1610712000,  // 2021-01-15 12:00Z, winter time
        1616893200,  // 2021-03-28 01:00Z, the first second of summer time
        1616893199,  // the last second of winter time
        1635642000,  // 2021-10-31 01:00Z, back to winter time
        951782400,   // 2000-02-29
    };
    for (int64_t s : times) {
        QMT_TIME_EXP_T exp;
        ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeLocal(s * kUs + 250, &exp));
        const DateFields d = DateOf(s, "Europe/Berlin");
        ExpectMatchesDate(exp, d, std::to_string(s));
        EXPECT_EQ(exp.tm_gmtoff, ZoneSeconds(d.zone)) << s;
        // Berlin is at +0100 in winter and +0200 in summer, so the offset alone tells whether
        // summer time applies. This would not hold for other zones.
        EXPECT_EQ(exp.tm_isdst, d.zone == "+0200" ? 1 : 0) << s;
        EXPECT_EQ(exp.tm_usec, 250);
        int64_t back = 0;
        ASSERT_EQ(QMT_OK, QMT_ExpTimeToTimeGMT(&exp, &back));
        EXPECT_EQ(back, s * kUs + 250) << "local fields and offset give the instant back";
    }
}

TEST(TimeLocal, CTimeMatchesDate)
{
    UseZone("Europe/Berlin");
    for (int64_t s : {951782400LL, 1625140800LL, 0LL}) {
        // Room for exactly 24 characters and the terminator. The X fill keeps leftover zero bytes
        // from passing as a terminator.
        char text[25];
        memset(text, 'X', sizeof(text));
        ASSERT_EQ(QMT_OK, QMT_CTime(text, s * kUs));
        std::string out;
        ASSERT_EQ(0, dtest::RunCommand(
                         "LC_ALL=C TZ=Europe/Berlin date -d @" + std::to_string(s) + " '+%a %b %d %H:%M:%S %Y'", &out));
        // Taking 24 characters drops the newline that date prints.
        EXPECT_EQ(std::string(text), out.substr(0, 24));
        EXPECT_EQ(strlen(text), 24u);
    }
}

TEST(TimeLocal, CTimeNeverPassesTwentyFiveBytes)
{
    UseZone("UTC");
    char text[40];
    memset(text, 'X', sizeof(text));
    ASSERT_EQ(QMT_OK, QMT_CTime(text, 253402300800LL * kUs));  // year 10000
    EXPECT_EQ(strlen(text), 24u);
    // The five-digit year would need one character more, so its last digit is cut and 10000 reads
    // as 1000.
    EXPECT_EQ(std::string(text), "Sat Jan 01 00:00:00 1000");
    for (size_t i = 25; i < sizeof(text); ++i) EXPECT_EQ(text[i], 'X') << i;
}

TEST(TimeStrFTime, ExpansionsMatchDate)
{
    QMT_TIME_EXP_T exp;
    const int64_t s = 1901955784;  // 2030-04-09 09:03:04Z
    ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(s * kUs, &exp));
    // The shorthand formats are spelled out for date. The ninth of the month shows the space
    // padding of %e, and "%%C" must come out as a literal "%C", not as a percent sign and the
    // century.
    const struct {
        const char* format;
        const char* dateFormat;  // what date(1) should print for it
    } cases[] = {
        {"%C", "%C"},
        {"%D", "%m/%d/%y"},
        {"%R", "%H:%M"},
        {"%T", "%H:%M:%S"},
        {"[%e]", "[%e]"},
        {"%r", "%I:%M:%S %p"},
        {"%Y-%m-%d %%C", "%Y-%m-%d %%C"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) {
        char text[64];
        // A start value that no case produces, so a length that was never written fails the
        // comparison.
        size_t length = 99;
        ASSERT_EQ(QMT_OK, QMT_StrFTime(text, &length, sizeof(text), c.format, &exp)) << c.format;
        std::string out;
        ASSERT_EQ(0, dtest::RunCommand("LC_ALL=C date -u -d @" + std::to_string(s) + " '+" + c.dateFormat + "'", &out));
        out.pop_back();  // newline
        EXPECT_EQ(std::string(text), out) << c.format;
        EXPECT_EQ(length, out.size()) << c.format;
    }
    char text[8];
    size_t length = 0;
    ASSERT_EQ(QMT_OK, QMT_StrFTime(text, &length, sizeof(text), "%C", &exp));
    EXPECT_STREQ(text, "20");
    exp.tm_mday = 5;
    ASSERT_EQ(QMT_OK, QMT_StrFTime(text, &length, sizeof(text), "%e", &exp));
    EXPECT_STREQ(text, " 5");
}

TEST(TimeStrFTime, NeverWritesPastItsBuffer)
{
    QMT_TIME_EXP_T exp;
    ASSERT_EQ(QMT_OK, QMT_ExpTimeFromTimeGMT(1901955784LL * kUs, &exp));
    exp.tm_mday = INT32_MIN;  // "%e" of it is 11 characters
    exp.tm_year = INT32_MAX;  // so is no century, but it is the widest one
    const char* formats[] = {"%r%r%r%r", "%e%e%e", "%C%C%C%C", "abcdefghijklmnop", "%Y%Y%Y%Y", "%T%D%r"};
    // The buffer is larger than any maximum tried, so a write past the limit lands in the X fill
    // and is noticed instead of damaging the stack.
    for (int32_t max = 1; max <= 24; ++max) {
        for (const char* format : formats) {
            char text[64];
            memset(text, 'X', sizeof(text));
            size_t length = 77;
            // Text that does not fit is still reported as success; the length then has to match
            // whatever text was left in the buffer.
            ASSERT_EQ(QMT_OK, QMT_StrFTime(text, &length, max, format, &exp));
            EXPECT_LT(strlen(text), (size_t)max) << format << " " << max;
            EXPECT_EQ(length, strlen(text)) << format << " " << max;
            for (size_t i = (size_t)max; i < sizeof(text); ++i) ASSERT_EQ(text[i], 'X') << format << " " << max;
        }
    }
    // An expansion that reaches the maximum gives the empty text.
    char text[9];
    size_t length = 5;
    // The time expands to "09:03:04 AM", 11 characters against a maximum of 9. The call succeeds
    // with nothing written but the terminator, and the length is reset from 5 to 0.
    ASSERT_EQ(QMT_OK, QMT_StrFTime(text, &length, 9, "%r", &exp));
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 0u);
    // A maximum of 0 leaves no room even for the terminator, so this is an error, unlike text that
    // is merely too long.
    EXPECT_EQ(QMT_ERROR, QMT_StrFTime(text, &length, 0, "%r", &exp));
    EXPECT_EQ(QMT_ERROR, QMT_StrFTime(text, &length, 9, nullptr, &exp));
}

TEST(TimeUnits, TimevalAndUnitTables)
{
    // Milliseconds are rounded to the nearest, halves upwards: 499 microseconds are dropped and
    // 500 add one. A negative part in either field makes both conversions return -1.
    const struct {
        int32_t sec, usec;
        int64_t ms, us;
    } tv[] = {
        {1, 499, 1000, 1000499}, {1, 500, 1001, 1000500}, {0, 0, 0, 0},
        {-1, 0, -1, -1},         {5, -1, -1, -1},         {2147483, 999999, 2147484000, 2147483999999},
    };
    for (const auto& c : tv) {
        QMT_TIMEVAL v{c.sec, c.usec};
        EXPECT_EQ(QMT_TimevalToMs(&v), c.ms) << c.sec << "." << c.usec;
        EXPECT_EQ(QMT_TimevalToUs(&v), c.us) << c.sec << "." << c.usec;
    }
    EXPECT_EQ(QMT_TimevalToMs(nullptr), -1);
    EXPECT_EQ(QMT_TimevalToUs(nullptr), -1);

    QMT_TIMEVAL v{};
    // Success returns the caller's own pointer and a refusal returns null, so the result doubles
    // as the status.
    ASSERT_EQ(QMT_MsToTimeval(1500, &v), &v);
    EXPECT_EQ(v.tv_sec, 1);
    EXPECT_EQ(v.tv_usec, 500000);
    EXPECT_EQ(QMT_MsToTimeval(-1, &v), nullptr);
    EXPECT_EQ(QMT_MsToTimeval(1, nullptr), nullptr);
    // Unlike the millisecond version, this one accepts negative times and truncates towards zero,
    // so both parts carry the sign.
    ASSERT_EQ(QMT_UsToTimeval(-1500000, &v), &v);
    EXPECT_EQ(v.tv_sec, -1);
    EXPECT_EQ(v.tv_usec, -500000);
    EXPECT_EQ(QMT_UsToTimeval(1, nullptr), nullptr);

    EXPECT_EQ(QMT_UsToMs(1499), 1);
    EXPECT_EQ(QMT_UsToMs(1500), 2);
    EXPECT_EQ(QMT_UsToSec(499999), 0);
    EXPECT_EQ(QMT_UsToSec(500000), 1);
    EXPECT_EQ(QMT_TimeFromAnsiTime(1700000000), 1700000000LL * kUs);
    // This one truncates, while QMT_UsToSec above rounds: 2999999 gives 2 here, and -1500000 gives
    // -1.
    EXPECT_EQ(QMT_TimeToSeconds(-1500000), -1);
    EXPECT_EQ(QMT_TimeToSeconds(2999999), 2);
}

TEST(TimeUnits, FileTimeRoundTrip)
{
    QMT_FILETIME_T ft{};
    ASSERT_EQ(QMT_OK, QMT_TimeToFileTime(0, &ft));
    uint64_t joined = 0;
    EXPECT_EQ(QMT_MakeUInt64(ft.dwLowDateTime, ft.dwHighDateTime, &joined), ft.dwLowDateTime);
    // The 11644473600 seconds from 1601 to 1970, times 10000000 units per second. The call returns
    // the low word and stores the joined value through the pointer.
    EXPECT_EQ(joined, 116444736000000000ULL);
    const int64_t t = 1700000000LL * kUs + 123456;
    ASSERT_EQ(QMT_OK, QMT_TimeToFileTime(t, &ft));
    int64_t back = 0;
    EXPECT_EQ(QMT_FileTimeToTime(&ft, &back), t);
    EXPECT_EQ(back, t);
    EXPECT_EQ(QMT_MakeUInt64(7, 1, &joined), 7u);
    // The high word 1 counts 2^32, and the low word adds 7.
    EXPECT_EQ(joined, 0x100000007ULL);
}

TEST(TimeClocks, WallClockAgreesWithDate)
{
    std::string out;
    ASSERT_EQ(0, dtest::RunCommand("date +%s", &out));
    const int64_t dateSeconds = std::stoll(out);
    const int64_t now = QMT_TimeNow();
    // The slack covers starting the date process and a second that ticks over between the two
    // readings.
    EXPECT_NEAR((double)(now / kUs), (double)dateSeconds, 5.0);

    QMT_TIMEVAL tv{};
    ASSERT_EQ(QMT_OK, QMT_GetTimeOfDay(&tv));
    EXPECT_NEAR((double)tv.tv_sec, (double)dateSeconds, 5.0);
    EXPECT_EQ(tv.tv_usec % 1000, 0) << "millisecond resolution";
    EXPECT_EQ(QMT_ERROR, QMT_GetTimeOfDay(nullptr));
}

TEST(TimeClocks, TickAndClockFollowTheMonotonicClock)
{
    struct timespec ts;
    // Read before the tick, because the comparison below subtracts unsigned values and a tick from
    // before this reading would come out as a huge difference.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t monoMs = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    const uint32_t tick = QMT_GetTimeTick();
    const uint64_t ms = QMT_GetClockMs();
    const int64_t us = QMT_GetClockUs();
    // The tick has only 32 bits and wraps after about 49.7 days. Unsigned subtraction bridges
    // that: a tick of 10 against 4294967290 gives 16.
    EXPECT_LE((uint32_t)(tick - (uint32_t)monoMs), 5000u);
    EXPECT_NEAR((double)ms, (double)monoMs, 5000.0);
    EXPECT_NEAR((double)(us / 1000), (double)ms, 5000.0);
    int64_t last = QMT_GetClockUs();
    for (int i = 0; i < 1000; ++i) {
        const int64_t next = QMT_GetClockUs();
        // Two readings may fall in the same microsecond, so equal values are allowed.
        ASSERT_GE(next, last);
        last = next;
    }
}

TEST(TimeClasses, TimeTickArithmeticAndComparisons)
{
    qmt::qmt_time_tick a(1500);
    qmt::qmt_time_tick b(499);
    // Values are in microseconds and ms() rounds to the nearest: 1500 gives 2 and 499 gives 0.
    EXPECT_EQ(a.ms(), 2);
    EXPECT_EQ(b.ms(), 0);
    a -= b;
    EXPECT_EQ(a.value(), 1001);
    a += b;
    EXPECT_EQ(a.value(), 1500);
    qmt::qmt_time_tick c(a);
    EXPECT_TRUE(c == a);
    EXPECT_FALSE(c != a);
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a > b);
    c = b;
    EXPECT_EQ(c.value(), 499);
    // The default constructor takes the current clock. It runs before c.update(), so c cannot be
    // the earlier of the two.
    qmt::qmt_time_tick now;
    c.update();
    EXPECT_FALSE(c < now);
    EXPECT_NEAR((double)c.value(), (double)QMT_GetClockUs(), 5e6);
}

TEST(TimeClasses, CalendarTimeKeepsLocalFieldsInStep)
{
    // The expected fields are written for UTC; in another zone the hour, and often the day, would
    // differ.
    UseZone("UTC");
    qmt::qmt_time t(951782400);  // 2000-02-29, a Tuesday
    EXPECT_EQ(t.year(), 2000);
    EXPECT_EQ(t.month(), 1);
    EXPECT_EQ(t.day(), 29);
    EXPECT_EQ(t.mday(), 29);
    EXPECT_EQ(t.weekday(), 2);
    EXPECT_EQ(t.yearday(), 59);
    // One day plus 1:01:01. The calendar fields must follow the new value, ending at 01:01:01 on 1
    // March.
    t += 86400 + 3661;
    EXPECT_EQ(t.month(), 2);
    EXPECT_EQ(t.day(), 1);
    EXPECT_EQ(t.hour(), 1);
    EXPECT_EQ(t.minute(), 1);
    EXPECT_EQ(t.second(), 1);
    qmt::qmt_time u(t);
    EXPECT_TRUE(u == t);
    u -= 1;
    EXPECT_TRUE(u < t);
    EXPECT_TRUE(t > u);
    EXPECT_TRUE(u != t);
    u -= 4000000000LL;  // stops at 0
    EXPECT_EQ(u.seconds(), 0);
    EXPECT_EQ(u.year(), 1970);
    qmt::qmt_time now;
    EXPECT_NEAR((double)now.seconds(), (double)(QMT_TimeNow() / kUs), 5.0);

    qmt::qmt_time::local_fields f;
    EXPECT_EQ(qmt::qmt_time::QMT_TimeToLocalFields(-1, &f), nullptr);
    EXPECT_EQ(qmt::qmt_time::QMT_TimeToLocalFields(0, nullptr), nullptr);
    ASSERT_EQ(qmt::qmt_time::QMT_TimeToLocalFields(0, &f), &f);
    // The raw field counts from 1900, whereas year() above already returns the full 1970.
    EXPECT_EQ(f.tm_year, 70);
}
