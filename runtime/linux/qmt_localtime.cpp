// Local time through the C library's time-zone rules (TZ), per instant: the
// daylight flag and offset belong to the time converted, not to now.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cerrno>

#include "QMT_Time.h"

namespace {

// Turns instants into local calendar fields and back through localtime_r and mktime.
// QMT_ExpTimeFromTimeLocal takes microseconds, floors them to seconds and fills the caller's
// record, which QMT_CTime then prints as text. The class works in whole seconds and holds a count
// beside the fields computed from it; its arithmetic operators and update() go through SetSeconds
// so that both change together.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// C++ division rounds toward zero, so a negative remainder needs one step down: -1500000 divides
// to -1 with remainder -500000 and gives -2, while -2000000 has no remainder and stays -2.
int64_t FloorSeconds(int64_t us)
{
    int64_t s = us / 1000000;
    if (us % 1000000 < 0) --s;
    return s;
}

bool LocalTm(int64_t seconds, struct tm* out)
{
    const time_t t = (time_t)seconds;
    return localtime_r(&t, out) != nullptr;
}

// The calendar fields both time records share with struct tm, under its names.
template <typename Fields>
void CopyCalendar(const struct tm& tm, Fields* out)
{
    out->tm_sec = tm.tm_sec;
    out->tm_min = tm.tm_min;
    out->tm_hour = tm.tm_hour;
    out->tm_mday = tm.tm_mday;
    out->tm_mon = tm.tm_mon;
    out->tm_year = tm.tm_year;
    out->tm_wday = tm.tm_wday;
    out->tm_yday = tm.tm_yday;
}

}  // namespace

int QMT_ExpTimeFromTimeLocal(int64_t time, QMT_TIME_EXP_T* exp)
{
    struct tm tm;
    if (exp == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    if (!LocalTm(FloorSeconds(time), &tm)) {
        errno = EOVERFLOW;
        return QMT_ERROR;
    }
    exp->tm_usec = (int32_t)(time % 1000000);
    CopyCalendar(tm, exp);
    // struct tm uses a negative flag for "unknown"; the record gets only 0 or 1.
    exp->tm_isdst = tm.tm_isdst > 0 ? 1 : 0;
    exp->tm_gmtoff = (int32_t)tm.tm_gmtoff;
    return QMT_OK;
}

int QMT_LocalFieldsToSeconds(const QMT_TIME_EXP_T* exp, int64_t* seconds)
{
    if (exp == nullptr || seconds == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_sec = exp->tm_sec;
    tm.tm_min = exp->tm_min;
    tm.tm_hour = exp->tm_hour;
    tm.tm_mday = exp->tm_mday;
    tm.tm_mon = exp->tm_mon;
    tm.tm_year = exp->tm_year;
    tm.tm_isdst = -1;  // the zone's own rule for that instant
    // -1 is also the valid result for one second before the epoch, so only errno, cleared first,
    // tells a failure from that instant.
    errno = 0;
    const time_t t = mktime(&tm);
    if (t == (time_t)-1 && errno != 0) return QMT_ERROR;
    *seconds = (int64_t)t;
    return QMT_OK;
}

int QMT_CTime(char* text, int64_t time)
{
    if (text == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    QMT_TIME_EXP_T exp;
    if (QMT_ExpTimeFromTimeLocal(time, &exp) != QMT_OK) {
        text[0] = '\0';
        return QMT_ERROR;
    }
    char work[96];
    // A four-digit year gives exactly 24 characters, as in "Thu Jan 01 00:00:00 1970", which with
    // the terminator fills the 25 bytes.
    const int n =
        snprintf(work, sizeof(work), "%s %s %02d %02d:%02d:%02d %04d", kDayNames[exp.tm_wday], kMonthNames[exp.tm_mon],
                 exp.tm_mday, exp.tm_hour, exp.tm_min, exp.tm_sec, exp.tm_year + 1900);
    // The caller's buffer holds 25 bytes: a year beyond four digits is cut, never overrun.
    const size_t length = n < 0 ? 0 : ((size_t)n < 24 ? (size_t)n : 24);
    memcpy(text, work, length);
    text[length] = '\0';
    return QMT_OK;
}

namespace qmt {

qmt_time::local_fields* qmt_time::QMT_TimeToLocalFields(int64_t seconds, local_fields* fields)
{
    struct tm tm;
    // The conversion goes into a local struct first, so the caller's fields stay untouched
    // whenever null is returned.
    if (seconds < 0 || fields == nullptr || !LocalTm(seconds, &tm)) return nullptr;
    CopyCalendar(tm, fields);
    fields->tm_isdst = tm.tm_isdst;
    return fields;
}

qmt_time::qmt_time() : m_llSeconds(0), m_struFields() { SetSeconds(QMT_TimeToSeconds(QMT_TimeNow())); }

qmt_time::qmt_time(int64_t seconds) : m_llSeconds(0), m_struFields() { SetSeconds(seconds); }

qmt_time::qmt_time(const qmt_time& other) : m_llSeconds(other.m_llSeconds), m_struFields(other.m_struFields) {}

qmt_time::~qmt_time() { m_llSeconds = 0; }

qmt_time& qmt_time::operator=(const qmt_time& other)
{
    m_llSeconds = other.m_llSeconds;
    m_struFields = other.m_struFields;
    return *this;
}

qmt_time& qmt_time::operator+=(int64_t seconds)
{
    SetSeconds(m_llSeconds + seconds);
    return *this;
}

qmt_time& qmt_time::operator-=(int64_t seconds)
{
    // Subtraction stops at the epoch: 5 minus 10 gives 0, not -5.
    SetSeconds(m_llSeconds > seconds ? m_llSeconds - seconds : 0);
    return *this;
}

void qmt_time::update() { SetSeconds(QMT_TimeToSeconds(QMT_TimeNow())); }

// Fields are computed only for counts from zero up; an object constructed with a negative count
// keeps its zeroed fields.
void qmt_time::SetSeconds(int64_t seconds)
{
    m_llSeconds = seconds;
    if (seconds >= 0) QMT_TimeToLocalFields(seconds, &m_struFields);
}

}  // namespace qmt
