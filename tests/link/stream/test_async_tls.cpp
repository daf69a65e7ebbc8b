// Receives of a link with a TLS object: ciphertext goes through the object's memory-BIO
// read, and every piece of plaintext it yields reaches the callback.
#include <deque>

#include "../asyncio_test_helpers.h"
#include "crypto/SSLTrans.h"

using namespace Kavrin;
using namespace asynctest;

namespace {

// Stands in for a TLS connection on memory BIOs: "ciphertext" is the plaintext with
// every byte XOR 0x5A, handed out in pieces of at most three bytes; a '#' (after
// decoding) is the peer's close.
class FakeTLS : public CSSLTrans {
public:
    FakeTLS() : CSSLTrans(0, 0) {}

    int32_t SSLTrans_read_with_BIO(const BYTE* pCipher, DWORD dwCipherLen, BYTE* pBuf, DWORD dwSize,
                                   int32_t* pMore) override
    {
        if (*pMore < 1) {
            for (DWORD i = 0; i < dwCipherLen; ++i) m_plain.push_back((char)(pCipher[i] ^ 0x5A));
        }
        if (!m_plain.empty() && m_plain.front() == '#') {
            *pMore = 0;
            return 0;
        }
        DWORD n = 0;
        while (n < 3 && n < dwSize && !m_plain.empty() && m_plain.front() != '#') {
            pBuf[n++] = (BYTE)m_plain.front();
            m_plain.pop_front();
        }
        if (n == 0) {
            *pMore = 0;
            return -1;  // more ciphertext needed
        }
        *pMore = 1;
        return (int32_t)n;
    }

private:
    std::deque<char> m_plain;
};

std::string Cipher(const std::string& plain)
{
    std::string c = plain;
    for (auto& ch : c) ch = (char)(ch ^ 0x5A);
    return c;
}

class AsyncTLSTest : public ManagerFixture {};

TEST_F(AsyncTLSTest, PlaintextPiecesReachTheCallbackAndCloseIsReportedOnce)
{
    auto [ours, peer] = UnixPair();
    FakeTLS tls;
    Recorder rec;
    CLinkAsyncIO link;
    link.SetSSLTrans(&tls);
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    ASSERT_TRUE(link.ResumeRecvThread());
    WriteAll(peer, Cipher("abcdefg"));
    ASSERT_TRUE(rec.WaitBytes(7));
    // More ciphertext was asked for: the next receive is posted.
    WriteAll(peer, Cipher("hi#"));
    ASSERT_TRUE(rec.WaitEnd());
    EXPECT_TRUE(link.Stop());
    auto ev = rec.Snapshot();
    EXPECT_EQ("abcdefghi", rec.strAll);
    ASSERT_GE(ev.size(), 4u);
    for (size_t i = 0; i + 1 < ev.size(); ++i) {
        EXPECT_EQ((DWORD)NET_KPL_NOERROR, ev[i].dwStatus);
        EXPECT_LE(ev[i].strData.size(), 3u);
    }
    EXPECT_EQ((DWORD)NET_KPL_SOCKETCLOSE_ERROR, ev.back().dwStatus);
}

TEST_F(AsyncTLSTest, CallbackReturningZeroEndsTheDrain)
{
    auto [ours, peer] = UnixPair();
    FakeTLS tls;
    Recorder rec;
    rec.dwResult = 0;
    CLinkAsyncIO link;
    link.SetSSLTrans(&tls);
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    ASSERT_TRUE(link.ResumeRecvThread());
    WriteAll(peer, Cipher("abcdef"));
    ASSERT_TRUE(rec.WaitEvents(1));
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));  // no receive posted
    EXPECT_EQ(1u, rec.Snapshot().size());
    EXPECT_EQ("abc", rec.strAll);
    EXPECT_TRUE(link.Stop());
}

}  // namespace
