// One input of the secure-listen fuzz target and of the corpus replay. The first byte
// picks the part: bit 0 set, the TCP server link's command-head check over the rest,
// cut into reads by the bytes that follow (see HeadOnce); else records for a secure
// listen endpoint, each handed over as its transport would (selector byte, 16-bit
// big-endian length, bytes):
//   bits 0-1  raw datagram, session data, session start or session stop
//   bits 2-4  the peer: one of eight addresses, and for session records its handle
// The endpoint lives for the whole process; its clock moves on by a minute with each
// input, so the peers of earlier inputs age out.
#ifndef FUZZ_SECURE_LISTEN_H
#define FUZZ_SECURE_LISTEN_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ComInterfaceCoreBase.h"
#include "kavrin/MemberBase.h"
#include "CoreGlobalCtrlBase.h"
#include "link/secure/SecureInterface.h"
#include "link/secure/SecureLinkListenSession.h"
#include "link/secure/SecureLinkMgr.h"
#include "link/secure/SecurePacket.h"
#include "link/server/ServerLinkTCP.h"

namespace fuzz_secure_listen {

using Bytes = std::vector<uint8_t>;

using fuzz_support::Require;

// ---- the command-head check --------------------------------------------------------

// What the check decides over a whole stream: 1 refused, 2 still waiting, 0 decided;
// with 0, *pnHead is 52 for a command head and 0 for a plain stream.
inline int32_t HeadVerdict(const Bytes& s, size_t* pnHead)
{
    *pnHead = 0;
    const bool bMagic = s.size() >= 4 && memcmp(s.data(), SECURE_CMD_MAGIC, 4) == 0;
    if (s.size() < 4) return 2;
    if (!bMagic) return 0;
    if (s.size() < SECURE_CMD_HEAD_LEN) return 2;
    if (s[12] < SECURE_CMD_HEAD_LEN) return 1;
    *pnHead = SECURE_CMD_HEAD_LEN;
    return 0;
}

// A TCP server link in a table of its own, never started: only its check is used.
class HeadLink : public Kavrin::CServerLinkTCP {
public:
    BOOL Start(uint64_t) override { return TRUE; }
    BOOL Stop() override { return TRUE; }
};

class HeadLinks : public Kavrin::CMemberMgrBase {
public:
    HeadLinks() : CMemberMgrBase(1) {}
    Kavrin::CMemberBase* NewMemoryObject(uint64_t) override { return new (GetPoolIndex()) HeadLink(); }
};

// The stream cut into reads of 1 to 64 bytes, chosen by the byte after the part byte;
// the reads go through the check the way the receive loop hands them over.
inline void HeadOnce(const uint8_t* pData, size_t nSize)
{
    static HeadLinks s_links;
    static const int32_t s_iLink = s_links.AllocIndex2(0, 0);
    Require(s_iLink >= 0, "a TCP server link");
    Kavrin::CServerLinkTCP* s_pLink = static_cast<Kavrin::CServerLinkTCP*>(s_links.GetMember(s_iLink));
    if (nSize == 0) return;
    uint32_t uSeed = pData[0] * 2654435761u + 1;
    const Bytes stream(pData + 1, pData + nSize);
    BYTE byHead[SECURE_CMD_HEAD_LEN] = {};
    DWORD dwHeld = 0;
    size_t nPos = 0;
    int32_t iResult = 2;
    size_t nHeadBytesSeen = 0;
    while (nPos < stream.size()) {
        uSeed = uSeed * 1103515245u + 12345u;
        size_t nRead = 1 + (uSeed >> 16) % 64;
        if (nRead > stream.size() - nPos) nRead = stream.size() - nPos;
        // The read in a block of exactly its size, so a read past it is seen.
        BYTE* pRead = static_cast<BYTE*>(malloc(nRead));
        memcpy(pRead, stream.data() + nPos, nRead);
        DWORD dwShift = 0xFFFFFFFF;
        const DWORD dwHeldBefore = dwHeld;
        iResult = s_pLink->CheckHeadData(pRead, (DWORD)nRead, byHead, &dwHeld, &dwShift);
        free(pRead);
        Require(dwHeld <= SECURE_CMD_HEAD_LEN && dwShift <= nRead, "held and shifted bytes");
        nPos += nRead;
        if (iResult == 2) {
            Require(dwHeld == nPos, "waiting holds every byte so far");
            continue;
        }
        if (iResult == 0) nHeadBytesSeen = dwHeldBefore + dwShift;
        break;
    }
    size_t nHead = 0;
    const Bytes seen(stream.begin(), stream.begin() + nPos);
    const int32_t iVerdict = HeadVerdict(seen, &nHead);
    Require(iResult == iVerdict, "the verdict does not depend on how the stream was cut");
    if (iResult == 0) {
        if (nHead != 0) {
            Require(nHeadBytesSeen == SECURE_CMD_HEAD_LEN, "a command head is 52 bytes");
            Require(memcmp(byHead, stream.data(), SECURE_CMD_HEAD_LEN) == 0, "the head collected");
        }
    }
}

// ---- the listen endpoint ---------------------------------------------------------------

inline std::atomic<DWORD> g_dwNow{1000};
inline DWORD FakeNow() { return g_dwNow.load(); }

struct World {
    DWORD dwListen = 0;
    uint64_t ullDelivered = 0;
    static void Cb(uint32_t, Kavrin::SECURE_RECV_DATA* r, void* pUser)
    {
        if (r->pData != nullptr) {
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < r->dwDataLen; i++) sum = (uint8_t)(sum + r->pData[i]);
            (void)sum;
        }
        static_cast<World*>(pUser)->ullDelivered++;
    }
    World()
    {
        fuzz_support::StartCore();
        Kavrin::CSecureLinkListenSession::SetClock(&FakeNow);
        BYTE block[40] = {};
        const int32_t L = Interim_SecureCreate(block, 0, 0);
        if (L < 0) abort();
        dwListen = (DWORD)L;
        Interim_SecureServSetRecvFun(dwListen, &World::Cb, this);
        QZUDP_ADDR a{};
        strcpy(a.szIP, "127.0.0.1");
        if (!Interim_SecureBind(dwListen, &a)) abort();
    }
    ~World()
    {
        Interim_SecureClose(dwListen);
        Kavrin::CSecureLinkListenSession::SetClock(nullptr);
        CoreBase_Fini();
    }
    Kavrin::CSecureLinkListenSession* Session() const
    {
        return dynamic_cast<Kavrin::CSecureLinkListenSession*>(
            Kavrin::GetSecureListenMgr()->GetMember((int32_t)dwListen));
    }
};

inline World& TheWorld()
{
    static World s_world;
    return s_world;
}

inline void ListenOnce(const uint8_t* pData, size_t nSize)
{
    World& w = TheWorld();
    g_dwNow += 60000;
    Kavrin::CSecureLinkListenSession* pSession = w.Session();
    Require(pSession != nullptr, "the endpoint");
    fuzz_support::ForEachRecord(pData, nSize, [&](uint8_t sel, BYTE* pDatagram, size_t n) {
        const int k = (sel >> 2) & 7;
        QZUDP_RECV_DATA r{};
        switch (sel & 3) {
        case 0: r.enumDataType = ENUM_QZUDP_DATA_RAW; break;
        case 1: r.enumDataType = ENUM_QZUDP_DATA_LINK, r.dwMsgType = ENUM_R_LINK_STATUS_DATA; break;
        case 2: r.enumDataType = ENUM_QZUDP_DATA_LINK, r.dwMsgType = ENUM_R_LINK_STATUS_FIRST; break;
        default: r.enumDataType = ENUM_QZUDP_DATA_LINK, r.dwMsgType = ENUM_R_LINK_STATUS_STOP; break;
        }
        r.iQZUDPHandle = r.enumDataType == ENUM_QZUDP_DATA_RAW ? -1 : 100 + k;
        snprintf(r.szIP, sizeof(r.szIP), "127.0.0.%d", 2 + k);
        r.wPort = (WORD)(40000 + k);
        r.pData = n > 0 ? pDatagram : nullptr;
        r.dwDataLen = (DWORD)n;
        Kavrin::CSecureLinkListenSession::QZUDPRecvDataCallback(pSession, &r);
        Require(pSession->GetPeerCount() <= SECURE_MAX_PEERS, "peer count");
    });
}

inline void SecureListenOnce(const uint8_t* pData, size_t nSize)
{
    TheWorld();
    if (nSize == 0) return;
    if (pData[0] & 1) {
        HeadOnce(pData + 1, nSize - 1);
    } else {
        ListenOnce(pData + 1, nSize - 1);
    }
}

}  // namespace fuzz_secure_listen

#endif
