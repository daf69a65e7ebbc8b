// Calendar arithmetic in UTC, file-time and timeval conversions, strftime
// expansion and the clock-tick value class. Pure computation over the clocks.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "QMT_Time.h"

namespace {

// Converts microseconds since 1970 to calendar fields and back, and also handles file times,
// timevals and formatted text. QMT_ExpTimeFromTime applies the offset, splits off whole days, gets
// the date from CivilFromDays and fills the fields through QMT_SystemTimeToExpTime. On the way
// back QMT_ExpTimeToTime ignores the stored offset, and QMT_ExpTimeToTimeGMT subtracts it. Apart
// from errno and the clock reads of qmt_time_tick, results depend on the arguments alone.
constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;

// Days before each month of a common year.
constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// Days before each month counted from 1 March.
constexpr int32_t kDaysFromMarch[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Rounds down where plain division rounds toward zero: -1 / 86400 gives 0, but here -1. With a
// positive divisor the remainder is then never negative, which times before 1970 depend on.
int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Proleptic Gregorian date of a day count since 1970-01-01.
void CivilFromDays(int64_t days, int64_t* year, uint32_t* month, uint32_t* day)
{
    days += 719468;  // shift the epoch to 0000-03-01
    // The calendar repeats every 400 years, which is 146097 days. Starting years in March puts the
    // leap day last, so it does not shift the months before it.
    const int64_t era = FloorDiv(days, 146097);
    const int64_t doe = days - era * 146097;
    // Takes out the leap days so that dividing by 365 gives the year within the era. For
    // 1970-01-01 doe is 135080 and yoe is 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on take 153 days, and mp 0 is March. For 1970-01-01 doy is 306 and mp
    // is 10, giving day 1 of month 1; January and February then add one to the year.
    const int64_t mp = (5 * doy + 2) / 153;
    *day = (uint32_t)(doy - (153 * mp + 2) / 5 + 1);
    *month = (uint32_t)(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

int64_t QMT_TimeFromAnsiTime(int64_t seconds) { return seconds * kUsPerSecond; }

// Rounds toward zero, so -1.5 seconds gives -1.
int64_t QMT_TimeToSeconds(int64_t time) { return time / kUsPerSecond; }

// The result is returned and also stored if time is given. A return of 0 can mean a null argument
// or the 1970 epoch, and errno is set only for the former.
int64_t QMT_FileTimeToTime(const QMT_FILETIME_T* fileTime, int64_t* time)
{
    if (fileTime == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const uint64_t ticks = ((uint64_t)fileTime->dwHighDateTime << 32) | fileTime->dwLowDateTime;
    // File times count 100 ns ticks from 1601, so ten make a microsecond and the delta moves the
    // origin to 1970.
    const int64_t result = (int64_t)(ticks / 10) - QMT_FILETIME_EPOCH_DELTA_US;
    if (time != nullptr) *time = result;
    return result;
}

int QMT_TimeToFileTime(int64_t time, QMT_FILETIME_T* fileTime)
{
    if (fileTime == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // The time must not lie before 1601, or the sum is negative and wraps when made unsigned.
    const uint64_t ticks = (uint64_t)(time + QMT_FILETIME_EPOCH_DELTA_US) * 10u;
    fileTime->dwLowDateTime = (uint32_t)ticks;
    fileTime->dwHighDateTime = (uint32_t)(ticks >> 32);
    return QMT_OK;
}

uint32_t QMT_MakeUInt64(uint32_t low, uint32_t high, uint64_t* value)
{
    if (value != nullptr) *value = ((uint64_t)high << 32) + low;
    return low;
}

int QMT_SystemTimeToExpTime(const QMT_SYSTEMTIME_T* st, QMT_TIME_EXP_T* exp)
{
    // Only the month is checked, because it indexes the day table below; the other fields are
    // taken as they are.
    if (st == nullptr || exp == nullptr || st->wMonth < 1 || st->wMonth > 12) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    exp->tm_usec = (int32_t)st->wMilliseconds * 1000;
    exp->tm_sec = st->wSecond;
    exp->tm_min = st->wMinute;
    exp->tm_hour = st->wHour;
    exp->tm_mday = st->wDay;
    exp->tm_wday = st->wDayOfWeek;
    exp->tm_mon = st->wMonth - 1;
    exp->tm_year = (int32_t)st->wYear - 1900;
    // Counts from 0. For 15 March 2024 this gives 59 + 15 - 1 = 73, and the leap day makes it 74.
    exp->tm_yday = kDaysBeforeMonth[exp->tm_mon] + st->wDay - 1;
    // The leap day counts only for dates from 1 March on; 29 February is day 59.
    if (IsLeapYear(st->wYear) && st->wMonth >= 3) exp->tm_yday += 1;
    exp->tm_isdst = 0;
    exp->tm_gmtoff = 0;
    return QMT_OK;
}

int QMT_ExpTimeFromTime(int64_t time, int32_t offsetSeconds, QMT_TIME_EXP_T* exp)
{
    if (exp == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    int64_t shifted = 0;
    if (__builtin_add_overflow(time, (int64_t)offsetSeconds * kUsPerSecond, &shifted) ||
        shifted < -QMT_FILETIME_EPOCH_DELTA_US || shifted > INT64_MAX / 10 - QMT_FILETIME_EPOCH_DELTA_US) {
        // Outside what a file time can hold.
        errno = EINVAL;
        return QMT_ERROR;
    }
    // Rounding down places -1 microsecond in second -1 and day -1, at second 86399 of that day.
    const int64_t seconds = FloorDiv(shifted, kUsPerSecond);
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const int64_t secondOfDay = seconds - days * kSecondsPerDay;
    int64_t year = 0;
    uint32_t month = 0;
    uint32_t day = 0;
    CivilFromDays(days, &year, &month, &day);

    QMT_SYSTEMTIME_T st;
    st.wYear = (uint16_t)year;
    st.wMonth = (uint16_t)month;
    st.wDay = (uint16_t)day;
    // days % 7 lies between -6 and 6, so adding 11 keeps the sum positive. Day 0 gives 4,
    // Thursday, and day -1 gives 3, Wednesday.
    st.wDayOfWeek = (uint16_t)((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    st.wHour = (uint16_t)(secondOfDay / 3600);
    st.wMinute = (uint16_t)(secondOfDay / 60 % 60);
    st.wSecond = (uint16_t)(secondOfDay % 60);
    st.wMilliseconds = (uint16_t)((shifted - seconds * kUsPerSecond) / 1000);
    QMT_SystemTimeToExpTime(&st, exp);
    // Must follow the call above, which sets the offset to 0 and the microseconds to whole
    // milliseconds.
    exp->tm_gmtoff = offsetSeconds;
    // Truncating remainder: a negative time keeps a negative microsecond field.
    exp->tm_usec = (int32_t)(time % kUsPerSecond);
    return QMT_OK;
}

int QMT_ExpTimeFromTimeGMT(int64_t time, QMT_TIME_EXP_T* exp) { return QMT_ExpTimeFromTime(time, 0, exp); }

int QMT_ExpTimeToTime(const QMT_TIME_EXP_T* exp, int64_t* time)
{
    if (exp == nullptr || time == nullptr || exp->tm_mon < 0 || exp->tm_mon > 11) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    int64_t y = exp->tm_year;
    // January and February count with the year before, so that a leap day falls at the end of the
    // counted year.
    if (exp->tm_mon < 2) --y;
    // Years count from 1900, and 25508 is the sum for 1970-01-01: y is 69, so 69 * 365 + 17 + 306
    // gives 25508 and the result is day 0. The term (y / 100 + 3) / 4 restores the leap day of
    // 2000.
    const int64_t days =
        y * 365 + y / 4 - y / 100 + (y / 100 + 3) / 4 + kDaysFromMarch[exp->tm_mon] + exp->tm_mday - 1 - 25508;
    const int64_t seconds = ((days * 24 + exp->tm_hour) * 60 + exp->tm_min) * 60 + exp->tm_sec;
    int64_t us = 0;
    // Times before 1970 are refused, as are those too large for a microsecond count.
    if (seconds < 0 || __builtin_mul_overflow(seconds, kUsPerSecond, &us) ||
        __builtin_add_overflow(us, (int64_t)exp->tm_usec, &us)) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    *time = us;
    return QMT_OK;
}

// Fields showing 01:00 on 1970-01-01 with an offset of 3600 give time 0. On failure the output is
// left alone.
int QMT_ExpTimeToTimeGMT(const QMT_TIME_EXP_T* exp, int64_t* time)
{
    int64_t local = 0;
    if (QMT_ExpTimeToTime(exp, &local) != QMT_OK) return QMT_ERROR;
    *time = local - (int64_t)exp->tm_gmtoff * kUsPerSecond;
    return QMT_OK;
}

int QMT_StrFTime(char* text, size_t* length, int32_t maxSize, const char* format, const QMT_TIME_EXP_T* exp)
{
    if (text == nullptr || format == nullptr || exp == nullptr || maxSize < 1) {
        errno = EINVAL;
        if (length != nullptr) *length = 0;
        return QMT_ERROR;
    }
    // Expand the directives strftime may lack; the longest expansion is 11 bytes.
    const size_t max = (size_t)maxSize;
    // "%I:%M:%S %p" is the longest expansion. The loop runs only while j is below max, so even at
    // the last position its 11 bytes and a terminator fit.
    const size_t workSize = max + 11;
    char stackWork[512];
    char* work = workSize <= sizeof(stackWork) ? stackWork : new (std::nothrow) char[workSize];
    if (work == nullptr) {
        errno = ENOMEM;
        text[0] = '\0';
        if (length != nullptr) *length = 0;
        return QMT_ERROR;
    }
    size_t j = 0;
    const char* p = format;
    while (*p != '\0' && j < max) {
        const size_t room = workSize - j;  // always more than 11 here
        if (p[0] == '%' && p[1] != '\0') {
            int written = -1;
            switch (p[1]) {
            case 'C': written = snprintf(work + j, room, "%2d", (int)(((int64_t)exp->tm_year + 1900) / 100)); break;
            case 'D': written = snprintf(work + j, room, "%s", "%m/%d/%y"); break;
            case 'R': written = snprintf(work + j, room, "%s", "%H:%M"); break;
            case 'T': written = snprintf(work + j, room, "%s", "%H:%M:%S"); break;
            case 'e': written = snprintf(work + j, room, "%2d", (int)exp->tm_mday); break;
            case 'r': written = snprintf(work + j, room, "%s", "%I:%M:%S %p"); break;
            default:
                // Copying both characters together keeps "%%T" from being misread: "%%" is
                // consumed as a pair and T stays plain text.
                work[j] = p[0];
                work[j + 1] = p[1];
                written = 2;
                break;
            }
            if (written < 0 || (size_t)written >= room) written = (int)(room - 1);
            j += (size_t)written;
            p += 2;
        } else {
            work[j++] = *p++;
        }
    }
    work[j] = '\0';

    size_t result = 0;
    // An expanded format that reaches maxSize is not formatted: the text is empty and the length
    // 0, yet the call still returns QMT_OK.
    if (j >= max) {
        text[0] = '\0';
    } else {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        tm.tm_sec = exp->tm_sec;
        tm.tm_min = exp->tm_min;
        tm.tm_hour = exp->tm_hour;
        tm.tm_mday = exp->tm_mday;
        tm.tm_mon = exp->tm_mon;
        tm.tm_year = exp->tm_year;
        tm.tm_wday = exp->tm_wday;
        tm.tm_yday = exp->tm_yday;
        tm.tm_isdst = exp->tm_isdst;
        tm.tm_gmtoff = exp->tm_gmtoff;
        result = strftime(text, max, work, &tm);
        // strftime returns 0 when the result does not fit, and the buffer contents are then
        // undefined.
        if (result == 0) text[0] = '\0';
    }
    if (work != stackWork) delete[] work;
    if (length != nullptr) *length = result;
    return QMT_OK;
}

// A -1 in either field marks an unset value and is passed on as -1. Otherwise it rounds to the
// nearest millisecond: 1 s and 1500 us give 1002.
int64_t QMT_TimevalToMs(const QMT_TIMEVAL* tv)
{
    if (tv == nullptr || tv->tv_sec == -1 || tv->tv_usec == -1) return -1;
    return (int64_t)tv->tv_sec * 1000 + ((int64_t)tv->tv_usec + 500) / 1000;
}

// 1234 ms becomes 1 s and 234000 us. Negative input returns null and leaves tv unchanged.
QMT_TIMEVAL* QMT_MsToTimeval(int64_t ms, QMT_TIMEVAL* tv)
{
    if (ms < 0 || tv == nullptr) return nullptr;
    tv->tv_sec = (int32_t)(ms / 1000);
    tv->tv_usec = (int32_t)(ms % 1000 * 1000);
    return tv;
}

int64_t QMT_TimevalToUs(const QMT_TIMEVAL* tv)
{
    if (tv == nullptr || tv->tv_sec == -1 || tv->tv_usec == -1) return -1;
    return (int64_t)tv->tv_sec * kUsPerSecond + tv->tv_usec;
}

// Negative values are accepted here, and both fields carry the sign: -1500000 gives -1 s and
// -500000 us.
QMT_TIMEVAL* QMT_UsToTimeval(int64_t us, QMT_TIMEVAL* tv)
{
    if (tv == nullptr) return nullptr;
    tv->tv_sec = (int32_t)(us / kUsPerSecond);
    tv->tv_usec = (int32_t)(us % kUsPerSecond);
    return tv;
}

// Adding half a unit rounds to nearest for values from 0 up: 1499 gives 1 and 1500 gives 2.
int64_t QMT_UsToMs(int64_t us) { return (us + 500) / 1000; }

int64_t QMT_UsToSec(int64_t us) { return (us + 500000) / kUsPerSecond; }

namespace qmt {

// Without an argument the tick is the current clock reading; with one it is the given number of
// microseconds.
qmt_time_tick::qmt_time_tick() : m_llValue(QMT_GetClockUs()) {}
qmt_time_tick::qmt_time_tick(int64_t us) : m_llValue(us) {}
qmt_time_tick::qmt_time_tick(const qmt_time_tick& other) : m_llValue(other.m_llValue) {}
qmt_time_tick::~qmt_time_tick() { m_llValue = 0; }

qmt_time_tick& qmt_time_tick::operator=(const qmt_time_tick& other)
{
    m_llValue = other.m_llValue;
    return *this;
}

qmt_time_tick& qmt_time_tick::operator+=(const qmt_time_tick& other)
{
    m_llValue += other.m_llValue;
    return *this;
}

// Subtracting an earlier reading leaves the elapsed microseconds in this object.
qmt_time_tick& qmt_time_tick::operator-=(const qmt_time_tick& other)
{
    m_llValue -= other.m_llValue;
    return *this;
}

void qmt_time_tick::update() { m_llValue = QMT_GetClockUs(); }

}  // namespace qmt
