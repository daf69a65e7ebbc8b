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

// Runs a shell command that must succeed; its output without the final newline.
inline std::string Sh(const std::string& cmd)
{
    std::string out;
    EXPECT_EQ(0, dtest::RunCommand(cmd + " 2>&1", &out)) << cmd << "\n" << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// `openssl pkeyutl -encrypt` (PKCS#1 v1.5) of the plaintext to a DER RSAPublicKey.
inline Bytes OpensslRsaEncrypt(const std::string& dir, const Bytes& pubDer, const Bytes& plain)
{
    WriteFile(dir + "/rsa_pub.der", pubDer);
    WriteFile(dir + "/rsa_plain.bin", plain);
    Sh("openssl rsa -RSAPublicKey_in -inform DER -in " + dir + "/rsa_pub.der -pubout -out " + dir + "/rsa_pub.pem");
    Sh("openssl pkeyutl -encrypt -pubin -inkey " + dir + "/rsa_pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in " + dir +
       "/rsa_plain.bin -out " + dir + "/rsa_ct.bin");
    return dtest::ReadFileBytes(dir + "/rsa_ct.bin");
}

// NIST SP 800-38A, appendix F: plaintext, AES-128 and AES-256 keys, CBC IV.
inline const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
inline const char* kSp800Key128 = "2b7e151628aed2a6abf7158809cf4f3c";
inline const char* kSp800Key256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
inline const char* kSp800IV = "000102030405060708090a0b0c0d0e0f";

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
