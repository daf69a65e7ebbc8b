// The process facts of the runtime, checked against the kernel's own files and a
// child shell's view of the limits.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

// Resolves symbolic links so that two spellings of one file compare equal. A path that cannot be
// resolved gives an empty string.
std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX + 1] = {0};
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// The file mapped at addr according to /proc/self/maps.
std::string MappedFile(const void* addr)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    while (std::getline(maps, line)) {
        unsigned long long lo = 0, hi = 0;
        // The range is half open: the end address already belongs to whatever follows. Lines that
        // do not start with a range are passed over.
        if (sscanf(line.c_str(), "%llx-%llx", &lo, &hi) != 2 || a < lo || a >= hi) continue;
        // The path begins at the first slash of the line. A mapping without one, such as the heap
        // or anonymous memory, has no file and gives an empty string.
        const size_t slash = line.find('/');
        return slash == std::string::npos ? std::string() : RealPath(line.substr(slash));
    }
    return std::string();
}

// Runs the shell's ulimit in a child, which inherits the limits of this process. The option picks
// the soft or the hard value, and the word "unlimited" is translated to QMT_NO_LIMIT because it is
// not a number.
uint64_t ShellLimit(const char* option)
{
    std::string out;
    EXPECT_EQ(dtest::RunCommand(std::string("ulimit ") + option, &out), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out == "unlimited" ? QMT_NO_LIMIT : std::stoull(out);
}

// getpid is a C library function, so its address serves as one inside a mapped library. The result
// must equal the link-free path found through the kernel's map.
TEST(ProcessFacts, AddressModuleIsTheMappedLibrary)
{
    char text[QMT_MAX_PATH] = {0};
    const void* addr = reinterpret_cast<const void*>(&getpid);
    ASSERT_EQ(QMT_GetAddressModule(addr, text, sizeof(text)), QMT_OK);
    EXPECT_NE(text[0], '\0');
    EXPECT_EQ(std::string(text), MappedFile(addr));
}

// An empty name is accepted along with the program's own path, since a zero-initialised static can
// lie in pages that have no file behind them.
TEST(ProcessFacts, AddressInTheProgramIsTheProgramOrUnnamed)
{
    static int s_iInProgram = 0;
    char text[QMT_MAX_PATH] = {0};
    ASSERT_EQ(QMT_GetAddressModule(&s_iInProgram, text, sizeof(text)), QMT_OK);
    if (text[0] != '\0') {
        EXPECT_EQ(std::string(text), RealPath("/proc/self/exe"));
    }
}

// A stack address belongs to no module. Null and a buffer too small for the path fail as well, and
// errno tells those two apart: EINVAL for null, ENOBUFS for the buffer.
TEST(ProcessFacts, AddressModuleRefusals)
{
    int iOnStack = 0;
    char text[QMT_MAX_PATH] = {0};
    EXPECT_EQ(QMT_GetAddressModule(&iOnStack, text, sizeof(text)), QMT_ERROR);
    EXPECT_EQ(QMT_GetAddressModule(nullptr, text, sizeof(text)), QMT_ERROR);
    EXPECT_EQ(errno, EINVAL);
    char tiny[2] = {0};
    EXPECT_EQ(QMT_GetAddressModule(reinterpret_cast<const void*>(&getpid), tiny, sizeof(tiny)), QMT_ERROR);
    EXPECT_EQ(errno, ENOBUFS);
}

TEST(ProcessFacts, StatusPathNamesThisProcess)
{
    char text[QMT_MAX_PATH] = {0};
    ASSERT_EQ(QMT_GetProcessStatusPath(text, sizeof(text)), QMT_OK);
    std::ifstream status(text);
    ASSERT_TRUE(status.good()) << text;
    std::stringstream all;
    all << status.rdbuf();
    // The line breaks on both sides make this a whole-line match, so PPid or TracerPid cannot
    // match, nor can a longer number that begins with the same digits.
    EXPECT_NE(all.str().find("\nPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
    char tiny[4] = {0};
    EXPECT_EQ(QMT_GetProcessStatusPath(tiny, sizeof(tiny)), QMT_ERROR);
    EXPECT_EQ(errno, ENOBUFS);
}

TEST(ProcessFacts, DescriptorLimitAsAChildShellSeesIt)
{
    uint64_t soft = 0, hard = 0;
    ASSERT_EQ(QMT_GetDescriptorLimit(&soft, &hard), QMT_OK);
    EXPECT_EQ(soft, ShellLimit("-Sn"));
    EXPECT_EQ(hard, ShellLimit("-Hn"));
    // Keeps soft - 1 a limit that the process and the child shell can still work with.
    ASSERT_GT(soft, 64u);
    // Lowering the soft limit needs no privilege, nor does raising it back.
    ASSERT_EQ(QMT_SetDescriptorLimit(soft - 1, hard), QMT_OK);
    EXPECT_EQ(ShellLimit("-Sn"), soft - 1);
    // The limit belongs to the whole process, so it has to be put back for the tests that follow.
    // The check before this is an EXPECT, so a mismatch there still gets here.
    ASSERT_EQ(QMT_SetDescriptorLimit(soft, hard), QMT_OK);
    uint64_t again = 0, againHard = 0;
    ASSERT_EQ(QMT_GetDescriptorLimit(&again, &againHard), QMT_OK);
    EXPECT_EQ(again, soft);
    EXPECT_EQ(againHard, hard);
    // A soft limit above the hard one is refused.
    if (hard != QMT_NO_LIMIT) {
        // Skipped for an unlimited hard value, since no soft limit can lie above that.
        EXPECT_EQ(QMT_SetDescriptorLimit(hard + 1, hard), QMT_ERROR);
    }
    EXPECT_EQ(QMT_GetDescriptorLimit(nullptr, &hard), QMT_ERROR);
}

}  // namespace
