// Byte strings and decimal/radix number conversion.
#include <stdlib.h>
#include <string.h>

#include <cerrno>

#include "QMT_String.h"

namespace {

// Wraps the usual C string operations so that null arguments have a defined result, and converts
// between integers and text. Most functions read a null source as an empty string or return null,
// while searches return null for a null argument. Both integer parsers share ParseDecimal and
// differ in what they return on overflow. The comparisons work on unsigned bytes, and the
// case-blind ones fold ASCII letters only, whatever the locale.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

int Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The caller provides the room: base 2 can need 32 digits and the terminator. Only base 10 writes
// a minus sign; other bases show the two's complement bits, so -1 in base 16 gives "ffffffff".
char* ToText(char* text, int32_t value, int32_t base)
{
    if (text == nullptr || base < 2 || base > 36) {
        errno = EINVAL;
        return nullptr;
    }
    char* out = text;
    uint32_t magnitude = (uint32_t)value;
    if (value < 0 && base == 10) {
        *out++ = '-';
        // Negating as unsigned avoids signed overflow: -5 is held as 4294967291, and 0 minus that
        // wraps to 5.
        magnitude = 0u - magnitude;  // also right for -2147483648
    }
    char work[33];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse. The do loop makes 0 yield one
    // digit.
    do {
        work[n++] = kDigits[magnitude % (uint32_t)base];
        magnitude /= (uint32_t)base;
    } while (magnitude != 0);
    while (n > 0) *out++ = work[--n];
    *out = '\0';
    return text;
}

// Skips white space and one sign; returns the first digit position.
const char* ParseSign(const char* text, bool* negative)
{
    const char* p = text;
    while (IsSpace(*p)) ++p;
    *negative = false;
    // Only one sign is taken, so "+-5" stops at the minus and parses as 0.
    if (*p == '+' || *p == '-') {
        *negative = (*p == '-');
        ++p;
    }
    return p;
}

// The sign and the leading digits of text (after white space) as a T; false once the
// value leaves T, the digits that follow being read over.
template <typename T>
bool ParseDecimal(const char* text, T* value, bool* negative)
{
    const char* p = ParseSign(text, negative);
    T v = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (overflow) continue;
        const T digit = (T)(*p - '0');
        // Negative numbers are built by subtracting, so the minimum is reachable: "-2147483648"
        // goes from -214748364 to -2147483640 and then to -2147483648, which has no positive
        // counterpart in 32 bits.
        if (__builtin_mul_overflow(v, (T)10, &v) ||
            (*negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v))) {
            overflow = true;
        }
    }
    *value = v;
    return !overflow;
}

}  // namespace

char* QMT_Itoa(char* text, int32_t value, int32_t base) { return ToText(text, value, base); }

char* QMT_Ltoa(char* text, LONG value, int32_t base) { return ToText(text, value, base); }

int32_t QMT_Atoi32(const char* text)
{
    if (text == nullptr) return 0;
    bool negative = false;
    int32_t value = 0;
    // Overflow saturates: "2147483648" gives 2147483647, and a value too far below zero gives the
    // minimum.
    if (!ParseDecimal(text, &value, &negative)) return negative ? INT32_MIN : INT32_MAX;
    return value;
}

int64_t QMT_Atoi64(const char* text)
{
    if (text == nullptr) return 0;
    bool negative = false;
    int64_t value = 0;
    // Overflow in either direction yields -1 here, not the nearest limit as in QMT_Atoi32.
    return ParseDecimal(text, &value, &negative) ? value : -1;
}

char* QMT_Strcpy(char* dest, const char* src)
{
    if (dest == nullptr) return nullptr;
    return strcpy(dest, OrEmpty(src));
}

char* QMT_StrCopy(char* dest, const char* src) { return QMT_Strcpy(dest, src); }

char* QMT_Strncpy(char* dest, const char* src, uint32_t n)
{
    if (dest == nullptr || n == 0) return dest;
    // strncpy fills the rest with zeros but writes no terminator when src has n or more bytes.
    return strncpy(dest, OrEmpty(src), n);
}

char* QMT_Strdup(const char* src)
{
    if (src == nullptr) return nullptr;
    // The copy comes from malloc, so the caller releases it with free.
    return strdup(src);
}

char* QMT_Strndup(const char* src, uint32_t n)
{
    if (src == nullptr) return nullptr;
    return strndup(src, n);
}

char* QMT_Strcat(char* dest, const char* src)
{
    if (dest == nullptr) return nullptr;
    return strcat(dest, OrEmpty(src));
}

size_t QMT_Strlen(const char* text) { return text != nullptr ? strlen(text) : 0; }

int QMT_Strcmp(const char* a, const char* b)
{
    const unsigned char* p = (const unsigned char*)OrEmpty(a);
    // Unsigned bytes make values from 128 up sort after ASCII.
    const unsigned char* q = (const unsigned char*)OrEmpty(b);
    while (*p != 0 && *p == *q) {
        ++p;
        ++q;
    }
    return (int)*p - (int)*q;
}

int QMT_StrCompare(const char* a, const char* b)
{
    const int d = QMT_Strcmp(a, b);
    // Reduces the byte difference to -1, 0 or 1 for callers that test for exact values.
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

int QMT_Strncmp(const char* a, const char* b, uint32_t n)
{
    const unsigned char* p = (const unsigned char*)OrEmpty(a);
    const unsigned char* q = (const unsigned char*)OrEmpty(b);
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) return (int)p[i] - (int)q[i];
        if (p[i] == 0) break;
    }
    return 0;
}

int QMT_Strcasecmp(const char* a, const char* b)
{
    const unsigned char* p = (const unsigned char*)OrEmpty(a);
    const unsigned char* q = (const unsigned char*)OrEmpty(b);
    while (*p != 0 && Lower(*p) == Lower(*q)) {
        ++p;
        ++q;
    }
    return Lower(*p) - Lower(*q);
}

int QMT_Strncasecmp(const char* a, const char* b, int32_t n)
{
    if (n == 0) return 0;
    const unsigned char* p = (const unsigned char*)OrEmpty(a);
    const unsigned char* q = (const unsigned char*)OrEmpty(b);
    // A negative count compares one byte instead of turning into a huge unsigned number.
    const uint32_t count = n < 0 ? 1u : (uint32_t)n;
    for (uint32_t i = 0; i < count; ++i) {
        const int d = Lower(p[i]) - Lower(q[i]);
        if (d != 0) return d;
        if (p[i] == 0) break;
    }
    return 0;
}

char* QMT_Strchr(const char* text, int32_t byte)
{
    if (text == nullptr) return nullptr;
    const char c = (char)byte;
    // The loop ends before the terminator, so searching for byte 0 returns null, unlike strchr.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == c) return (char*)p;
    }
    return nullptr;
}

void* QMT_Memchr(const void* bytes, int32_t byte, int32_t n)
{
    if (bytes == nullptr || n < 1) return nullptr;
    return (void*)memchr(bytes, (unsigned char)byte, (size_t)n);
}

char* QMT_Strstr(const char* text, const char* needle)
{
    if (text == nullptr || needle == nullptr) return nullptr;
    return (char*)strstr(text, needle);
}

// n is the number of needle bytes to match, not a limit on text: "cdx" with n = 2 is found in
// "abcdef" at offset 2. An n of 0 matches at the start.
char* QMT_Strnstr(const char* text, const char* needle, uint32_t n)
{
    if (text == nullptr || needle == nullptr) return nullptr;
    const size_t length = strlen(text);
    if (n > length) return nullptr;
    // strncmp stops at the needle's end, so a needle shorter than n never matches.
    for (size_t i = 0; i + n <= length; ++i) {
        if (strncmp(text + i, needle, n) == 0) return (char*)(text + i);
    }
    return nullptr;
}

char* QMT_Strcasestr(const char* text, const char* needle)
{
    if (text == nullptr || needle == nullptr) return nullptr;
    // Handled first because the loop would find nothing in an empty text.
    if (*needle == '\0') return (char*)text;
    const size_t n = strlen(needle);
    for (const char* p = text; *p != '\0'; ++p) {
        if (QMT_Strncasecmp(p, needle, (int32_t)n) == 0) return (char*)p;
    }
    return nullptr;
}

void QMT_ZeroMemory(void* bytes, int32_t n)
{
    // A negative n would become a huge size_t in memset.
    if (bytes == nullptr || n <= 0) return;
    memset(bytes, 0, (size_t)n);
}
