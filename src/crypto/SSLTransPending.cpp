// Slots whose work lands with the public-key module. Until then each one refuses: it logs once per call and gives
// its failure value, so no caller mistakes it for work done.
#include "Module/Log/LogModule.h"
#include "CoreUtils.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// Each slot passes its own name, so the log shows which one was called. This returns nothing; the
// refusal itself is the FALSE that each slot returns after it.
void NotAvailable(const void* pThis, const char* pSlot)
{
    LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Not Available In This Build", P32(pThis), pSlot);
}

}  // namespace

// ---- public keys ----

BOOL CSSLTrans::SSLTrans_GenerateECDHPubPriKey(DWORD, BYTE*, DWORD*, BYTE*, DWORD*, BYTE*, DWORD*)
{
    // The parameters are unnamed because none is read. Output buffers and lengths keep what the
    // caller put there, and a null pointer does no harm.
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
    // The output buffer is not cleared either, so the return value is the caller's one sign that
    // no plaintext was written.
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
    // The parameter block is not looked at, not even for null, so its output length still holds
    // the caller's capacity afterwards.
    NotAvailable(this, "SSLTrans_SM2Encrypt");
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_SM2Decrypt(lpSM2Param)
{
    NotAvailable(this, "SSLTrans_SM2Decrypt");
    return FALSE;
}

}  // namespace Kavrin
