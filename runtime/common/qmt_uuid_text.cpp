// UUID text form.
#include <stdio.h>
#include <string.h>

#include <cerrno>

#include "QMT_String.h"

// Formats a UUID as 36 upper-case hexadecimal characters with hyphens, built in a local buffer so
// that a caller's buffer of exactly that size also works.
int QMT_StringFromUUID(const QMT_UUID_T* uuid, char* text, int32_t size)
{
    if (uuid == nullptr || text == nullptr || size < QMT_UUID_TEXT_LEN) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // The extra byte holds the terminator snprintf always writes; without it the last digit would
    // be cut off.
    char work[QMT_UUID_TEXT_LEN + 1];
    snprintf(work, sizeof(work), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned)uuid->Data1,
             (unsigned)uuid->Data2, (unsigned)uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2],
             uuid->Data4[3], uuid->Data4[4], uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
    // A buffer of exactly 36 bytes receives the characters without the terminator.
    memcpy(text, work, size > QMT_UUID_TEXT_LEN ? QMT_UUID_TEXT_LEN + 1 : QMT_UUID_TEXT_LEN);
    return QMT_OK;
}
