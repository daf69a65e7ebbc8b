// The ASN.1 time conversion behind the certificate record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "crypto/SSLTrans.h"

using Kavrin::CSSLTrans;

namespace {

// The fields are read as UTC by timegm whatever TZ says, so an expected value stays fixed while
// the time zone test changes the zone. tm_year counts from 1900 and tm_mon from 0: December 2026
// is stored as 126 and 11.
int64_t Utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (int64_t)timegm(&tm);
}

// A negative len passes the full text length; any other value goes through unchanged, so a row can
// cut its text. With len 12, "491231235959Z" loses its Z.
int64_t Convert(int type, const std::string& text, int len = -1)
{
    return CSSLTrans::ASN1TimeToSeconds(type, reinterpret_cast<const BYTE*>(text.data()),
                                        len < 0 ? (int)text.size() : len);
}

constexpr int kUtc = 23;
constexpr int kGen = 24;

// A refused text gives 0. Two-digit years turn at 50: 49 is 2049, 50 is 1950. An offset is
// subtracted to reach UTC, so 19:00 at +0800 is 11:00 and 19:00 at -0130 is 20:30. Fractions of a
// second are dropped.
TEST(ASN1Time, Table)
{
    struct Row {
        int type;
        const char* text;
        int len;
        int64_t want;
    };
    const Row rows[] = {
        {kUtc, "491231235959Z", -1, Utc(2049, 12, 31, 23, 59, 59)},
        {kUtc, "500101000000Z", -1, Utc(1950, 1, 1, 0, 0, 0)},
        {kUtc, "261227190000Z", -1, Utc(2026, 12, 27, 19, 0, 0)},
        {kUtc, "2612271900Z", -1, Utc(2026, 12, 27, 19, 0, 0)},  // no seconds
        {kGen, "20261227190005Z", -1, Utc(2026, 12, 27, 19, 0, 5)},
        {kGen, "20000229120000Z", -1, Utc(2000, 2, 29, 12, 0, 0)},  // a century leap year
        {kGen, "21000301000000Z", -1, Utc(2100, 3, 1, 0, 0, 0)},    // 2100 is none
        {kGen, "20261227190005.123Z", -1, Utc(2026, 12, 27, 19, 0, 5)},
        {kGen, "20261227190005,9Z", -1, Utc(2026, 12, 27, 19, 0, 5)},
        {kGen, "20261227190000+0800", -1, Utc(2026, 12, 27, 11, 0, 0)},
        {kUtc, "261227190000-0130", -1, Utc(2026, 12, 27, 20, 30, 0)},
        // Refused: other types, no zone on a UTCTime, text after the zone, a cut
        // length, a short offset.
        {4, "261227190000Z", -1, 0},
        {kUtc, "261227190000", -1, 0},
        {kUtc, "261227190000ZZ", -1, 0},
        {kUtc, "491231235959Z", 12, 0},
        {kGen, "20261227190000+0800", 17, 0},
        {kGen, "20261227190000+08", -1, 0},
        {kGen, "20261227190000X", -1, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, Convert(r.type, r.text, r.len)) << r.text << " len " << r.len;
    }
    EXPECT_EQ(0, CSSLTrans::ASN1TimeToSeconds(kUtc, nullptr, 13));
}

// A GeneralizedTime without a zone is local time under the process's TZ.
TEST(ASN1Time, ZonelessGeneralizedTimeFollowsTZ)
{
    // Copied into a string because setenv may invalidate the pointer from getenv. The pointer
    // itself is later only compared with null, to tell an unset TZ from an empty one.
    const char* old = getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    struct Row {
        const char* tz;
        int64_t offset;  // seconds east of UTC
    };
    // POSIX TZ strings count hours west of UTC, the reverse of offset: CST-8 lies 8 hours east, so
    // its noon is 04:00 UTC.
    for (const Row& r : {Row{"UTC0", 0}, Row{"CST-8", 8 * 3600}, Row{"EST5", -5 * 3600}}) {
        setenv("TZ", r.tz, 1);
        tzset();
        EXPECT_EQ(Utc(2026, 6, 1, 12, 0, 0) - r.offset, Convert(kGen, "20260601120000")) << r.tz;
        EXPECT_EQ(Utc(2026, 6, 1, 12, 0, 0) - r.offset, Convert(kGen, "20260601120000.5")) << r.tz;
    }
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Later tests in the process would otherwise keep the last zone of the loop.
    tzset();
}

}  // namespace
