/*
 * Clocks and calendar conversions.
 *
 * Runtime time: signed 64-bit microseconds since 1970-01-01 00:00:00 UTC.
 * The tick (QMT_GetTimeTick) and the clock (QMT_GetClockMs/Us) run on the
 * monotonic clock; only QMT_TimeNow and QMT_GetTimeOfDay read the wall clock.
 */
#ifndef QMT_TIME_H
#define QMT_TIME_H

#include "QMT_Types.h"
#include "QMT_Sync.h" /* QMT_TIMEVAL */

/* Calendar record. */
typedef struct QMT_TIME_EXP_T {
    int32_t tm_usec;   /* microseconds (0-999999; negative for a negative time) */
    int32_t tm_sec;    /* 0-59 */
    int32_t tm_min;    /* 0-59 */
    int32_t tm_hour;   /* 0-23 */
    int32_t tm_mday;   /* 1-31 */
    int32_t tm_mon;    /* 0-11 */
    int32_t tm_year;   /* year minus 1900 */
    int32_t tm_wday;   /* 0 = Sunday */
    int32_t tm_yday;   /* 0-365 */
    int32_t tm_isdst;  /* daylight-saving flag */
    int32_t tm_gmtoff; /* seconds east of UTC */
} QMT_TIME_EXP_T;
static_assert(sizeof(QMT_TIME_EXP_T) == 44, "QMT_TIME_EXP_T is eleven i32");

/* File time: 100-ns units since 1601-01-01 UTC in two 32-bit halves. */
typedef struct QMT_FILETIME_T {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
} QMT_FILETIME_T;
static_assert(sizeof(QMT_FILETIME_T) == 8, "QMT_FILETIME_T is 8 bytes");

/* System time record (month 1-12, weekday 0 = Sunday). */
typedef struct QMT_SYSTEMTIME_T {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} QMT_SYSTEMTIME_T;
static_assert(sizeof(QMT_SYSTEMTIME_T) == 16, "QMT_SYSTEMTIME_T is 16 bytes");

/* Microseconds between 1601-01-01 and 1970-01-01. */
#define QMT_FILETIME_EPOCH_DELTA_US 11644473600000000LL

/* Clocks. */
int64_t QMT_TimeNow(void);
uint32_t QMT_GetTimeTick(void);
uint64_t QMT_GetClockMs(void);
int64_t QMT_GetClockUs(void);
int QMT_GetTimeOfDay(QMT_TIMEVAL* tv);

/* Conversions. */
int64_t QMT_TimeFromAnsiTime(int64_t seconds);
int64_t QMT_TimeToSeconds(int64_t time);
int64_t QMT_FileTimeToTime(const QMT_FILETIME_T* fileTime, int64_t* time);
int QMT_TimeToFileTime(int64_t time, QMT_FILETIME_T* fileTime);
uint32_t QMT_MakeUInt64(uint32_t low, uint32_t high, uint64_t* value);
/* -1 for a null argument or a month outside 1-12. */
int QMT_SystemTimeToExpTime(const QMT_SYSTEMTIME_T* systemTime, QMT_TIME_EXP_T* exp);
/* -1 for a null record or a time outside the file-time range (before 1601). */
int QMT_ExpTimeFromTime(int64_t time, int32_t offsetSeconds, QMT_TIME_EXP_T* exp);
int QMT_ExpTimeFromTimeGMT(int64_t time, QMT_TIME_EXP_T* exp);
int QMT_ExpTimeFromTimeLocal(int64_t time, QMT_TIME_EXP_T* exp);
/* -1 for a time before 1970, a month outside 0-11 or a time that does not fit. */
int QMT_ExpTimeToTime(const QMT_TIME_EXP_T* exp, int64_t* time);
int QMT_ExpTimeToTimeGMT(const QMT_TIME_EXP_T* exp, int64_t* time);
/* The fields (year, month, day, hour, minute, second) read as local time under the
 * process's time-zone rules (TZ); *seconds since 1970. -1 when they do not convert. */
int QMT_LocalFieldsToSeconds(const QMT_TIME_EXP_T* exp, int64_t* seconds);
/* Local time as "Www Mmm dd hh:mm:ss yyyy"; text holds at least 25 bytes. */
int QMT_CTime(char* text, int64_t time);
int QMT_StrFTime(char* text, size_t* length, int32_t maxSize, const char* format, const QMT_TIME_EXP_T* exp);

/* Timeval and unit conversions. */
int64_t QMT_TimevalToMs(const QMT_TIMEVAL* tv);
QMT_TIMEVAL* QMT_MsToTimeval(int64_t ms, QMT_TIMEVAL* tv);
int64_t QMT_TimevalToUs(const QMT_TIMEVAL* tv);
QMT_TIMEVAL* QMT_UsToTimeval(int64_t us, QMT_TIMEVAL* tv);
int64_t QMT_UsToMs(int64_t us);
int64_t QMT_UsToSec(int64_t us);

namespace qmt {

/* A value of the microsecond clock (QMT_GetClockUs). */
class qmt_time_tick {
public:
    qmt_time_tick();
    explicit qmt_time_tick(int64_t us);
    qmt_time_tick(const qmt_time_tick& other);
    virtual ~qmt_time_tick();

    qmt_time_tick& operator=(const qmt_time_tick& other);
    qmt_time_tick& operator+=(const qmt_time_tick& other);
    qmt_time_tick& operator-=(const qmt_time_tick& other);
    bool operator==(const qmt_time_tick& other) const { return m_llValue == other.m_llValue; }
    bool operator!=(const qmt_time_tick& other) const { return m_llValue != other.m_llValue; }
    bool operator>(const qmt_time_tick& other) const { return m_llValue > other.m_llValue; }
    bool operator<(const qmt_time_tick& other) const { return m_llValue < other.m_llValue; }

    int64_t value() const { return m_llValue; }
    int64_t ms() const { return (m_llValue + 500) / 1000; }
    void update();

private:
    int64_t m_llValue;
};

/* Seconds since 1970 with their local broken-down fields kept in step. */
class qmt_time {
public:
    /* The nine fields of the standard library's broken-down time. */
    struct local_fields {
        int32_t tm_sec;
        int32_t tm_min;
        int32_t tm_hour;
        int32_t tm_mday;
        int32_t tm_mon;
        int32_t tm_year;
        int32_t tm_wday;
        int32_t tm_yday;
        int32_t tm_isdst;
    };

    qmt_time();
    explicit qmt_time(int64_t seconds);
    qmt_time(const qmt_time& other);
    virtual ~qmt_time();

    qmt_time& operator=(const qmt_time& other);
    qmt_time& operator+=(int64_t seconds);
    /* Stops at 0. */
    qmt_time& operator-=(int64_t seconds);
    bool operator==(const qmt_time& other) const { return m_llSeconds == other.m_llSeconds; }
    bool operator!=(const qmt_time& other) const { return m_llSeconds != other.m_llSeconds; }
    bool operator>(const qmt_time& other) const { return m_llSeconds > other.m_llSeconds; }
    bool operator<(const qmt_time& other) const { return m_llSeconds < other.m_llSeconds; }

    void update();
    int64_t seconds() const { return m_llSeconds; }
    int32_t year() const { return m_struFields.tm_year + 1900; }
    int32_t month() const { return m_struFields.tm_mon; }
    int32_t day() const { return m_struFields.tm_mday; }
    int32_t mday() const { return m_struFields.tm_mday; }
    int32_t hour() const { return m_struFields.tm_hour; }
    int32_t minute() const { return m_struFields.tm_min; }
    int32_t second() const { return m_struFields.tm_sec; }
    int32_t weekday() const { return m_struFields.tm_wday; }
    int32_t yearday() const { return m_struFields.tm_yday; }

    /* Local fields of the seconds; null for negative seconds or a null record. */
    static local_fields* QMT_TimeToLocalFields(int64_t seconds, local_fields* fields);

private:
    void SetSeconds(int64_t seconds);

    int64_t m_llSeconds;
    local_fields m_struFields;
};

}  // namespace qmt

#endif /* QMT_TIME_H */
