// The crypto subsystem's face to the core: how the control makes and destroys the
// shared SSL object and the key holders, the OpenSSL line of each log file's head and
// the reload of the CA directory when its configuration changes.
#include "CoreCreateOnce.h"
#include "CoreSubsystemOps.h"
#include "crypto/CryptoCore.h"
#include "ComInterfaceCoreBase.h"
#include "crypto/KeyHolders.h"
#include "crypto/SSLTrans.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// A key holder, made and started on first use; one that does not start is deleted.
template <typename T>
T* StartedHolder(const char* pNewFailed, const char* pStartFailed)
{
    T* p = NewOrNull<T>();
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s", pNewFailed);
        return nullptr;
    }
    if (!p->Start()) {
        LogModule_Print(LOG_LEVEL_ERR, "%s", pStartFailed);
        delete p;
        return nullptr;
    }
    return p;
}

void* CreateCryptoObject(DWORD dwSlot, const CORE_SUBSYSTEM_SETTINGS*)
{
    switch (dwSlot) {
    case CORE_SLOT_SSL_TRANS: {
        // A plain client object: no context is set up and no library loaded here.
        CSSLTrans* p = NewOrNull<CSSLTrans>(0, 0);
        if (p == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetSSLTrans, new CSSLTrans Failed");
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
        }
        return p;
    }
    case CORE_SLOT_RSA_KEY:
        return StartedHolder<CRSAKey>("CCoreGlobalCtrlBase::GetRSAEncrypt, new CRSAKey Failed",
                                      "CCoreGlobalCtrlBase::GetRSAEncrypt, CRSAKey Start Failed");
    case CORE_SLOT_ECDH_KEY:
        return StartedHolder<CECDHKey>("CCoreGlobalCtrlBase::GetECDHEncrypt, new CECDHKey Failed",
                                       "CCoreGlobalCtrlBase::GetECDHEncrypt, CECDHKey Start Failed");
    default: return nullptr;
    }
}

void DestroyCryptoObject(DWORD dwSlot, void* p)
{
    // The key holders' threads are joined while OpenSSL and the log are still there:
    // the library's exit clean-up must never meet a generation.
    switch (dwSlot) {
    case CORE_SLOT_SSL_TRANS: delete static_cast<CSSLTrans*>(p); break;
    case CORE_SLOT_RSA_KEY: delete static_cast<CRSAKey*>(p); break;
    case CORE_SLOT_ECDH_KEY: delete static_cast<CECDHKey*>(p); break;
    default: break;
    }
}

void PrintOpenSSLVersion()
{
    // The table is process-wide and always there; it prints whether OpenSSL is bound.
    if (COpenSSLAPI* pOpenSSL = CSSLTrans::GetOpenSSLAPI()) {
        pOpenSSL->PrintOpenSSLVersion(1);
    } else {
        LogModule_PrintRaw("CoreBase: pOpenSSLAPI is NULL");
    }
}

BOOL CryptoLocalCfgChanged(DWORD dwType)
{
    return dwType == ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY ? CSSLTrans::SSLTrans_CXT_RefreshCA() : TRUE;
}

COpenSSLAPI* OpenSSLTable() { return CSSLTrans::GetOpenSSLAPI(); }

constexpr CORE_SUBSYSTEM_OPS s_struCryptoOps = {CreateCryptoObject, DestroyCryptoObject, PrintOpenSSLVersion,
                                                CryptoLocalCfgChanged, OpenSSLTable};

const CCoreServices* s_pCryptoCore = nullptr;

struct CCryptoRegistration {
    CCryptoRegistration() { s_pCryptoCore = CoreBase_RegisterSubsystem(CORE_SUBSYSTEM_CRYPTO, &s_struCryptoOps); }
} s_struCryptoRegistration;

}  // namespace

const CCoreServices& CryptoCore() { return *s_pCryptoCore; }

}  // namespace Kavrin

// Named by the link options of the static library, so that a program linking it keeps
// this file and with it the registration above.
extern "C" const int g_iDeredCryptoRegistered = 1;
