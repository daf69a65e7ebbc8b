// The runtime's debug sink. There is no debugger stream here: the texts go to
// standard error when QMT_DEBUG_OUTPUT=1, and nowhere otherwise.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "QMT_String.h"

namespace {

bool SinkEnabled()
{
    const char* value = getenv(QMT_DEBUG_OUTPUT_ENV);
    return value != nullptr && strcmp(value, "1") == 0;
}

void WriteSink(const char* text, size_t length)
{
    const int saved = errno;  // callers read the system error after reporting
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text += n;
        length -= (size_t)n;
    }
    errno = saved;
}

}  // namespace

void QMT_OutputDebug(const char* format, ...)
{
    if (format == nullptr || !SinkEnabled()) return;
    static const char kTooLong[] = "QMT_OutputDebug error,input parameter is too long!!!";
    char text[QMT_DEBUG_BUFFER_SIZE];
    const int saved = errno;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    errno = saved;
    if (n < 0 || n > QMT_DEBUG_BUFFER_SIZE - 2) {
        WriteSink(kTooLong, sizeof(kTooLong) - 1);
        return;
    }
    text[n] = '\n';
    text[n + 1] = '\0';
    WriteSink(text, (size_t)n + 1);
}

void QMT_OutputDebugString(const char* text)
{
    if (text == nullptr || !SinkEnabled()) return;
    WriteSink(text, strlen(text));
}

void QMT_OutputDebugNone(const char* format, ...) { (void)format; }
