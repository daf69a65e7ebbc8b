/*
 * Formats the library's version line once and hands out that same static text.
 */
#include "Base/BuildVersion.h"

#include <cstdio>

namespace NETDovek {

const char* BuildVersionLine()
{
    static char text[128];
    // The static initialiser runs one time, even with concurrent first calls; 0x1060003 splits by
    // bytes into 1.6.0.3.
    static const int once = std::snprintf(text, sizeof(text), "DEREDERUD version is %d.%d.%d.%d build%s %s %s.",
                                          (int)((kBuildVersion >> 24) & 0xFF), (int)((kBuildVersion >> 16) & 0xFF),
                                          (int)((kBuildVersion >> 8) & 0xFF), (int)(kBuildVersion & 0xFF), kBuildDate,
                                          kBuildPlatform, kBuildKind);
    (void)once;
    return text;
}

}  // namespace NETDovek
