#include "Base/BuildVersion.h"

#include <cstdio>

namespace NETDovek {

const char* BuildVersionText()
{
    static char text[64];
    static const int once = std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (kBuildVersion >> 24) & 0xFF,
                                          (kBuildVersion >> 16) & 0xFF, (kBuildVersion >> 8) & 0xFF,
                                          kBuildVersion & 0xFF);
    (void)once;
    return text;
}

}  // namespace NETDovek
