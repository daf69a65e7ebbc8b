// The built library driven by a python3 ctypes host: only the exported names and
// the header's layouts are used, as a host in another language sees them.
#include <string>

#include <gtest/gtest.h>

#include "dered_test_support.h"

namespace {

int RunHost(const std::string& mode, std::string* output)
{
    std::string env;
    const std::string preload = DERED_CTYPES_PRELOAD;
    if (!preload.empty()) {
        // python itself leaks by the sanitizer's measure; the library is what is checked.
        env = "LD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0 ";
    }
    const std::string cmd =
        env + dtest::Python3() + " " + DERED_CTYPES_HOST + " " + DERED_LIBRARY_PATH + " " + mode + " 2>&1";
    return dtest::RunCommand(cmd, output);
}

TEST(ExportsCtypes, HostLifeCycle)
{
#ifdef DERED_CTYPES_UNDER_TSAN
    GTEST_SKIP() << "a ThreadSanitizer build cannot be loaded by python3: the interpreter does not start with libtsan "
                    "preloaded, and the library needs it; the release and ASan builds run this host";
#endif
    std::string output;
    EXPECT_EQ(0, RunHost("listen", &output)) << output;
}

}  // namespace
