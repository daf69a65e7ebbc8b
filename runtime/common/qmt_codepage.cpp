// Code-page conversion. The narrow code page of this platform is UTF-8, so
// both directions are copies.
#include <stdlib.h>
#include <string.h>

#include "QMT_String.h"

namespace {

char* CopyText(const char* text) { return strdup(text != nullptr ? text : ""); }

}  // namespace

char* QMT_AnsiToUtf8(const char* text) { return CopyText(text); }

char* QMT_Utf8ToAnsi(const char* text) { return CopyText(text); }
