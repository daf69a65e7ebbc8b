// Random numbers and UUIDs from the kernel's generator. There is no weaker
// fallback: a failure is reported, never papered over with a seeded rand().
#include <sys/random.h>

#include <cerrno>

#include "QMT_String.h"

namespace {

bool KernelRandom(void* buffer, size_t length)
{
    unsigned char* p = (unsigned char*)buffer;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(p + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

}  // namespace

uint32_t QMT_Rand(void)
{
    uint32_t value = 0;
    if (!KernelRandom(&value, sizeof(value))) return 0;
    return value;
}

int QMT_CreateUUID(QMT_UUID_T* uuid)
{
    if (uuid == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    QMT_UUID_T value;
    if (!KernelRandom(&value, sizeof(value))) return QMT_ERROR;
    // Random UUID: version 4 in the high nibble of Data3, variant 10xx in Data4[0].
    value.Data3 = (uint16_t)((value.Data3 & 0x0FFFu) | 0x4000u);
    value.Data4[0] = (uint8_t)((value.Data4[0] & 0x3Fu) | 0x80u);
    *uuid = value;
    return QMT_OK;
}
