// Reference answers for the crypto tests: the openssl command and Debian's python3.
#ifndef DERED_CRYPTO_TEST_UTIL_H
#define DERED_CRYPTO_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dered_test_support.h"

namespace ctest_util {

typedef std::vector<uint8_t> Bytes;

using dtest::Hex;

inline Bytes FromHex(const std::string& h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return b;
}

inline void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
}

// `openssl enc` over the data: cipher as the command names it ("aes-128-cbc"),
// extra options such as "-nopad" or "-d".
inline Bytes OpensslEnc(const std::string& dir, const std::string& cipher, const Bytes& key, const Bytes& iv,
                        const Bytes& data, const std::string& extra = "")
{
    const std::string in = dir + "/enc_in.bin", out = dir + "/enc_out.bin";
    WriteFile(in, data);
    std::string cmd = "openssl enc -" + cipher + " -K " + Hex(key);
    if (!iv.empty()) cmd += " -iv " + Hex(iv);
    cmd += " " + extra + " -in " + in + " -out " + out + " 2>&1";
    std::string msg;
    EXPECT_EQ(0, dtest::RunCommand(cmd, &msg)) << cmd << "\n" << msg;
    return dtest::ReadFileBytes(out);
}

// Runs a python3 program and gives its standard output without the final newline.
inline std::string Python(const std::string& dir, const std::string& program)
{
    const std::string path = dir + "/ref.py";
    std::ofstream(path) << program;
    std::string out;
    EXPECT_EQ(0, dtest::RunCommand(dtest::Python3() + " " + path + " 2>&1", &out)) << program << "\n" << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace ctest_util

#endif
