// Version of the library as the host sees it.
#ifndef DERED_BUILD_VERSION_H
#define DERED_BUILD_VERSION_H

#include <cstdint>

namespace NETDovek {

inline constexpr uint32_t kBuildVersion = 0x1060003;
inline constexpr const char* kBuildDate = "2024_07_01";
inline constexpr const char* kBuildPlatform = "Linux 64";
#ifdef NDEBUG
inline constexpr const char* kBuildKind = "release";
#else
inline constexpr const char* kBuildKind = "debug";
#endif

// "DEREDERUD version is a.b.c.d build<date> <platform> <kind>.", formatted once.
const char* BuildVersionLine();

}  // namespace NETDovek

#endif
