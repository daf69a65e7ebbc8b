// Slots whose work lands with the TLS/DTLS connection, certificate verification and
// public-key modules. Until then each one refuses: it logs once per call and gives
// its failure value, so no caller mistakes it for work done.
#include "Module/Log/LogModule.h"
#include "CoreUtils.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

void NotAvailable(const void* pThis, const char* pSlot)
{
    LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Not Available In This Build", P32(pThis), pSlot);
}

}  // namespace

// ---- handshakes and data on a connection ----

BOOL CSSLTrans::SSLTrans_connect(int64_t /*fdSocket*/)
{
    NotAvailable(this, "SSLTrans_connect");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_accept(int64_t /*fdSocket*/)
{
    NotAvailable(this, "SSLTrans_accept");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_accept_with_timeout(int64_t /*fdSocket*/, DWORD /*dwTimeOut*/)
{
    NotAvailable(this, "SSLTrans_accept_with_timeout");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_SynAccept_with_timeout(int64_t /*fdSocket*/, DWORD /*dwTimeOut*/)
{
    NotAvailable(this, "SSLTrans_SynAccept_with_timeout");
    return FALSE;
}

int32_t CSSLTrans::SSLTrans_write(const BYTE* /*pData*/, DWORD /*dwLen*/)
{
    NotAvailable(this, "SSLTrans_write");
    return -1;
}

int32_t CSSLTrans::SSLTrans_read(BYTE* /*pBuf*/, DWORD /*dwSize*/, DWORD* /*pDrained*/)
{
    NotAvailable(this, "SSLTrans_read");
    return -1;
}

BOOL CSSLTrans::SSLTrans_connect_with_timeout(int64_t /*fdSocket*/, DWORD /*dwTimeOut*/)
{
    NotAvailable(this, "SSLTrans_connect_with_timeout");
    return FALSE;
}

int32_t CSSLTrans::SSLTrans_write_with_timeout(int64_t /*fdSocket*/, const BYTE* /*pData*/, int32_t /*iLen*/,
                                               int32_t /*iTimeOut*/)
{
    NotAvailable(this, "SSLTrans_write_with_timeout");
    return -1;
}

int32_t CSSLTrans::SSLTrans_read_with_timeout(int64_t /*fdSocket*/, BYTE* /*pBuf*/, int32_t /*iSize*/,
                                              int32_t /*iTimeOut*/)
{
    NotAvailable(this, "SSLTrans_read_with_timeout");
    return -1;
}

int32_t CSSLTrans::SSLTrans_read_with_BIO(const BYTE* /*pCipher*/, DWORD /*dwCipherLen*/, BYTE* /*pBuf*/,
                                          DWORD /*dwSize*/, int32_t* pMore)
{
    if (pMore != nullptr) *pMore = 0;
    NotAvailable(this, "SSLTrans_read_with_BIO");
    return -1;
}

int32_t CSSLTrans::SSLTrans_write_with_BIO(const BYTE* /*pPlain*/, DWORD /*dwPlainLen*/, BYTE* /*pBuf*/,
                                           DWORD /*dwSize*/)
{
    NotAvailable(this, "SSLTrans_write_with_BIO");
    return 0;
}

// ---- peer certificate verification (client, verify mode 2) ----

int CSSLTrans::VeritifyCallback(int /*iPreverify*/, X509_STORE_CTX* /*pStoreCtx*/)
{
    // Without the host's decision nothing is trusted.
    NotAvailable(nullptr, "VeritifyCallback");
    return 0;
}

// ---- public keys ----

BOOL CSSLTrans::SSLTrans_GenerateECDHPubPriKey(DWORD, BYTE*, DWORD*, BYTE*, DWORD*, BYTE*, DWORD*)
{
    NotAvailable(this, "SSLTrans_GenerateECDHPubPriKey");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_ECDHComputeShareKey(DWORD, BYTE*, DWORD*, const BYTE*, DWORD, const BYTE*, DWORD)
{
    NotAvailable(this, "SSLTrans_ECDHComputeShareKey");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_ECCDHComputeShareKey(DWORD, BYTE*, DWORD*, const BYTE*, DWORD, const BYTE*, DWORD)
{
    NotAvailable(this, "SSLTrans_ECCDHComputeShareKey");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_GeneralRSAKey(BYTE*, DWORD*, BYTE*, DWORD*)
{
    NotAvailable(this, "SSLTrans_GeneralRSAKey");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_GeneralRSAKey2048(BYTE*, DWORD*, BYTE*, DWORD*)
{
    NotAvailable(this, "SSLTrans_GeneralRSAKey2048");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_DecryptByPrivateKey(DWORD, const BYTE*, BYTE*, const BYTE*, DWORD)
{
    NotAvailable(this, "SSLTrans_DecryptByPrivateKey");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_DecryptByPrivateKey2048(DWORD, const BYTE*, BYTE*, const BYTE*, DWORD)
{
    NotAvailable(this, "SSLTrans_DecryptByPrivateKey2048");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_GenerateSM2Key(BYTE*, DWORD*, BYTE*, DWORD*)
{
    NotAvailable(this, "SSLTrans_GenerateSM2Key");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_SM2Encrypt(lpSM2Param)
{
    NotAvailable(this, "SSLTrans_SM2Encrypt");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_SM2Decrypt(lpSM2Param)
{
    NotAvailable(this, "SSLTrans_SM2Decrypt");
    return FALSE;
}

}  // namespace Kavrin
