// Command-line values of the tools. Every refusal names the option and the reason
// on stderr ("tool: --option: reason"); the tools then exit with 2.
#ifndef TOOLS_COMMON_OPTION_VALUES_H
#define TOOLS_COMMON_OPTION_VALUES_H

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace opt {

inline bool Refuse(const char* tool, const std::string& option, const std::string& reason)
{
    std::fprintf(stderr, "%s: %s: %s\n", tool, option.c_str(), reason.c_str());
    return false;
}

// A whole decimal integer in lo..hi.
inline bool Integer(const char* tool, const std::string& option, const std::string& text, long long lo, long long hi,
                    long long* out)
{
    const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || text.find_first_of(" \t") != std::string::npos)
        return Refuse(tool, option, "'" + text + "' is not a whole number (" + range + ")");
    if (errno == ERANGE || v < lo || v > hi) return Refuse(tool, option, "'" + text + "' is outside " + range);
    *out = v;
    return true;
}

template <typename T>
bool IntegerAs(const char* tool, const std::string& option, const std::string& text, long long lo, long long hi, T* out)
{
    long long v = 0;
    if (!Integer(tool, option, text, lo, hi, &v)) return false;
    *out = static_cast<T>(v);
    return true;
}

// A finite decimal number in lo..hi.
inline bool Real(const char* tool, const std::string& option, const std::string& text, double lo, double hi,
                 double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    char range[96];
    std::snprintf(range, sizeof(range), "%g..%g", lo, hi);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v) ||
        text.find_first_of(" \t") != std::string::npos)
        return Refuse(tool, option, "'" + text + "' is not a number (" + range + ")");
    if (v < lo || v > hi) return Refuse(tool, option, "'" + text + "' is outside " + range);
    *out = v;
    return true;
}

// A numeric IPv4 address (no names, never a silent any-address).
inline bool Ipv4(const char* tool, const std::string& option, const std::string& text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return Refuse(tool, option, "'" + text + "' is not an IPv4 address");
    return true;
}

// A numeric IPv4 or IPv6 address, the IPv6 one optionally in brackets.
inline bool IpAddress(const char* tool, const std::string& option, const std::string& text)
{
    std::string h = text;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in6_addr a{};
    if (inet_pton(AF_INET, h.c_str(), &a) != 1 && inet_pton(AF_INET6, h.c_str(), &a) != 1)
        return Refuse(tool, option, "'" + text + "' is not an IPv4 or IPv6 address");
    return true;
}

}  // namespace opt

#endif
