/*
 * Runs the server end of one peer's secured link over a datagram transport. InputData sorts each
 * datagram: a hello goes to ProcSuiteCommuHello, command bytes go to ProcCommandData, and the rest
 * reaches the owner's callback as received. A type 0 hello yields an RSA key pair whose private
 * half is kept, and a later type 1 hello uses it to obtain the link key. From then on Crypt really
 * encrypts, and SendData frames its payload instead of sending it raw. Input, sending and setup
 * share the key, token, buffers and crypto object under one recursive lock, which stays held
 * during the owner's callback.
 */
#include "link/secure/SecureServerLinkSession.h"

#include <cstring>

#include "link/stream/LinkCore.h"
#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/KeyHolders.h"
#include "crypto/TarnEncrypt.h"
#include "rudp/QZUdpInterface.h"

namespace Kavrin {

namespace {

CRSAKey* CoreRSA() { return LinkCore().GetRSAEncrypt(); }

// Copies a text into a zeroed field, always terminated.
void CopyText(char* pDst, size_t dwCap, const char* pSrc)
{
    // At most dwCap - 1 characters are taken, so a 200-character text in a 128-byte field becomes
    // 127 characters and the terminator. dwCap must be at least 1, since 0 - 1 would wrap to a
    // huge limit.
    const size_t n = strnlen(pSrc, dwCap - 1);
    memcpy(pDst, pSrc, n);
    pDst[n] = '\0';
}

// Gives the transport call the shape of the fnSend port; the context argument is unused because
// the transport is reached by handle alone.
int32_t TransportSend(void*, int32_t iHandle, const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pAddr, DWORD dwTimeOut)
{
    return COM_QZUDP_SendTo(iHandle, pData, dwLen, pAddr, dwTimeOut);
}

BOOL TransportClose(void*, int32_t iHandle) { return COM_QZUDP_Close(iHandle); }

// Thread-local, so a callback running on one thread does not make other threads look as if they
// were inside it.
thread_local CSecureServerLinkSession* t_pInCallback = nullptr;

}  // namespace

// These are the ports a new session starts with; SetPorts can replace them. pSendCtx stays null,
// which suits the two wrappers because they ignore it.
SECURE_SESSION_PORTS SecureTransportPorts()
{
    SECURE_SESSION_PORTS ports;
    ports.fnSend = TransportSend;
    ports.fnClose = TransportClose;
    ports.fnGetRSA = CoreRSA;
    return ports;
}

// Handles start at -1, the value Stop reads as "nothing to close", so destroying a session that
// was never started closes nothing.
CSecureServerLinkSession::CSecureServerLinkSession()
    : m_bLinkKeyReady(0),
      m_bEncrypt(0),
      m_dwSuiteWord{0, 0, 0},
      m_dwRecvBufLen(SECURE_RECV_BUF_LEN),
      m_dwRecvOffset(0),
      m_dwDecryptDataLen(0),
      m_dwDecryptDirty(0),
      m_iSecureHandle(-1),
      m_fnDataCB(nullptr),
      m_pUserData(nullptr),
      m_iQZUDPHandle(-1),
      m_struParam{},
      m_szDeviceToken{},
      m_bUseToken(0),
      m_bTokenLearned(0),
      m_dwPriKeyLen(0),
      m_pEncrypt(nullptr),
      m_struPorts(SecureTransportPorts()),
      m_bForceStopped(0),
      m_iListenHandle(-1)
{
    memset(m_sLinkKey, 0, sizeof(m_sLinkKey));
    memset(m_sRecvBuf, 0, sizeof(m_sRecvBuf));
    // The output buffer must start zeroed: m_dwDecryptDirty begins at 0, and InputData later
    // clears just that many bytes, trusting the rest to be zero.
    memset(m_sDecryptDataBuf, 0, sizeof(m_sDecryptDataBuf));
    memset(m_pPriKey, 0, sizeof(m_pPriKey));
}

// A virtual call made in a destructor resolves to this class, so this runs the Stop below even for
// a derived object. After an earlier Stop it finds no handle or crypto object left to release.
CSecureServerLinkSession::~CSecureServerLinkSession() { Stop(); }

CRSAKey* CSecureServerLinkSession::GetRSA() const
{
    return m_struPorts.fnGetRSA != nullptr ? m_struPorts.fnGetRSA() : nullptr;
}

// The integer carries a pointer, as the base interface has room for just a 64-bit value. The
// pointed-to parameters are copied during the call and need not outlive it.
BOOL CSecureServerLinkSession::Start(uint64_t ullStartParam)
{
    m_iSecureHandle = GetMemberIndex();
    return Start(reinterpret_cast<const SECURE_SESSION_PARAM*>(static_cast<uintptr_t>(ullStartParam)));
}

BOOL CSecureServerLinkSession::Start(const SECURE_SESSION_PARAM* pParams)
{
    if (pParams == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::Start, NULL == pParams", m_iSecureHandle);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_struParam = *pParams;
    // Held apart from m_struParam and atomic, so GetSecureListenHandle can read it without the
    // lock and still gets the value after Stop has reset the parameters.
    m_iListenHandle.store(pParams->iListenHandle);
    // The copied address may lack a terminator, and the log calls print it with %s, so the last
    // byte is forced to NUL before first use.
    m_struParam.szAddr[sizeof(m_struParam.szAddr) - 1] = '\0';
    m_fnDataCB = pParams->fnDataCB;
    m_pUserData = pParams->pUserData;
    m_iQZUDPHandle = pParams->iQZUDPHandle;
    // A repeated Start without a Stop in between keeps the crypto object it already has instead of
    // leaking it.
    if (m_pEncrypt == nullptr) m_pEncrypt = Interim_CreateTARNEncrypt();
    if (m_pEncrypt == nullptr) {
        CoreBase_SetLastError(41);
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::Start, Interim_CreateTARNEncrypt Failed",
                        m_iSecureHandle);
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CSecureServerLinkSession::Start, m_iQZUDPHandle[%d], Addr[%s:%d]",
                    m_iSecureHandle, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
    return TRUE;
}

void CSecureServerLinkSession::ForceStop()
{
    // The flag is raised before Stop waits for the lock, so calls that begin in the meantime are
    // turned away at their entry check. Nothing here lowers it again, not even Start.
    m_bForceStopped.store(TRUE);
    Stop();
}

// Each resource is released behind a check and then marked as gone (-1 or null), which is what
// makes a second call harmless. The data callback and the listen handle are left in place, while
// the user pointer is cleared.
BOOL CSecureServerLinkSession::Stop()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_iQZUDPHandle != -1) {
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CSecureServerLinkSession::Stop, m_iQZUDPHandle[%d], Addr[%s:%d]",
                        m_iSecureHandle, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
    }
    ClearRecvBuf();
    m_dwDecryptDataLen = 0;
    m_pUserData = nullptr;
    // A raw-datagram peer shares the listen handle, which is never closed here.
    if (m_struParam.byWithoutQZUDP != 1 && m_iQZUDPHandle != -1 && m_struPorts.fnClose != nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::Stop, COM_QZUDP_Close, m_iQZUDPHandle[%d]",
                        m_iSecureHandle, m_iQZUDPHandle);
        // This has to come before m_struParam is reset below, because byWithoutQZUDP decides
        // whether the handle belongs to this peer or is the shared one.
        m_struPorts.fnClose(m_struPorts.pSendCtx, m_iQZUDPHandle);
    }
    m_iQZUDPHandle = -1;
    if (m_pEncrypt != nullptr) {
        Interim_DestroyTARNEncrypt(m_pEncrypt);
        m_pEncrypt = nullptr;
    }
    // explicit_bzero is used for key material because a compiler may drop a plain memset whose
    // result is not read afterwards.
    explicit_bzero(m_sLinkKey, sizeof(m_sLinkKey));
    explicit_bzero(m_pPriKey, sizeof(m_pPriKey));
    m_dwPriKeyLen = 0;
    m_struParam = SECURE_SESSION_PARAM{};
    // With this at 0, SendData takes its raw branch until a new key exchange has been completed.
    m_bLinkKeyReady = 0;
    return TRUE;
}

void CSecureServerLinkSession::ClearRecvBuf()
{
    memset(m_sRecvBuf, 0, sizeof(m_sRecvBuf));
    // Offset 0 also means "no command is held", which lets InputData recognise a hello again.
    m_dwRecvOffset = 0;
}

// Taking the lock means a change made from another thread waits until a running callback has
// returned.
BOOL CSecureServerLinkSession::SetDataCB(fnServRecvDataCB fn)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_fnDataCB = fn;
    return TRUE;
}

// Returns 0 on success, 1 for a null buffer, 2 for a bad length and 3 for an unknown command. The
// checks come before the lock because they touch no shared token state.
int32_t CSecureServerLinkSession::SetInfo(DWORD dwCommand, const BYTE* pBuf, int32_t iBufLen)
{
    if (dwCommand != SECURE_CMD_SETINFO_USE_TOKEN) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::SetInfo, Invalid dwCommand[%d], iBufLen[%d]",
                        m_iSecureHandle, (int)dwCommand, iBufLen);
        return 3;
    }
    if (pBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::SetInfo, SECURE_CMD_SETINFO_USE_TOKEN, pBuf == NULL",
                        m_iSecureHandle);
        return 1;
    }
    // The length is signed, so negatives are refused here before the cast to size_t could turn
    // them into a huge copy. Length 0 passes and leaves the stored token empty.
    if (iBufLen < 0 || iBufLen > SECURE_TOKEN_LEN) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::SetInfo, SECURE_CMD_SETINFO_USE_TOKEN, Invalid iBufLen[%d]",
                        m_iSecureHandle, iBufLen);
        return 2;
    }
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Only the bytes the caller vouches for, then the terminator.
    memset(m_szDeviceToken, 0, sizeof(m_szDeviceToken));
    // The array is one byte longer than SECURE_TOKEN_LEN, so even a full-length token keeps its
    // terminator. A shorter one stays padded with zeros, and CheckToken compares those too.
    memcpy(m_szDeviceToken, pBuf, (size_t)iBufLen);
    m_bUseToken = 1;
    // Marks the token as the owner's, so the key exchange in ProcSuiteCommuHello does not wipe it
    // as it does a learned one.
    m_bTokenLearned = 0;
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CSecureServerLinkSession::SetInfo, SECURE_CMD_SETINFO_USE_TOKEN",
                    m_iSecureHandle);
    return 0;
}

// Before a key is agreed this just copies, so callers run the same path in both states. Output is
// as long as input, and since AES works on 16-byte blocks, callers round their lengths up
// beforehand.
BOOL CSecureServerLinkSession::Crypt(bool bEncrypt, const BYTE* pIn, DWORD dwLen, BYTE* pOut)
{
    if (dwLen == 0) return TRUE;
    if (!m_bEncrypt) {
        // memmove, because pIn and pOut may be the same buffer, as in SendData's calls.
        memmove(pOut, pIn, dwLen);
        return TRUE;
    }
    AES_PARAM p{};
    p.pInterface = m_pEncrypt;
    p.pInputBuf = const_cast<BYTE*>(pIn);
    p.iInputBufLen = dwLen;
    p.pOutputBuf = pOut;
    p.iOutputBufLen = dwLen;
    p.pKey = m_sLinkKey;
    // The key array has room for SECURE_MAX_KEY_LEN bytes, but just the first SECURE_LINK_KEY_LEN
    // are set by the key exchange and used here.
    p.iKeyLen = SECURE_LINK_KEY_LEN;
    return bEncrypt ? Interim_EncryptByAesEcb(&p) : Interim_DecryptByAesEcb(&p);
}

// Sends bytes exactly as given, with no framing or encryption; hello answers and finished command
// packets both leave through here.
int32_t CSecureServerLinkSession::SendNakeData(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pAddr)
{
    // The port is always given a valid address pointer: without pAddr it sees an all-zero address.
    // The copy also allows the IP text to be terminated without touching the caller's struct.
    QZUDP_ADDR struAddr{};
    if (pAddr != nullptr) {
        memcpy(&struAddr, pAddr, sizeof(struAddr));
        struAddr.szIP[sizeof(struAddr.szIP) - 1] = '\0';
    }
    if (m_struPorts.fnSend == nullptr) return -1;
    return m_struPorts.fnSend(m_struPorts.pSendCtx, m_iQZUDPHandle, pData, dwLen, &struAddr, 5000);
}

// ---- hello ----

DWORD CSecureServerLinkSession::ParseSuiteCommuHello(const BYTE* pData, DWORD dwLen, BYTE* pbyPackageType)
{
    *pbyPackageType = 0xFF;
    if (dwLen < SECURE_HELLO_HEAD_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, Short Hello, dwLen[%d]",
                        m_iSecureHandle, (int)dwLen);
        return SECURE_HELLO_REFUSED;
    }
    const SECURE_HELLO_HEAD* pHead = reinterpret_cast<const SECURE_HELLO_HEAD*>(pData);
    *pbyPackageType = pHead->byPackageType;
    // Type 0 offers three suite words, and bit 0 of each must be set. The checks do not stop at
    // the first failure, so the last one wins: if words 1 and 3 both lack the bit, the result is
    // SECURE_HELLO_SUITE3_BAD.
    if (pHead->byPackageType == 0) {
        DWORD dwRet = SECURE_HELLO_OK;
        if (!(SecureGetBE32(pHead->bySuiteWord[0]) & 1)) dwRet = SECURE_HELLO_SUITE1_BAD;
        if (!(SecureGetBE32(pHead->bySuiteWord[1]) & 1)) dwRet = SECURE_HELLO_SUITE2_BAD;
        if (!(SecureGetBE32(pHead->bySuiteWord[2]) & 1)) dwRet = SECURE_HELLO_SUITE3_BAD;
        // Stored whether or not the offer passed, because the answer carries these words in either
        // case.
        m_dwSuiteWord[0] = m_dwSuiteWord[1] = m_dwSuiteWord[2] = 1;
        return dwRet;
    }
    if (pHead->byPackageType != 1) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, ERRORDATA, byPackageType[%d], "
                        "m_iQZUDPHandle[%d], Addr[%s:%d]",
                        m_iSecureHandle, pHead->byPackageType, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
        return SECURE_HELLO_REFUSED;
    }
    // The key length sits where the head length points; both it and the key must
    // lie inside the datagram.
    const DWORD dwKeyOff = SecureGetBE16(pHead->byHeadLen);
    if ((uint64_t)dwKeyOff + 2 > dwLen) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, Invalid dwKeyLen[%d]",
                        m_iSecureHandle, -1);
        return SECURE_HELLO_REFUSED;
    }
    const DWORD dwKeyLen = SecureGetBE16(pData + dwKeyOff);
    // Example: with dwKeyOff 40 and dwKeyLen 128 the datagram must hold at least 40 + 2 + 128 =
    // 170 bytes, or the key would be read past its end.
    if (dwKeyLen > SECURE_MAX_KEY_LEN || (uint64_t)dwKeyOff + 2 + dwKeyLen > dwLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, Invalid dwKeyLen[%d], "
                        "m_iQZUDPHandle[%d], Addr[%s:%d]",
                        m_iSecureHandle, (int)dwKeyLen, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
        return SECURE_HELLO_REFUSED;
    }
    if (m_dwPriKeyLen == 0) return SECURE_HELLO_REFUSED;  // no suite negotiated yet: nothing to decrypt with
    CRSAKey* pRSA = GetRSA();
    if (pRSA == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, GetRSAEncrypt Failed, m_iQZUDPHandle[%d], "
                        "Addr[%s:%d]",
                        m_iSecureHandle, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
        return SECURE_HELLO_REFUSED;
    }
    BYTE byKey[SECURE_LINK_KEY_LEN];
    // Every ciphertext yields a key, so the answer says nothing about its padding.
    if (!pRSA->DecryptSessionKey(m_pPriKey, m_dwPriKeyLen, pData + dwKeyOff + 2, dwKeyLen, byKey)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, DecryptData Failed, m_iQZUDPHandle[%d], "
                        "Addr[%s:%d]",
                        m_iSecureHandle, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
        return SECURE_HELLO_REFUSED;
    }
    // The private key is not discarded here, so a further type 1 hello can set a new link key
    // without another suite round.
    memcpy(m_sLinkKey, byKey, sizeof(byKey));
    explicit_bzero(byKey, sizeof(byKey));
    return SECURE_HELLO_OK;
}

// Refused hellos are answered too, with SECURE_STATUS_OTHER and no key. FALSE is returned when no
// RSA key pair can be had; nothing is sent then, and InputData reports that the session is to be
// destroyed.
BOOL CSecureServerLinkSession::ProcSuiteCommuHello(const SECURE_SESSION_INPUT* pMsg)
{
    BYTE byType = 0xFF;
    const DWORD dwRet = ParseSuiteCommuHello(pMsg->pData, pMsg->dwDataLen, &byType);
    LogModule_Print(LOG_LEVEL_DBG,
                    "[%d]CSecureServerLinkSession::ProcSuiteCommuHello, ParseSuiteCommuHello, dwRet[%d], "
                    "m_iQZUDPHandle[%d], Addr[%s:%d]",
                    m_iSecureHandle, (int)dwRet, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
    // Room for the head, a 2-byte key length and the largest public key accepted below, 256 bytes.
    BYTE byAnswer[SECURE_HELLO_HEAD_LEN + 2 + 256] = {};
    SECURE_HELLO_HEAD* pHead = reinterpret_cast<SECURE_HELLO_HEAD*>(byAnswer);
    memcpy(pHead->szMagic, SECURE_HELLO_MAGIC, 4);
    SecurePutBE16(pHead->byHeadLen, SECURE_HELLO_HEAD_LEN);
    pHead->byRes1 = 1;
    for (int i = 0; i < 3; ++i) SecurePutLE32(pHead->bySuiteWord[i], m_dwSuiteWord[i]);
    SecurePutBE32(pHead->byStatus, SECURE_STATUS_OTHER);
    DWORD dwAnswerLen = SECURE_HELLO_HEAD_LEN;
    if (dwRet == SECURE_HELLO_OK && byType == 1) {
        SecurePutBE32(pHead->byStatus, SECURE_STATUS_KEY_ACCEPTED);
        // These two flags switch the session over: m_bEncrypt makes Crypt use AES, and
        // m_bLinkKeyReady makes SendData frame its payload. The answer below is still readable by
        // the peer, since SendNakeData does not encrypt.
        m_bEncrypt = 1;
        m_bLinkKeyReady = 1;
        if (m_bTokenLearned) {  // a token read without a key proves nothing
            memset(m_szDeviceToken, 0, sizeof(m_szDeviceToken));
            m_bUseToken = 0;
            m_bTokenLearned = 0;
        }
    } else if (dwRet == SECURE_HELLO_OK) {
        CRSAKey* pRSA = GetRSA();
        if (pRSA == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CSecureServerLinkSession::ProcSuiteCommuHello, GetRSAEncrypt Failed, "
                            "m_iQZUDPHandle[%d], Addr[%s:%d]",
                            m_iSecureHandle, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
            return FALSE;
        }
        BYTE byPub[256] = {};
        DWORD dwPubLen = 0;
        BYTE byPri[sizeof(m_pPriKey)] = {};
        DWORD dwPriLen = 0;
        if (!pRSA->GetRSAKey(byPub, &dwPubLen, byPri, &dwPriLen) || dwPubLen > sizeof(byPub) ||
            dwPriLen > sizeof(byPri)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CSecureServerLinkSession::ProcSuiteCommuHello, GetRSAKey Failed, m_iQZUDPHandle[%d], "
                            "Addr[%s:%d]",
                            m_iSecureHandle, m_iQZUDPHandle, m_struParam.szAddr, m_struParam.wPort);
            explicit_bzero(byPri, sizeof(byPri));
            return FALSE;
        }
        // The member is overwritten after the lengths have been checked, so a failed GetRSAKey
        // leaves an earlier private key usable.
        memcpy(m_pPriKey, byPri, dwPriLen);
        m_dwPriKeyLen = dwPriLen;
        explicit_bzero(byPri, sizeof(byPri));
        SecurePutBE16(byAnswer + SECURE_HELLO_HEAD_LEN, (WORD)dwPubLen);
        memcpy(byAnswer + SECURE_HELLO_HEAD_LEN + 2, byPub, dwPubLen);
        // The public key follows the head behind its big-endian length; a 140-byte key makes the
        // answer SECURE_HELLO_HEAD_LEN + 142 bytes long.
        dwAnswerLen += 2 + dwPubLen;
    }
    QZUDP_ADDR struAddr{};
    const QZUDP_ADDR* pAddr = nullptr;
    // A raw-datagram peer shares the listen handle, so the handle does not say whom to answer and
    // the address must. Other peers have a handle of their own.
    if (pMsg->byWithoutQZUDP == 1) {
        CopyText(struAddr.szIP, sizeof(struAddr.szIP), pMsg->szAddr);
        struAddr.wPort = pMsg->wPort;
        pAddr = &struAddr;
    }
    SendNakeData(byAnswer, dwAnswerLen, pAddr);
    return TRUE;
}

// ---- commands ----

void CSecureServerLinkSession::ReadCommandHead(const BYTE* p, SECURE_CMD_HEAD_INFO* pInfo)
{
    // The caller must hold at least SECURE_CMD_HEAD_LEN bytes at p. The token is copied as it
    // arrived, so it still has to go through Crypt before it is compared.
    const SECURE_CMD_HEAD* h = reinterpret_cast<const SECURE_CMD_HEAD*>(p);
    pInfo->dwLength = SecureGetBE32(h->byLength);
    pInfo->dwContentLen = SecureGetBE32(h->byContentLen);
    pInfo->byCmdHeadLen = h->byCmdHeadLen;
    pInfo->byRecordType = h->byRecordType;
    pInfo->byRecordFlag = h->byRecordFlag;
    pInfo->byRecordValue = h->byRecordValue;
    pInfo->dwSequence = SecureGetBE32(h->bySequence);
    pInfo->dwCommand = SecureGetBE32(h->byCommand);
    pInfo->dwRecordValue = SecureGetBE32(h->byRecordValue32);
    memcpy(pInfo->byDeviceToken, h->byDeviceToken, SECURE_TOKEN_LEN);
}

// Expects the decrypted token. With none stored, the peer's first token is adopted and marked as
// learned; after that all SECURE_TOKEN_LEN bytes must match, including those behind a NUL.
BOOL CSecureServerLinkSession::CheckToken(const BYTE* pToken)
{
    if (m_szDeviceToken[0] == '\0') {
        memcpy(m_szDeviceToken, pToken, SECURE_TOKEN_LEN);
        m_szDeviceToken[SECURE_TOKEN_LEN] = '\0';
        if (m_szDeviceToken[0] != '\0') {
            m_bUseToken = 1;
            m_bTokenLearned = 1;
            LogModule_Print(LOG_LEVEL_DBG, "[%d]CSecureServerLinkSession::ParseCommandHead, Device Token Learned",
                            m_iSecureHandle);
        }
        return TRUE;
    }
    if (memcmp(m_szDeviceToken, pToken, SECURE_TOKEN_LEN) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::ParseCommandHead, Token CheckFailed Error, Addr[%s:%d]",
                        m_iSecureHandle, m_struParam.szAddr, m_struParam.wPort);
        return FALSE;
    }
    return TRUE;
}

// Appends the datagram to the held bytes, then takes off one whole command after another, adding
// each one's output to m_sDecryptDataBuf. *pdwDone counts the commands completed, and 0 with TRUE
// means more bytes are needed.
BOOL CSecureServerLinkSession::ProcCommandData(const BYTE* pData, DWORD dwLen, DWORD* pdwDone)
{
    *pdwDone = 0;
    // The sum is widened to 64 bits so that a large dwLen cannot wrap past the check. On overflow
    // the held bytes are dropped as well, since the command they began can no longer be completed.
    if ((uint64_t)m_dwRecvOffset + dwLen > m_dwRecvBufLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::ProcCommandData, Buffer Not Enough, m_dwRecvOffset[%d], "
                        "m_dwRecvBufLen[%d], Addr[%s:%d], m_iQZUDPHandle[%d]",
                        m_iSecureHandle, (int)m_dwRecvOffset, (int)m_dwRecvBufLen, m_struParam.szAddr,
                        m_struParam.wPort, m_iQZUDPHandle);
        ClearRecvBuf();
        return FALSE;
    }
    memcpy(m_sRecvBuf + m_dwRecvOffset, pData, dwLen);
    m_dwRecvOffset += dwLen;
    if (m_dwRecvOffset < SECURE_CMD_HEAD_LEN) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::ProcCommandData, CheckHeadLen Failed, Addr[%s:%d], "
                        "m_dwRecvOffset[%d], m_iQZUDPHandle[%d]",
                        m_iSecureHandle, m_struParam.szAddr, m_struParam.wPort, (int)m_dwRecvOffset, m_iQZUDPHandle);
        return FALSE;
    }
    while (m_dwRecvOffset >= SECURE_CMD_HEAD_LEN) {
        SECURE_CMD_HEAD_INFO h;
        ReadCommandHead(m_sRecvBuf, &h);
        // This wraps if the length is smaller than the head, but the condition below tests that
        // case before it looks at dwBody.
        const DWORD dwBody = h.dwLength - h.byCmdHeadLen;
        // A length above the buffer size is refused at once, because such a command could never be
        // gathered and would hold up the session.
        if (memcmp(m_sRecvBuf, SECURE_CMD_MAGIC, 4) != 0 || h.byCmdHeadLen < SECURE_CMD_HEAD_LEN ||
            h.dwLength < h.byCmdHeadLen || h.dwLength > m_dwRecvBufLen || h.dwContentLen > dwBody) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CSecureServerLinkSession::ProcCommandData, Invalid Length, dwLength[%d], "
                            "dwContentLen[%d], byCmdHeadLen[%d], Addr[%s:%d], m_iQZUDPHandle[%d]",
                            m_iSecureHandle, (int)h.dwLength, (int)h.dwContentLen, h.byCmdHeadLen, m_struParam.szAddr,
                            m_struParam.wPort, m_iQZUDPHandle);
            ClearRecvBuf();
            return FALSE;
        }
        if (h.dwLength > m_dwRecvOffset) break;  // the rest comes in a later datagram
        if (h.dwCommand == SECURE_CMD_HEARTBEAT) {
            LogModule_Print(LOG_LEVEL_DBG,
                            "[%d]CSecureServerLinkSession::ParseCommandHead, HeartBeat, dwSequence[0x%X]",
                            m_iSecureHandle, (unsigned)h.dwSequence);
        }
        // Decrypted into a separate array, so the head copy in h keeps the token as received while
        // the record below carries the plain one.
        BYTE byToken[SECURE_TOKEN_LEN];
        if (!Crypt(false, h.byDeviceToken, SECURE_TOKEN_LEN, byToken) || !CheckToken(byToken)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CSecureServerLinkSession::ProcCommandData, ParseCommandHead Failed, Addr[%s:%d], "
                            "m_iQZUDPHandle[%d]",
                            m_iSecureHandle, m_struParam.szAddr, m_struParam.wPort, m_iQZUDPHandle);
            ClearRecvBuf();
            return FALSE;
        }
        const bool bRecord = h.byRecordFlag == 1 && h.dwCommand != 0;
        const DWORD dwRounded = SecureRoundUp16(dwBody);
        // Space is reserved for the rounded body, not just the content, because decryption writes
        // whole blocks. The check below also keeps dwRounded within byBlock, which has the
        // buffer's full size.
        const uint64_t need = (bRecord ? SECURE_CMD_RECORD_LEN : 0) + (uint64_t)dwRounded;
        if (m_dwDecryptDataLen + need > m_dwRecvBufLen) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CSecureServerLinkSession::ProcCommandData, Output Not Enough, m_dwDecryptDataLen[%d], "
                            "dwNeed[%d], Addr[%s:%d]",
                            m_iSecureHandle, (int)m_dwDecryptDataLen, (int)need, m_struParam.szAddr, m_struParam.wPort);
            ClearRecvBuf();
            return FALSE;
        }
        // A flagged command with a nonzero code puts a fixed-size record before its content, so
        // the owner can tell which command the bytes belong to.
        if (bRecord) {
            SECURE_CMD_RECORD r{};
            memcpy(r.szMagic, SECURE_CMD_MAGIC, 4);
            r.dwCommand = h.dwCommand;
            r.dwSequence = h.dwSequence;
            r.dwRecordValue = h.dwRecordValue;
            r.byRecordValue = h.byRecordValue;
            memcpy(r.byDeviceToken, byToken, sizeof(r.byDeviceToken));
            r.byRecordType = h.byRecordType;
            memcpy(m_sDecryptDataBuf + m_dwDecryptDataLen, &r, sizeof(r));
            if (m_dwDecryptDataLen + SECURE_CMD_RECORD_LEN > m_dwDecryptDirty)
                m_dwDecryptDirty = m_dwDecryptDataLen + SECURE_CMD_RECORD_LEN;
            m_dwDecryptDataLen += SECURE_CMD_RECORD_LEN;
        }
        if (dwRounded > 0) {
            BYTE byBlock[SECURE_RECV_BUF_LEN];
            memcpy(byBlock, m_sRecvBuf + h.byCmdHeadLen, dwBody);
            memset(byBlock + dwBody, 0, dwRounded - dwBody);
            // The mark covers the padding as well. For a 20-byte body rounded to 32 at offset 0,
            // it becomes 32 even if just 20 bytes count as content.
            if (m_dwDecryptDataLen + dwRounded > m_dwDecryptDirty) m_dwDecryptDirty = m_dwDecryptDataLen + dwRounded;
            if (!Crypt(false, byBlock, dwRounded, m_sDecryptDataBuf + m_dwDecryptDataLen)) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CSecureServerLinkSession::ProcCommandData, DecryptData Failed, dwDataLen[%d], "
                                "Addr[%s:%d], m_iQZUDPHandle[%d]",
                                m_iSecureHandle, (int)dwBody, m_struParam.szAddr, m_struParam.wPort, m_iQZUDPHandle);
                ClearRecvBuf();
                return FALSE;
            }
        }
        // Advancing by the content length lets the next command overwrite this one's padding, so
        // the contents lie back to back in the output.
        m_dwDecryptDataLen += h.dwContentLen;
        const DWORD dwRemain = m_dwRecvOffset - h.dwLength;
        // Example: with 300 bytes held and a 200-byte command done, the last 100 move to the front
        // and the 200 behind them are zeroed. The regions can overlap, hence memmove.
        memmove(m_sRecvBuf, m_sRecvBuf + h.dwLength, dwRemain);
        memset(m_sRecvBuf + dwRemain, 0, m_dwRecvOffset - dwRemain);
        m_dwRecvOffset = dwRemain;
        ++*pdwDone;
    }
    return TRUE;
}

CSecureServerLinkSession* CSecureServerLinkSession::GetCallbackSession() { return t_pInCallback; }

void CSecureServerLinkSession::DataCallBack(SECURE_SESSION_INPUT* pMsg)
{
    // Without a callback the function returns early, and the two answers keep the zeros InputData
    // put there.
    if (m_fnDataCB == nullptr || pMsg == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CSecureServerLinkSession::DataCallBack, NULL == m_fnDataCB || NULL == pRecvData");
        Utils_Assert();
        return;
    }
    SECURE_RECV_DATA r{};
    r.pData = pMsg->pData;
    r.dwDataLen = pMsg->dwDataLen;
    CopyText(r.szAddr, sizeof(r.szAddr), pMsg->szAddr);
    r.wPort = pMsg->wPort;
    memcpy(r.szDeviceToken, pMsg->byExtra, sizeof(pMsg->byExtra));
    // The previous value is saved and restored, so a callback that feeds another session on the
    // same thread still finds its own session afterwards.
    CSecureServerLinkSession* pOuter = t_pInCallback;
    t_pInCallback = this;
    m_fnDataCB((uint32_t)m_iSecureHandle, &r, m_pUserData);
    t_pInCallback = pOuter;
    // The owner answers by writing into r, a local struct, so the answers must be copied back
    // before it goes out of scope.
    pMsg->dwDestroySession = r.dwDestroySession;
    pMsg->dwStatus = r.dwStatus;
}

int32_t CSecureServerLinkSession::InputData(SECURE_SESSION_INPUT* pMsg)
{
    if (pMsg == nullptr || pMsg->pData == nullptr || pMsg->dwDataLen == 0 || m_bForceStopped) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::InputData, No Data", m_iSecureHandle);
        return ENUM_PROCDATA_PARAM_ERROR;
    }
    // The lock must be recursive: it is still held when the owner's callback runs, and that
    // callback may call SendData, SetInfo or Stop on this same session.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // A hello is recognised while no command is held; otherwise bytes that happen to match the
    // magic would be cut out of the middle of a command.
    if (m_dwRecvOffset == 0 && pMsg->dwDataLen >= 4 && memcmp(pMsg->pData, SECURE_HELLO_MAGIC, 4) == 0) {
        if (!ProcSuiteCommuHello(pMsg)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CSecureServerLinkSession::InputData, ProcSuiteCommuHello Failed, "
                            "ENUM_PROCDATA_DESTROY_SESSION, m_iQZUDPHandle[%d], dwSequence[0x%X], Addr[%s:%d]",
                            m_iSecureHandle, m_iQZUDPHandle, (unsigned)pMsg->dwSequence, pMsg->szAddr, pMsg->wPort);
            return ENUM_PROCDATA_DESTROY_SESSION;
        }
        return ENUM_PROCDATA_OK;
    }
    // A datagram that continues a held command belongs to it, whatever its first bytes.
    if (m_dwRecvOffset > 0 || (pMsg->dwDataLen >= 4 && memcmp(pMsg->pData, SECURE_CMD_MAGIC, 4) == 0)) {
        DWORD dwDone = 0;
        if (!ProcCommandData(pMsg->pData, pMsg->dwDataLen, &dwDone)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CSecureServerLinkSession::InputData, ProcCommandData Failed, "
                            "ENUM_PROCDATA_PARAM_ERROR, m_iQZUDPHandle[%d], dwSequence[0x%X], Addr[%s:%d]",
                            m_iSecureHandle, m_iQZUDPHandle, (unsigned)pMsg->dwSequence, pMsg->szAddr, pMsg->wPort);
            // Output of commands before the fault is dropped with them.
            memset(m_sDecryptDataBuf, 0, sizeof(m_sDecryptDataBuf));
            m_dwDecryptDataLen = 0;
            m_dwDecryptDirty = 0;
            return ENUM_PROCDATA_PARAM_ERROR;
        }
        if (dwDone == 0) return ENUM_PROCDATA_OK;  // waiting for the rest
        // A copy is passed on, so the caller's data pointer and length stay as they were. One
        // callback delivers the output of all commands this datagram completed.
        SECURE_SESSION_INPUT struOut = *pMsg;
        struOut.pData = m_sDecryptDataBuf;
        struOut.dwDataLen = m_dwDecryptDataLen;
        memset(struOut.byExtra, 0, sizeof(struOut.byExtra));
        memcpy(struOut.byExtra, m_szDeviceToken, SECURE_TOKEN_LEN);
        struOut.dwDestroySession = 0;
        struOut.dwStatus = 0;
        DataCallBack(&struOut);
        pMsg->dwDestroySession = struOut.dwDestroySession;
        pMsg->dwStatus = struOut.dwStatus;
        // Only what was written is cleared (bodies write their padding too): the rest is
        // zero already.
        memset(m_sDecryptDataBuf, 0, m_dwDecryptDirty);
        m_dwDecryptDirty = 0;
        m_dwDecryptDataLen = 0;
        if (struOut.dwDestroySession) return ENUM_PROCDATA_DESTROY_SESSION;
        return struOut.dwStatus == SECURE_STATUS_OTHER ? ENUM_PROCDATA_ALIVE : ENUM_PROCDATA_OK;
    }
    // Data with neither magic goes to the owner unchanged, and the answers are written straight
    // into the caller's struct. They are zeroed first so that stale values do not count as
    // answers.
    pMsg->dwDestroySession = 0;
    pMsg->dwStatus = 0;
    DataCallBack(pMsg);
    return pMsg->dwDestroySession ? ENUM_PROCDATA_DESTROY_SESSION : ENUM_PROCDATA_OK;
}

// Returns the number of bytes sent, or -1. For a framed packet that number includes the head and
// padding, so it is larger than dwDataLen.
int32_t CSecureServerLinkSession::SendData(const SECURE_SEND_DATA* pSend)
{
    if (pSend == nullptr || m_bForceStopped) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureServerLinkSession::SendData, pSecureSendData == NULL, m_iQZUDPHandle[%d]",
                        m_iSecureHandle, m_iQZUDPHandle);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Before the key exchange, or when the owner asks for it, the data goes out unframed and the
    // command fields of pSend are ignored.
    if (!m_bLinkKeyReady || pSend->byNaked) {
        const int32_t iRet = SendNakeData(pSend->pData, pSend->dwDataLen, pSend->pstSockAddr);
        if (iRet < 0) {
            CoreBase_SetLastError(8);
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::SendData, SendNakeData Failed, iBufLen[%d]",
                            m_iSecureHandle, (int)pSend->dwDataLen);
            return -1;
        }
        return iRet;
    }
    if (pSend->dwDataLen > 0 && pSend->pData == nullptr) return -1;
    const DWORD dwPadded = SecurePaddedLen(pSend->dwDataLen);
    // The first test catches a padded length that wrapped around. The second keeps the total
    // within 0x7FFFFFFF, so it fits the signed byte count returned at the end.
    if (dwPadded < pSend->dwDataLen || dwPadded > 0x7FFFFFFF - SECURE_CMD_HEAD_LEN) return -1;
    const DWORD dwTotal = SECURE_CMD_HEAD_LEN + dwPadded;
    // The trailing () zeroes the buffer, which supplies the padding bytes and leaves head fields
    // not set below at 0.
    BYTE* pBuf = new (std::nothrow) BYTE[dwTotal]();
    if (pBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::SendData, New Buffer Failed, dwLen[%d]",
                        m_iSecureHandle, (int)dwTotal);
        return -1;
    }
    if (pSend->dwDataLen > 0) memcpy(pBuf + SECURE_CMD_HEAD_LEN, pSend->pData, pSend->dwDataLen);
    if (!Crypt(true, pBuf + SECURE_CMD_HEAD_LEN, dwPadded, pBuf + SECURE_CMD_HEAD_LEN)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::SendData, EncryptData Failed", m_iSecureHandle);
        delete[] pBuf;
        return -1;
    }
    SECURE_CMD_HEAD* h = reinterpret_cast<SECURE_CMD_HEAD*>(pBuf);
    memcpy(h->szMagic, SECURE_CMD_MAGIC, 4);
    SecurePutBE32(h->byLength, dwTotal);
    // byLength covers head, content and padding, while this field gives the unpadded size. If 20
    // bytes are padded to 32, they hold SECURE_CMD_HEAD_LEN + 32 and 20, and a receiver can trim
    // the padding.
    SecurePutBE32(h->byContentLen, pSend->dwDataLen);
    h->byCmdHeadLen = SECURE_CMD_HEAD_LEN;
    h->byRecordType = 4;
    h->byRecordFlag = pSend->byRecordFlag;
    h->byRecordValue = pSend->byRecordValue;
    // Zero needs no write, since the field is already zero from the allocation.
    if (pSend->dwSequence != 0) SecurePutBE32(h->bySequence, pSend->dwSequence);
    SecurePutBE32(h->byCommand, pSend->dwCommand);
    SecurePutBE32(h->byRecordValue32, pSend->dwRecordValue);
    if (m_bUseToken) {
        // Copied in plain and then encrypted in place; the receiving side decrypts the token
        // separately from the body.
        memcpy(h->byDeviceToken, m_szDeviceToken, SECURE_TOKEN_LEN);
        if (!Crypt(true, h->byDeviceToken, SECURE_TOKEN_LEN, h->byDeviceToken))
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::SendData, PackageDeviceToken Failed",
                            m_iSecureHandle);
    }
    const int32_t iRet = SendNakeData(pBuf, dwTotal, pSend->pstSockAddr);
    delete[] pBuf;
    // A partial send counts as a failure here, because a command is complete when byLength bytes
    // have arrived. The raw branch above rejects negative results alone.
    if (iRet < 0 || (DWORD)iRet != dwTotal) {
        CoreBase_SetLastError(8);
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::SendData, SendNakeData Failed, iBufLen[%d]",
                        m_iSecureHandle, (int)dwTotal);
        return -1;
    }
    return iRet;
}

}  // namespace Kavrin
