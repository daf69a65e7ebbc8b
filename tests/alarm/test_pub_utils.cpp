// The alarm service's PUB_ helpers, the crypto ones against openssl and python3.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "alarm/PubUtils.h"
#include "dered_test_support.h"

namespace {

// Zeroes the struct first and copies at most one byte less than the field holds, so szIP ends in a
// zero byte. A longer text is cut silently.
PUB_IP_ADDR Addr(const char* pIP, WORD wPort)
{
    PUB_IP_ADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    strncpy(struAddr.szIP, pIP, sizeof(struAddr.szIP) - 1);
    struAddr.wPort = wPort;
    return struAddr;
}

using dtest::Hex;
using dtest::ReadFile;

// The crypto helpers need an initialised core (they make their own crypto object).
class PubCryptoTest : public ::testing::Test {
protected:
    // Runs before each crypto test. Async IO is switched off before CoreBase_Init, so the core
    // starts in that mode. If an assertion here fails, gtest skips the test body but still calls
    // TearDown, so CoreBase_Fini also runs after a failed start.
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        m_dir = dtest::TempDir("pub_crypto");
    }
    void TearDown() override { CoreBase_Fini(); }

    // Encrypts with the openssl command line: the IV is the fixed digits and eight zeros.
    std::string OpenSSLEncrypt(const std::string& plain, const std::string& keyHex, bool bPad)
    {
        // Both names are fixed, so a second call in the same test overwrites the files of the
        // first. Callers are unaffected because the cipher text is returned as a string.
        const std::string in = m_dir + "/plain.bin";
        const std::string out = m_dir + "/cipher.bin";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. A named stream would still be open when openssl reads it, perhaps with the
        // bytes still in its buffer.
        std::ofstream(in, std::ios::binary) << plain;
        // Gives 3132333435363738 followed by sixteen 0 digits. The decrypting helper takes no IV
        // argument, so the cipher text has to be made with the very IV it builds for itself.
        const std::string ivHex = Hex(std::string("12345678") + std::string(8, '\0'));
        // With -nopad openssl takes just whole blocks, so a caller passing bPad false must give a
        // multiple of 16 bytes. Standard error is merged into the output so that a failure shows
        // openssl's own message.
        std::string cmd = "openssl enc -aes-128-cbc -K " + keyHex + " -iv " + ivHex + (bPad ? "" : " -nopad") +
                          " -in " + in + " -out " + out + " 2>&1";
        std::string log;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string. After a failure the function still goes on to read the
        // output file.
        EXPECT_EQ(0, dtest::RunCommand(cmd, &log)) << log;
        return ReadFile(out);
    }

    // Set in SetUp; holds the openssl input and output and the python script of the share key
    // test.
    std::string m_dir;
};

TEST(PubCheckIP, Classifies)
{
    struct Case {
        const char* pIP;
        int32_t iExpected;
    } cases[] = {
        {"0.0.0.0", 1}, {"192.168.1.10", 2}, {"8.8.8.8", 2}, {"255.255.255.255", 2}, {"256.1.1.1", 0},
        {"1.2.3", 0},   {"abc", 0},          {"::1", 0},     {"fe80::1", 0},         {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.iExpected, PUB_CheckIP(c.pIP)) << c.pIP;
    }
    EXPECT_EQ(0, PUB_CheckIP(nullptr));
}

TEST(PubCheckIpAddr, EmptyAndPortRules)
{
    // bEx is the result expected from PUB_CheckIpAddrEx with bAllowEmpty, bPlain the one from
    // PUB_CheckIpAddr, which has no such flag.
    struct Case {
        const char* pIP;
        WORD wPort;
        BOOL bAllowEmpty;
        BOOL bEx;
        BOOL bPlain;
    } cases[] = {
        {"", 0, TRUE, TRUE, FALSE},
        {"", 0, FALSE, FALSE, FALSE},
        {"", 80, TRUE, FALSE, FALSE},
        {"10.0.0.1", 0, TRUE, FALSE, FALSE},
        {"10.0.0.1", 80, FALSE, TRUE, TRUE},
        {"0.0.0.0", 7660, FALSE, TRUE, TRUE},
        {"host.name", 80, TRUE, FALSE, FALSE},
        {"10.0.0.1\t", 80, TRUE, FALSE, FALSE},
    };
    for (const Case& c : cases) {
        PUB_IP_ADDR struAddr = Addr(c.pIP, c.wPort);
        EXPECT_EQ(c.bEx, PUB_CheckIpAddrEx(&struAddr, c.bAllowEmpty)) << c.pIP << ":" << c.wPort;
        EXPECT_EQ(c.bPlain, PUB_CheckIpAddr(&struAddr)) << c.pIP << ":" << c.wPort;
    }
    // A text that fills all 128 bytes has no terminator inside the field.
    PUB_IP_ADDR struFull;
    // Filled by hand because Addr would leave the last byte zero.
    memset(struFull.szIP, '1', sizeof(struFull.szIP));
    // A valid port, so that the refusal must come from the text.
    struFull.wPort = 80;
    EXPECT_FALSE(PUB_CheckIpAddrEx(&struFull, TRUE));
    EXPECT_FALSE(PUB_CheckIpAddr(&struFull));
    EXPECT_FALSE(PUB_CheckIpAddrEx(nullptr, TRUE));
    EXPECT_FALSE(PUB_CheckIpAddr(nullptr));
}

TEST(PubStrnStr, BoundedSearch)
{
    const char* pPost = "POST /ISAPI/Event HTTP/1.1";
    // With a bound as long as the needle the search becomes a "starts with" test. That is why the
    // next two calls fail: POST begins at offset 5 in one text and at offset 1 in the other.
    EXPECT_EQ(pPost, PUB_StrnStr(pPost, "POST", 4));
    EXPECT_EQ(nullptr, PUB_StrnStr("GET /POST HTTP/1.1", "POST", 4));
    EXPECT_EQ(nullptr, PUB_StrnStr(" POST /", "POST", 4));
    // The needle must lie wholly inside the bound.
    const char* pTail = "abPOST";
    // The needle covers offsets 2 to 5, so a bound of 6 just holds it, while a bound of 5 cuts off
    // the T.
    EXPECT_EQ(pTail + 2, PUB_StrnStr(pTail, "POST", 6));
    EXPECT_EQ(nullptr, PUB_StrnStr(pTail, "POST", 5));
    // The text's terminator ends the search before n does.
    EXPECT_EQ(nullptr, PUB_StrnStr("PO\0ST", "ST", 5));
    // An empty or null needle matches at the start of the text, whereas a null text gives null. A
    // non-null result therefore does not prove that a needle was given.
    EXPECT_EQ(pPost, PUB_StrnStr(pPost, "", 4));
    EXPECT_EQ(pPost, PUB_StrnStr(pPost, nullptr, 4));
    EXPECT_EQ(nullptr, PUB_StrnStr(nullptr, "POST", 4));
}

// The rows cover the leap year rule (2000 divides by 400 and has a 29 February, 1900 divides by
// 100 alone and has none), the 30-day months and the lower limits of month and day. Hour 24 is
// taken as the end of a day, so 24:00:00 is valid but 24:00:01 and 24:01:00 are not.
TEST(PubIsValidDateTime, Calendar)
{
    struct Case {
        WORD wYear;
        BYTE byMonth, byDay, byHour, byMinute, bySecond;
        BOOL bValid;
    } cases[] = {
        {2000, 2, 29, 0, 0, 0, TRUE},  {2024, 2, 29, 12, 0, 0, TRUE},   {1900, 2, 29, 0, 0, 0, FALSE},
        {2023, 2, 29, 0, 0, 0, FALSE}, {2023, 2, 28, 23, 59, 59, TRUE}, {2024, 1, 1, 24, 0, 0, TRUE},
        {2024, 1, 1, 24, 0, 1, FALSE}, {2024, 1, 1, 24, 1, 0, FALSE},   {2024, 1, 1, 25, 0, 0, FALSE},
        {2024, 4, 31, 0, 0, 0, FALSE}, {2024, 4, 30, 0, 0, 0, TRUE},    {2024, 12, 31, 0, 0, 0, TRUE},
        {2024, 13, 1, 0, 0, 0, FALSE}, {2024, 0, 1, 0, 0, 0, FALSE},    {2024, 1, 0, 0, 0, 0, FALSE},
        {2024, 1, 1, 0, 60, 0, FALSE}, {2024, 1, 1, 0, 0, 60, FALSE},   {2024, 11, 31, 0, 0, 0, FALSE},
    };
    for (const Case& c : cases) {
        // The BYTE fields are cast to int in the message below, since a stream would otherwise
        // print them as characters.
        EXPECT_EQ(c.bValid, IsValidDateTime(c.wYear, c.byMonth, c.byDay, c.byHour, c.byMinute, c.bySecond))
            << c.wYear << "-" << (int)c.byMonth << "-" << (int)c.byDay << " " << (int)c.byHour << ":" << (int)c.byMinute
            << ":" << (int)c.bySecond;
    }
}

// The result is the length left once the padding is taken off, or -1 when the padding is
// malformed. The same buffer is altered step by step, so the order of the checks matters.
TEST(PubRemovePKCS7Padding, Lengths)
{
    std::vector<BYTE> data(16, 'a');
    // Twelve letters and four bytes of value 4: the last byte says 4, the last four agree, and 16
    // - 4 = 12 remain.
    for (int i = 12; i < 16; i++) data[i] = 4;
    EXPECT_EQ(12, PUB_RemovePKCS7Padding(data.data(), 16));
    // The padding now reads 3, 4, 4, 4. The last byte still claims four bytes, so the odd one
    // among them is found and refused.
    data[12] = 3;
    EXPECT_EQ(-1, PUB_RemovePKCS7Padding(data.data(), 16));
    // The last byte now claims a single byte of padding, so the mixed bytes before it count as
    // data and 15 remain.
    data[15] = 1;
    EXPECT_EQ(15, PUB_RemovePKCS7Padding(data.data(), 16));
    // A whole block of padding is valid and leaves 0 bytes, which is how an empty plain text
    // looks. Callers must keep 0 apart from the failure value -1.
    std::vector<BYTE> full(16, 16);
    EXPECT_EQ(0, PUB_RemovePKCS7Padding(full.data(), 16));
    // 17 is more than a 16-byte block can hold, and 0, tried next, can never be a padding length.
    full[15] = 17;
    EXPECT_EQ(-1, PUB_RemovePKCS7Padding(full.data(), 16));
    full[15] = 0;
    EXPECT_EQ(-1, PUB_RemovePKCS7Padding(full.data(), 16));
    // A padding value larger than the data.
    BYTE byShort[3] = {5, 5, 5};
    EXPECT_EQ(-1, PUB_RemovePKCS7Padding(byShort, 3));
    EXPECT_EQ(-1, PUB_RemovePKCS7Padding(byShort, 0));
    EXPECT_EQ(-1, PUB_RemovePKCS7Padding(nullptr, 16));
}

// Both lookups turn a text into an error number, and a text they do not know gives 4110, as does a
// null status. Since "1" and "0x00000000" give 0, a fallback of 0 would make an unknown code look
// like those.
TEST(PubErrorTables, StatusAndSubStatus)
{
    EXPECT_EQ(0u, PUB_GetErrorByStatus("1"));
    EXPECT_EQ(24u, PUB_GetErrorByStatus("2"));
    EXPECT_EQ(29u, PUB_GetErrorByStatus("4"));
    EXPECT_EQ(11u, PUB_GetErrorByStatus("7"));
    EXPECT_EQ(4110u, PUB_GetErrorByStatus("8"));
    EXPECT_EQ(4110u, PUB_GetErrorByStatus(nullptr));
    EXPECT_EQ(4009u, PUB_GetErrorBySubStatus("0x0050003a"));
    // Same code as the line before with the prefix and the digits in upper case, so the lookup
    // must ignore case.
    EXPECT_EQ(4009u, PUB_GetErrorBySubStatus("0X0050003A"));
    EXPECT_EQ(4103u, PUB_GetErrorBySubStatus("0x0070000a"));
    EXPECT_EQ(17u, PUB_GetErrorBySubStatus("0x00D00001"));
    EXPECT_EQ(0u, PUB_GetErrorBySubStatus("0x00000000"));
    EXPECT_EQ(4110u, PUB_GetErrorBySubStatus("0x00000001"));
    EXPECT_EQ(4110u, PUB_GetErrorBySubStatus(""));
}

TEST(PubZeroChecks, AllZeroAndEmptyKey)
{
    BYTE byZero[16] = {0};
    BYTE byOne[16] = {0};
    byOne[15] = 1;
    EXPECT_TRUE(PUB_IsAllZero(byZero, sizeof(byZero)));
    EXPECT_FALSE(PUB_IsAllZero(byOne, sizeof(byOne)));
    // The length of 15 stops just before the one non-zero byte, which shows that the byte behind
    // the range is not read into the result.
    EXPECT_TRUE(PUB_IsAllZero(byOne, 15));
    // A null pointer or a zero length counts as all zero, so a true result does not mean that
    // there is a buffer to use.
    EXPECT_TRUE(PUB_IsAllZero(nullptr, 16));
    EXPECT_TRUE(PUB_IsAllZero(byOne, 0));

    EXPECT_TRUE(PUB_IsEmptySessionKey(nullptr));
    EXPECT_TRUE(PUB_IsEmptySessionKey(byZero));
    EXPECT_FALSE(PUB_IsEmptySessionKey(byOne));
    // First byte zero and signed sum zero counts as empty, although the key is not.
    BYTE bySum[16] = {0, 1, 0xFF};
    // As a signed byte 0xFF is -1, so the sum is 0 + 1 - 1 = 0.
    EXPECT_TRUE(PUB_IsEmptySessionKey(bySum));
    BYTE byFirst[16] = {1, 0xFF};
    // The sum is zero here too, 1 - 1, but the first byte is not. Both conditions are needed for a
    // key to count as empty.
    EXPECT_FALSE(PUB_IsEmptySessionKey(byFirst));
}

// A name needs a dot and a letter somewhere in front of the first one. "1a.com" qualifies through
// its a; "12.ab" has its letters too late and "localhost" has no dot.
TEST(PubIsDomainName, LetterBeforeFirstDot)
{
    EXPECT_TRUE(PUB_IsDomainName("www.example.com"));
    EXPECT_TRUE(PUB_IsDomainName("1a.com"));
    EXPECT_FALSE(PUB_IsDomainName("192.168.1.1"));
    EXPECT_FALSE(PUB_IsDomainName("12.ab"));
    EXPECT_FALSE(PUB_IsDomainName("localhost"));
    // Cleared first so that the 17 read below must come from the null call and not from an earlier
    // one.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(PUB_IsDomainName(nullptr));
    EXPECT_EQ(17u, CoreBase_GetLastError());
}

TEST(PubFillFixedDigits, EightDigitsThenZeros)
{
    char szBuf[16];
    memset(szBuf, 'x', sizeof(szBuf));
    // Seven bytes cannot take the eight digits. The call fails before writing, which the untouched
    // x shows.
    EXPECT_FALSE(PUB_FillFixedDigits(szBuf, 7));
    EXPECT_EQ('x', szBuf[0]);
    EXPECT_FALSE(PUB_FillFixedDigits(nullptr, 16));
    // The size is the whole buffer, and what lies behind the digits is zeroed up to its end. With
    // 16 bytes this is the layout of the IV in OpenSSLEncrypt.
    ASSERT_TRUE(PUB_FillFixedDigits(szBuf, sizeof(szBuf)));
    for (int i = 0; i < 8; i++) EXPECT_TRUE(szBuf[i] >= '0' && szBuf[i] <= '9') << i;
    for (int i = 8; i < 16; i++) EXPECT_EQ(0, szBuf[i]) << i;
}

TEST(PubGenerateUUID, TextForm)
{
    char szFirst[64] = {0};
    char szSecond[64] = {0};
    // The text needs 36 characters and a terminator, yet a size of 63 is refused: the helper
    // insists on a buffer of at least 64 bytes.
    EXPECT_FALSE(PUB_GenerateUUID(szFirst, 63));
    EXPECT_FALSE(PUB_GenerateUUID(nullptr, 64));
    ASSERT_TRUE(PUB_GenerateUUID(szFirst, sizeof(szFirst)));
    ASSERT_TRUE(PUB_GenerateUUID(szSecond, sizeof(szSecond)));
    const std::regex uuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    // regex_match must cover the text from end to end, so trailing characters or a missing group
    // would fail here.
    EXPECT_TRUE(std::regex_match(szFirst, uuid)) << szFirst;
    EXPECT_STRNE(szFirst, szSecond);
}

TEST(PubGetLocalTimeString, MatchesDate)
{
    // Compared with the date command's local time; retried when a second boundary
    // falls between the two readings.
    for (int attempt = 0; attempt < 3; attempt++) {
        std::string dateOut;
        // The date command runs first, so our reading is equal or later. That is why the
        // difference is accepted from 0 to 1 second and not below 0.
        ASSERT_EQ(0, dtest::RunCommand("date '+%Y-%m-%d %H:%M:%S'", &dateOut));
        char szNow[64] = {0};
        PUB_GetLocalTimeString(szNow, sizeof(szNow));
        ASSERT_TRUE(std::regex_match(szNow, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}"))) << szNow;
        struct tm tmDate = {}, tmOurs = {};
        ASSERT_NE(nullptr, strptime(dateOut.c_str(), "%Y-%m-%d %H:%M:%S", &tmDate));
        // strptime stops where its format ends, so the milliseconds behind the seconds are left
        // unread and the comparison is in whole seconds.
        ASSERT_NE(nullptr, strptime(szNow, "%Y-%m-%d %H:%M:%S", &tmOurs));
        // -1 makes mktime work out itself whether summer time applies. The zero left by the
        // initialiser would claim standard time.
        tmDate.tm_isdst = -1;
        tmOurs.tm_isdst = -1;
        const double dDiff = difftime(mktime(&tmOurs), mktime(&tmDate));
        if (dDiff >= 0 && dDiff <= 1) return;
    }
    FAIL() << "PUB_GetLocalTimeString disagrees with date";
}

TEST(PubGetLocalTimeString, Truncates)
{
    // Room for the ten characters of the date and the terminator. The x filling means that strlen
    // finds 10 just when the helper has terminated the cut text itself.
    char szBuf[11];
    memset(szBuf, 'x', sizeof(szBuf));
    PUB_GetLocalTimeString(szBuf, sizeof(szBuf));
    EXPECT_EQ(10u, strlen(szBuf));
    EXPECT_TRUE(std::regex_match(szBuf, std::regex("\\d{4}-\\d{2}-\\d{2}")));
}

TEST(PubWriteDataToFile, WritesAndTruncates)
{
    const std::string dir = dtest::TempDir("pub_write");
    const std::string path = dir + "/out.bin";
    // The long content goes in first: had the second write not truncated the file, 996 of these
    // bytes would follow the four new ones.
    const std::string longer(1000, 'L');
    ASSERT_TRUE(WriteDataToFile(path.c_str(), longer.data(), (DWORD)longer.size()));
    // The zero byte shows that the length given counts and not a terminator, the line break that
    // bytes are written unchanged.
    const char byData[] = {'a', '\0', 'b', '\n'};
    ASSERT_TRUE(WriteDataToFile(path.c_str(), byData, sizeof(byData)));
    EXPECT_EQ(std::string(byData, sizeof(byData)), ReadFile(path));
    // A missing directory is not created; the write fails.
    EXPECT_FALSE(WriteDataToFile((dir + "/missing/out.bin").c_str(), byData, sizeof(byData)));
    EXPECT_FALSE(WriteDataToFile(nullptr, byData, sizeof(byData)));
}

TEST(PubGetSDKPath, DirectoryOfTheModule)
{
    char szPath[QMT_MAX_PATH] = {0};
    // The address of a function of this test program: its own directory.
    ASSERT_TRUE(PUB_GetSDKPath(reinterpret_cast<const void*>(&PUB_GetSDKPath), szPath, sizeof(szPath)));
    char szExe[QMT_MAX_PATH] = {0};
    ASSERT_NE(nullptr, realpath("/proc/self/exe", szExe));
    std::string exe(szExe);
    // The result keeps its closing slash, hence the + 1: for /a/b/prog both sides are /a/b/. File
    // names can be appended directly, as is done with libc.so.6 below.
    EXPECT_EQ(exe.substr(0, exe.rfind('/') + 1), std::string(szPath));

    // An address inside the C library: the directory that holds it.
    ASSERT_TRUE(PUB_GetSDKPath(reinterpret_cast<const void*>(&strlen), szPath, sizeof(szPath)));
    std::string dir(szPath);
    // Must stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ('/', dir.back());
    struct stat st;
    EXPECT_EQ(0, stat((dir + "libc.so.6").c_str(), &st)) << dir;

    char szSmall[4];
    // A path that does not fit is refused and not cut short, as a cut path would name another
    // directory.
    EXPECT_FALSE(PUB_GetSDKPath(reinterpret_cast<const void*>(&PUB_GetSDKPath), szSmall, sizeof(szSmall)));
    EXPECT_FALSE(PUB_GetSDKPath(nullptr, szPath, sizeof(szPath)));
    EXPECT_FALSE(PUB_GetSDKPath(reinterpret_cast<const void*>(&PUB_GetSDKPath), nullptr, sizeof(szPath)));
}

TEST_F(PubCryptoTest, AesCbcDecryptsOpenSSLOutput)
{
    const std::string keyHex = "000102030405060708090a0b0c0d0e0f";
    BYTE byKey[16];
    for (int i = 0; i < 16; i++) byKey[i] = (BYTE)i;
    // Lengths on both sides of a block border. PKCS#7 adds 1 to 16 bytes, so 15 gives 16 bytes of
    // cipher text, 16 gives 32 and 100 gives 112; even the empty text gives one block.
    for (size_t nPlain : {0u, 1u, 15u, 16u, 17u, 100u}) {
        std::string plain;
        for (size_t i = 0; i < nPlain; i++) plain += (char)('A' + i % 26);
        const std::string cipher = OpenSSLEncrypt(plain, keyHex, true);
        ASSERT_EQ(0u, cipher.size() % 16);
        std::vector<BYTE> out(cipher.size());
        // A value that no case expects, so the length 0 of the empty text is seen to be written by
        // the helper.
        DWORD dwOut = 0xFFFF;
        ASSERT_TRUE(PUB_General_AesCbc128DecPadding(byKey, reinterpret_cast<const BYTE*>(cipher.data()),
                                                    (DWORD)cipher.size(), out.data(), (DWORD)out.size(), &dwOut))
            << nPlain;
        ASSERT_EQ(nPlain, dwOut);
        EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(out.data()), dwOut));
    }
}

TEST_F(PubCryptoTest, AesCbcRefusals)
{
    const std::string keyHex = "00112233445566778899aabbccddeeff";
    BYTE byKey[16];
    // Repeats keyHex as bytes: 0x00, 0x11 and so on to 15 * 0x11 = 0xFF, which still fits a byte.
    for (int i = 0; i < 16; i++) byKey[i] = (BYTE)(i * 0x11);
    // A block whose last byte is 0 is no PKCS#7 padding, nor is one ending 3, 4, 4, 4.
    for (const std::string& block : {std::string(16, '\0'), std::string(12, 'x') + "\x03\x04\x04\x04"}) {
        // Encrypted without padding, so that after decryption the block's own last bytes are what
        // gets checked as padding.
        const std::string cipher = OpenSSLEncrypt(block, keyHex, false);
        ASSERT_EQ(16u, cipher.size());
        BYTE out[16];
        DWORD dwOut = 0;
        EXPECT_FALSE(PUB_General_AesCbc128DecPadding(byKey, reinterpret_cast<const BYTE*>(cipher.data()), 16, out,
                                                     sizeof(out), &dwOut));
    }
    BYTE byIn[32] = {0};
    BYTE byOut[32];
    DWORD dwOut = 0;
    // No input at all and a length that is not a multiple of 16 are both refused.
    EXPECT_FALSE(PUB_General_AesCbc128DecPadding(byKey, byIn, 0, byOut, sizeof(byOut), &dwOut));
    EXPECT_FALSE(PUB_General_AesCbc128DecPadding(byKey, byIn, 15, byOut, sizeof(byOut), &dwOut));
    // The output must take the whole plain text.
    EXPECT_FALSE(PUB_General_AesCbc128DecPadding(byKey, byIn, 32, byOut, 16, &dwOut));
    EXPECT_FALSE(PUB_General_AesCbc128DecPadding(nullptr, byIn, 16, byOut, sizeof(byOut), &dwOut));
}

TEST_F(PubCryptoTest, ShareKeyMatchesPython)
{
    char szSalt[PUB_SHARE_KEY_SALT_LEN + 1] = {0};
    // The zeroed extra byte terminates the salt for strlen and the command line. The salt is read
    // from the helper and not written here as a constant, so the test holds for whichever salt is
    // set.
    PUB_GetShareKeySalt(szSalt);
    ASSERT_EQ((size_t)PUB_SHARE_KEY_SALT_LEN, strlen(szSalt));
    struct Case {
        std::string first;
        std::string device;
    } cases[] = {{"secret-text", "DS-2CD0001"}, {"", "device"}, {"abc", std::string(480, 'D')}};
    for (const Case& c : cases) {
        // The key is built in steps: the SHA-256 digest of the first text and the device ID go
        // through MD5, that result as hex text and the salt through MD5, and the new hex text
        // through MD5 once more. The digits must be upper case at each step, because the text
        // itself is hashed.
        const std::string script =
            "import hashlib,sys\n"
            "a=sys.argv[1].encode(); d=sys.argv[2].encode(); s=sys.argv[3].encode()\n"
            "m1=hashlib.md5(hashlib.sha256(a).digest()+d).hexdigest().upper()\n"
            "m2=hashlib.md5(m1.encode()+s).hexdigest().upper()\n"
            "print(hashlib.md5(m2.encode()).hexdigest().upper(), end='')\n";
        std::ofstream(m_dir + "/share.py") << script;
        std::string expected;
        // The quotes keep the empty first text as an argument of its own; without them the device
        // ID would move into its place.
        ASSERT_EQ(0, dtest::RunCommand(dtest::Python3() + " " + m_dir + "/share.py '" + c.first + "' '" + c.device +
                                           "' '" + szSalt + "'",
                                       &expected));
        char szKey[PUB_SHARE_KEY_LEN + 1] = {0};
        ASSERT_TRUE(PUB_Generate_Sharekey(c.first.c_str(), c.device.c_str(), szKey)) << c.device.size();
        // The length is given because the key fills its 32 places and is compared without relying
        // on a terminator.
        EXPECT_EQ(expected, std::string(szKey, PUB_SHARE_KEY_LEN));
    }
    // 32 digest bytes and the device ID must stay under 513 bytes.
    char szKey[PUB_SHARE_KEY_LEN] = {0};
    // 32 + 481 = 513 is refused, while the 480 characters in the table above make 512 and pass.
    EXPECT_FALSE(PUB_Generate_Sharekey("abc", std::string(481, 'D').c_str(), szKey));
    EXPECT_FALSE(PUB_Generate_Sharekey(nullptr, "device", szKey));
}

TEST_F(PubCryptoTest, ShareKeySaltIsASetting)
{
    char szBefore[PUB_SHARE_KEY_LEN] = {0};
    char szAfter[PUB_SHARE_KEY_LEN] = {0};
    ASSERT_TRUE(PUB_Generate_Sharekey("first", "device", szBefore));
    // A salt that is too short is refused, and so is null.
    EXPECT_FALSE(PUB_SetShareKeySalt("short"));
    EXPECT_FALSE(PUB_SetShareKeySalt(nullptr));
    ASSERT_TRUE(PUB_SetShareKeySalt("0123456789abcdef"));
    char szSalt[PUB_SHARE_KEY_SALT_LEN + 1] = {0};
    PUB_GetShareKeySalt(szSalt);
    EXPECT_STREQ("0123456789abcdef", szSalt);
    ASSERT_TRUE(PUB_Generate_Sharekey("first", "device", szAfter));
    // The two texts are the same in both calls, so the difference must come from the new salt. It
    // takes effect at the next key without a restart of the core.
    EXPECT_NE(std::string(szBefore, sizeof(szBefore)), std::string(szAfter, sizeof(szAfter)));
}

// A plain TEST, so no fixture starts a core. It relies on the crypto tests having ended theirs in
// TearDown, and shows that both helpers report failure without one.
TEST(PubCryptoNoCore, RefusedBeforeInit)
{
    BYTE byKey[16] = {0};
    BYTE byIn[16] = {0};
    BYTE byOut[16];
    DWORD dwOut = 0;
    EXPECT_FALSE(PUB_General_AesCbc128DecPadding(byKey, byIn, 16, byOut, sizeof(byOut), &dwOut));
    char szKey[PUB_SHARE_KEY_LEN];
    EXPECT_FALSE(PUB_Generate_Sharekey("a", "b", szKey));
}

}  // namespace
