// The core's flat interface (not exported from the library). Layers above the
// core reach its services only through these functions.
#ifndef COM_INTERFACE_CORE_BASE_H
#define COM_INTERFACE_CORE_BASE_H

#include "QMT.h"
#include "CoreConfig.h"

#include "ComInterfaceLog.h"
#include "MsgCallBack.h"
#include "TimerProxy.h"

// ---- control --------------------------------------------------------------
BOOL CoreBase_Init();
void CoreBase_Fini();
BOOL CoreBase_PrintParam();
DWORD CoreBase_GetVersion();

// ---- last error -----------------------------------------------------------
void CoreBase_SetLastError(DWORD code);
DWORD CoreBase_GetLastError();
void CoreBase_SetLastErrorEx(DWORD first, DWORD second);
void CoreBase_GetLastErrorEx(DWORD* first, DWORD* second);
DWORD CoreBase_GetSysLastError();
void CoreBase_Assert();

// ---- configuration --------------------------------------------------------
BOOL CoreBase_SetSDKInitCfg(DWORD dwType, const void* pInBuff);
BOOL CoreBase_SetSDKLocalCfg(DWORD dwType, const void* pInBuff);
BOOL CoreBase_GetSDKLocalCfg(DWORD dwType, void* pOutBuff);
BOOL CoreBase_SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecond);
int32_t CoreBase_GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond);
BOOL CoreBase_SetRecvTimeOut(DWORD dwTimeOut);
DWORD CoreBase_GetRecvTimeOut();
BOOL CoreBase_SetUseNagle(DWORD dwUse);
BOOL CoreBase_GetUseNagle(DWORD* pOut);
int32_t CoreBase_GetNagleCode();
DWORD CoreBase_GetModeSwitch();
BOOL CoreBase_IsUseAsyncIO();
BOOL CoreBase_SetUnusedPair(DWORD dwFirst, DWORD dwSecond);

// ---- local ports ----------------------------------------------------------
void CoreBase_SetTcpPortRange(WORD wMin, WORD wMax);
void CoreBase_SetUdpPortRange(WORD wMin, WORD wMax);
void CoreBase_GetTcpPortRange(WORD* pMin, WORD* pMax);
void CoreBase_GetUdpPortRange(WORD* pMin, WORD* pMax);
BOOL CoreBase_IsTcpPortRangeSet();
BOOL CoreBase_IsUdpPortRangeSet();
int32_t CoreBase_CreateTcpPortPool();
int32_t CoreBase_CreateUdpPortPool();
void CoreBase_CleanupTcpPortPool();
void CoreBase_CleanupUdpPortPool();
WORD CoreBase_GetTcpPort(WORD wFamily);
WORD CoreBase_GetUdpPort(WORD wFamily);
BOOL CoreBase_ReleaseTcpPort(WORD wPort);
BOOL CoreBase_ReleaseUdpPort(WORD wPort);

// ---- managed port pools (handles 0 to 7) -------------------------------------
// Ports wMinPort to wMaxPort - 1 of the local address (empty: any address); -1 on failure.
int32_t CoreBase_CreateTcpPortPoolEx(const char* pAddr, WORD wMinPort, WORD wMaxPort, BOOL bIPv6);
BOOL CoreBase_DestroyTcpPortPoolEx(DWORD dwHandle);
// 0 when no port of the pool could be bound.
WORD CoreBase_GetTcpPortEx(DWORD dwHandle);
void CoreBase_ResuseTcpPortEx(DWORD dwHandle, WORD wPort);

// ---- libraries ------------------------------------------------------------
void* CoreBase_LoadLib(DWORD dwSlot);
void CoreBase_SetDllLoadPath(DWORD dwSlot, const char* pPath);
void CoreBase_SetDllLoadDir(DWORD dwSlot, const char* pDir);
void CoreBase_GetCurrentModulePath(char* pBuf, DWORD dwSize);

// ---- local addresses ------------------------------------------------------
BOOL CoreBase_GetLocalIPList(char* pOut, DWORD* pCount, DWORD* pUse);    // 256-byte output
BOOL CoreBase_GetLocalIPv6List(BYTE* pOut, DWORD* pCount, DWORD* pUse);  // 256-byte output
int32_t CoreBase_GetLocalIP(char* pIP);                                  // 16 bytes
int32_t CoreBase_GetLocalIPv6(BYTE* pIPv6);                              // 16 bytes
BOOL CoreBase_SetValidIP(DWORD dwIPIndex, DWORD bEnableBind);
BOOL CoreBase_SetLocalIPv6(DWORD dwIPIndex, DWORD bEnableBind);
BOOL CoreBase_IsUseValidIP();
int32_t CoreBase_UpdateLocalIP();

// ---- memory ---------------------------------------------------------------
void* CoreBase_NewArray(DWORD size);
void CoreBase_DelArray(void* block);
// A block of CoreBase_NewArray given back when the holder goes; Get() is NULL when the
// allocation failed.
template <typename T>
class CCoreArray {
public:
    explicit CCoreArray(DWORD dwSize) : m_p(static_cast<T*>(CoreBase_NewArray(dwSize))) {}
    ~CCoreArray()
    {
        if (m_p != nullptr) CoreBase_DelArray(m_p);
    }
    CCoreArray(const CCoreArray&) = delete;
    CCoreArray& operator=(const CCoreArray&) = delete;
    T* Get() const { return m_p; }

private:
    T* m_p;
};
void* CoreBase_NewMemory(DWORD poolIndex, DWORD size);
BOOL CoreBase_DelMemory(void* block);
int32_t CoreBase_CreateMemoryPool(const CORE_MEMPOOL_PARAM* pParam);
BOOL CoreBase_DestroyMemoryPool(DWORD dwIndex);
void* CoreBase_NewAlignMem(DWORD size, DWORD* usableSize = nullptr);
// As CoreBase_NewAlignMem, without the zero fill: for a block its caller writes before
// anything reads it. Freed with CoreBase_DelAlignMem.
void* CoreBase_NewAlignMemUnfilled(DWORD size);
void CoreBase_DelAlignMem(void* block);
int32_t CoreBase_GetMemPoolIndex(DWORD kind);
BOOL CoreBase_ReleaseAllIdleMemPool();

// ---- log: the rows are declared in ComInterfaceLog.h -------------------------

// ---- compression ----------------------------------------------------------
int32_t CoreBase_Compress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstCap);
int32_t CoreBase_UnCompress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstCap);
int32_t CoreBase_GzipCompress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstCap);
int32_t CoreBase_GzipUnCompress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstCap);

// ---- text and numbers -----------------------------------------------------
// Writes 2 x count digits and a terminator; FALSE (nothing written) when dwOutSize is short.
BOOL CoreBase_HexEncode(const BYTE* pBytes, int32_t iCount, DWORD bUpper, char* pOut, DWORD dwOutSize);
BOOL CoreBase_HexStringToByteArray(const char* pHex, DWORD dwLen, BYTE* pOut, DWORD dwOutSize);
void CoreBase_ByteArrayToHexString(const BYTE* pBytes, DWORD dwLen, char* pOut, DWORD dwOutSize);
// Both drop every CR and LF byte (EscapePlus also writes each '+' as "%2B") and write
// at most dwOutSize bytes, no terminator: the bytes written, -1 when they would not fit.
int32_t CoreBase_RemoveCRLF(const char* pIn, DWORD dwLen, char* pOut, DWORD dwOutSize);
int32_t CoreBase_EscapePlus(const char* pIn, DWORD dwLen, char* pOut, DWORD dwOutSize);
BOOL CoreBase_IsIPv4Addr(const char* pText, DWORD* pKind);
BOOL CoreBase_IsIPv4(const char* pText);
BOOL CoreBase_CheckIPAddr(const char* pText);
DWORD CoreBase_StringToIPv4(const char* pText);
void CoreBase_StringToIPv6(BYTE* pOut, const char* pText);  // 16 bytes
void CoreBase_IPv4ToString(DWORD dwAddr, char* pOut);       // 16 bytes
void CoreBase_IPv6ToString(const BYTE* pAddr, char* pOut);  // 128 bytes
BOOL CoreBase_IsDomain(const char* pText);
void CoreBase_DomainParse(const char* pName, char* pOut, DWORD dwSize);
int32_t CoreBase_MakeAddr(DWORD dwFamily, const char* pIP, WORD wPort, QMT_ADDR_T* pAddr);
BOOL CoreBase_GetMidString(const char* pSrc, DWORD dwSrcLen, const char* pBegin, const char* pEnd, char* pOut,
                           DWORD dwOutSize);
void CoreBase_GetRandomHex32(char* pOut);  // 32 characters, no terminator
void CoreBase_GetRandomHex16(char* pOut);  // 16 characters, no terminator
void CoreBase_GetRandomHexString(char* pOut, DWORD dwLen);
int32_t CoreBase_Rand(DWORD bReseed);
BOOL CoreBase_ReplaceBlackSlash(char* pPath, DWORD dwSize, DWORD dwMode);

// ---- character sets (numbers: 1 GB18030, 2 GBK, 3 BIG5, 4 SHIFT_JIS, 5 EUC-KR, 6 UTF-8,
// 7-21 ISO-8859-1 to -15); the count written is not reported ----------------------------
BOOL CoreBase_CharEncodeConvert(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                                DWORD dwOutputSize, DWORD dwOutEncodeType);
// GB18030 to UTF-8 / back: the output zeroed over dwOutSize and the text copied without
// terminator; pOutLen (may be NULL) gets its length. 43 when it does not fit.
BOOL CoreBase_A2UTF8(const char* pIn, DWORD dwInLen, char* pOut, DWORD dwOutSize, DWORD* pOutLen);
BOOL CoreBase_UTF82A(const char* pIn, DWORD dwInLen, char* pOut, DWORD dwOutSize, DWORD* pOutLen);
// strcmp of a with b converted from GB18030 to UTF-8; -1 for a NULL text or a failed conversion.
int32_t CoreBase_CompareWithUTF8(const char* pA, const char* pB);

// ---- digests and crypto (ComInterfaceCrypto.cpp; no initialisation check) -------
// MD5 as 32 hexadecimal characters, no terminator.
BOOL CoreBase_MD5(const void* pData, DWORD dwLen, char* pOut, DWORD bUpper);
BOOL CoreBase_MD5Raw(const void* pData, DWORD dwLen, BYTE* pOut);        // 16 bytes
BOOL CoreBase_SM3_Original(const void* pData, DWORD dwLen, BYTE* pOut);  // 32 bytes
// 64 lower-case hexadecimal characters and a terminator (65 bytes).
BOOL CoreBase_SM3HexStr(const void* pData, DWORD dwLen, char* pOut);
BOOL CoreBase_StrSHA256(const void* pData, int32_t iLen, BYTE* pOut);    // 32 bytes
BOOL CoreBase_SHA256HexStr(const void* pData, DWORD dwLen, char* pOut);  // 65 bytes
BOOL CoreBase_HMAC_MD5_Encrypt(const void* pData, DWORD dwLen, const void* pKey, DWORD dwKeyLen,
                               BYTE* pOut);  // 16 bytes
// Computed for flag 0 only; any other flag is refused (17).
BOOL CoreBase_HMAC_SHA256(const void* pKey, DWORD dwKeyLen, const void* pData, int32_t iLen, BYTE* pOut,
                          int32_t iFlag);  // 32 bytes
BOOL CoreBase_CHACHA20(BYTE* pOut, DWORD* pOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey, DWORD dwCounter,
                       const BYTE* pNonce);
// Against the peer's EC point / against the peer's public key.
BOOL CoreBase_ECDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                  DWORD dwPriKeyLen, const BYTE* pPeerPoint, DWORD dwPeerPointLen);
BOOL CoreBase_ECCDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                   DWORD dwPriKeyLen, const BYTE* pPeerPubKey, DWORD dwPeerPubKeyLen);
// The crypto layer's Base64 (CR LF after every 80 characters) and ASN.1 envelope;
// every output is bounded by its size.
int32_t CoreBase_Base64Encode(const BYTE* pIn, int32_t iLen, char* pOut, int32_t iOutSize);
int32_t CoreBase_Base64Decode(const char* pText, DWORD dwLen, BYTE* pOut, DWORD dwOutSize);
int32_t CoreBase_Base64Decode(const char* pText, BYTE* pOut, DWORD dwLen, DWORD dwOutSize);
int32_t CoreBase_ASN1Encode(const BYTE* pIn, int32_t iLen, BYTE* pOut, DWORD dwOutSize);
int32_t CoreBase_ASN1Decode(const BYTE* pIn, DWORD dwLen, BYTE* pOut, DWORD dwOutSize);

// ---- client links: the link layer's factory and functions behind an initialisation check ----
struct LINK_COND;
namespace Kavrin {
class CLinkBase;
}
// Receive record of CoreBase_RecvDataEx: the time-out (ms) and the one-receive flag.
typedef struct CORE_RECV_PARAM {
    DWORD dwTimeOut;
    DWORD dwRes1;
    DWORD bOnce;  // 1: return after the first bytes arrive
    DWORD dwRes2;
} CORE_RECV_PARAM;
static_assert(sizeof(CORE_RECV_PARAM) == 16, "CORE_RECV_PARAM is 16 bytes");

Kavrin::CLinkBase* CoreBase_CreateLink(const void* pHead, DWORD bUseMemPool, const char* pLocalIP);
Kavrin::CLinkBase* CoreBase_CreateLinkEx(const LINK_COND* pCond, DWORD bUseMemPool, const char* pLocalIP);
void CoreBase_DestroyLink(Kavrin::CLinkBase* pLink);
void CoreBase_CloseLinkSocket(Kavrin::CLinkBase* pLink);
BOOL CoreBase_ResetLink(Kavrin::CLinkBase* pLink);
BOOL CoreBase_ChangeConnectTypeByLink(Kavrin::CLinkBase* pLink);
QMT_SOCKET CoreBase_GetSockByLink(Kavrin::CLinkBase* pLink);
DWORD CoreBase_GetLinkParam(Kavrin::CLinkBase* pLink, DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut,
                            DWORD dwOutLen);
int32_t CoreBase_SendDataByLink(Kavrin::CLinkBase* pLink, const BYTE* pData, int32_t iLen, DWORD dwTimeout);
BOOL CoreBase_RecvData(Kavrin::CLinkBase* pLink, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeOut);
BOOL CoreBase_RecvDataEx(Kavrin::CLinkBase* pLink, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd,
                         const CORE_RECV_PARAM* pParam);

// ---- the crypto interface, RSA, SM2, SM4, the key holders, CRC-32 -------------
// Forwards to the Interim_ functions of the crypto layer, arguments and results as
// they stand. Records and objects are declared by that layer.
namespace Kavrin {
class CTarnCryptInterface;
}
struct tagAES_PARAM;
struct tagSM2_PARAM;
struct tagSM4_PARAM;
struct tagECDH_KEY_INFO;
Kavrin::CTarnCryptInterface* CoreBase_CreateTARNEncrypt();
void CoreBase_DestroyTARNEncrypt(Kavrin::CTarnCryptInterface* pEncrypt);
BOOL CoreBase_EncryptByAesCbc(struct tagAES_PARAM* pParam);
BOOL CoreBase_DecryptByAesCbc(struct tagAES_PARAM* pParam);
BOOL CoreBase_EncryptByAesEcb(struct tagAES_PARAM* pParam);
BOOL CoreBase_DecryptByAesEcb(struct tagAES_PARAM* pParam);
BOOL CoreBase_DecryptByPrivateKey(Kavrin::CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                  BYTE* pOutputBuf);
BOOL CoreBase_DecryptByPrivateKey2048(Kavrin::CTarnCryptInterface* pInterface, DWORD iInputBufLen,
                                      const BYTE* pInputBuf, BYTE* pOutputBuf);
// *pOutputBufLen: the output's capacity in, the plaintext length out.
BOOL CoreBase_DecryptByPrivateKeyEx(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                                    BYTE* pOutputBuf, DWORD* pOutputBufLen);
BOOL CoreBase_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf,
                                        DWORD dwInputBufLen, BYTE* pOutputBuf, DWORD* pOutputBufLen);
int32_t CoreBase_DecryptBySM2PrivateKey(Kavrin::CTarnCryptInterface* pInterface, const BYTE* pInputBuf,
                                        DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutBufLen);
BOOL CoreBase_SM2Encrypt(struct tagSM2_PARAM* pParam);
BOOL CoreBase_SM2Decrypt(struct tagSM2_PARAM* pParam);
BOOL CoreBase_SM4Encrypt(struct tagSM4_PARAM* pParam);
BOOL CoreBase_SM4Decrypt(struct tagSM4_PARAM* pParam);
BOOL CoreBase_GenerateECDHKey(DWORD dwCurveType, struct tagECDH_KEY_INFO* pKeyInfo);
BOOL CoreBase_GeneratePublicKey(Kavrin::CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen);
BOOL CoreBase_GeneratePublicKey2048(Kavrin::CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen);
BOOL CoreBase_GenerateRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
BOOL CoreBase_GenerateRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
BOOL CoreBase_GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
BOOL CoreBase_GenerateSM2PublicKey(Kavrin::CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen);
// FALSE only when zlib's crc32 is missing; every CRC value is a result.
BOOL CoreBase_CRC32(DWORD dwInitCrc, const BYTE* pBuf, DWORD dwLen, DWORD* pResult);

// ---- sockets --------------------------------------------------------------
int32_t CoreBase_SplittingSendWithTimeout(QMT_SOCKET sock, const char* pBuf, int32_t iLen, int32_t iTimeOut);
int32_t CoreBase_SplittingSend(QMT_SOCKET sock, const char* pBuf, int32_t iLen);

// ---- thread pools, timer proxies, messages, performance ---------------------
QMT_THREADPOOLFLEX_HANDLE CoreBase_CreateThreadPool(QMT_THREADPOOLFLEX_WORK fnWork);
QMT_THREADPOOLFLEX_HANDLE CoreBase_CreateThreadPoolEx(QMT_THREADPOOLFLEX_WORK fnWork, DWORD dwCount);
BOOL CoreBase_DestroyThreadPool(QMT_THREADPOOLFLEX_HANDLE hPool);
BOOL CoreBase_PostWorkToThreadPool(QMT_THREADPOOLFLEX_HANDLE hPool, QMT_THREADPOOLFLEX_WORK fnWork, void* pParam);
int32_t CoreBase_CreateTimerProxy(const TIMER_PROXY_PARAM* pProxyParam);
void CoreBase_DestroryTimerProxy(DWORD dwProxyID);
int32_t CoreBase_RigisterTimerProxy(DWORD dwProxyID, const TIMER_PROXY_REGISTER* pRegister);
int32_t CoreBase_UnRigisterTimerProxy(DWORD dwProxyID, DWORD dwRegisterID);
BOOL CoreBase_MsgOrCallBack(DWORD dwFirst, DWORD dwSecond, DWORD dwThird, DWORD dwError);
BOOL CoreBase_PostException(const CORE_EXCEPTION_REPORT* pReport);
BOOL CoreBase_SetExceptionCallback(const CORE_EXCEPTION_CFG* pSettings);
BOOL CoreBase_SetExceptionCallBack_V30(DWORD dwMessage, void* hWnd, CORE_MSG_CALLBACK fnCallBack, void* pUserData);
BOOL CoreBase_PerformanceMonitor(BOOL bUsePerfmMonitor, DWORD dwMonitorInterval);
// A time-consumption probe of dwTagNum (1 to 8) tags logging every 5 s: its handle, -1 on failure.
int32_t CoreBase_CreateTimeConsumingTest(DWORD dwValue, DWORD dwTagNum, const char* pName);
void CoreBase_DestroyTimeConsumingTest(DWORD dwHandle);

#endif
