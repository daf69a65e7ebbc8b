// Certificates of the shared contexts, the trusted CA directory of the client kind and
// the verification of the certificates peers present.
#include <cstring>
#include <mutex>

#include "ComInterfaceCoreBase.h"
#include "crypto/CryptoCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// Loads certificates, keys and CA files into the shared TLS contexts and turns a peer's
// certificate into a record that the host's callback can judge. The object's own certificate, key,
// CA file and verify mode go into m_pSelfCtx, while the CA directory goes into the context of the
// client kind. The flag bParamApplied says that the directory is loaded: loading sets it,
// unloading clears it, and a refresh does both in turn under the library lock. The verification
// callback copies names, converts the validity dates to UTC fields and then asks the host.
inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

#define SSL_CA_DIR_LEN 256
#define SSL_ASN1_UTCTIME 23
#define SSL_ASN1_GENERALIZEDTIME 24

// The host's verification callback runs for one certificate at a time, under a lock
// of its own: a slow host holds up no creation, parameter setting or payload cipher.
std::mutex g_csVerifyCallback;

// A run of decimal digits at *pPos; a run that is not all digits reads as 0 and
// consumes nothing.
int ReadDigits(const BYTE* pText, int iLen, int* pPos, int iCount)
{
    // The range is tested before a byte is read, and *pPos moves only after every digit has
    // passed, so a caller can tell a real "00" from a failure by the position.
    if (*pPos + iCount > iLen) return 0;
    int iValue = 0;
    for (int i = 0; i < iCount; ++i) {
        const BYTE c = pText[*pPos + i];
        if (c < '0' || c > '9') return 0;
        iValue = iValue * 10 + (c - '0');
    }
    *pPos += iCount;
    return iValue;
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // The year is taken to start in March, so January and February belong to the year before and a
    // leap day comes last.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days before the month come from a formula, not a table: 1 March is day 0, and 1 January is
    // (153 * 10 + 2) / 5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 becomes year 1969, so era 4, yoe 369 and doy 306: 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void FillCertTime(int64_t llSeconds, CORE_SSL_CERT_TIME* pTime)
{
    QMT_TIME_EXP_T struExp;
    memset(&struExp, 0, sizeof(struExp));
    // A failed conversion leaves pTime untouched, so the record zeroed by the caller shows zeros
    // for that date.
    if (QMT_ExpTimeFromTime(QMT_TimeFromAnsiTime(llSeconds), 0, &struExp) != QMT_OK) return;
    pTime->dwYear = (DWORD)(struExp.tm_year + 1900);
    pTime->dwMonth = (DWORD)(struExp.tm_mon + 1);
    pTime->dwDay = (DWORD)struExp.tm_mday;
    pTime->dwHour = (DWORD)struExp.tm_hour;
    pTime->dwMinute = (DWORD)struExp.tm_min;
    pTime->dwSecond = (DWORD)struExp.tm_sec;
}

// The one-line form of a name, at most 64 bytes of it.
void CopyName(X509_NAME* pName, char* pOut)
{
    COpenSSLAPI* a = API();
    if (pName == nullptr) return;
    // With no buffer given, OpenSSL allocates the text, which is why it goes back through
    // CRYPTO_free below.
    char* pText = a->SSLTrans_X509_NAME_oneline(pName, (char*)nullptr, 0, (char*)nullptr);
    if (pText == nullptr) return;
    const size_t nLen = strnlen(pText, 64);
    // No terminator is written: a shorter name ends at the zeros that VeritifyCallback put in the
    // record beforehand.
    memcpy(pOut, pText, nLen);
    a->SSLTrans_CRYPTO_free(pText, (const char*)nullptr, 0);
}

}  // namespace

// Reads the fields from left to right and returns UTC seconds since 1970: the UTCTime
// "250102030405Z" gives 1735787045. Rejected text gives 0, the same value as the first second of
// 1970.
int64_t CSSLTrans::ASN1TimeToSeconds(int iType, const BYTE* pText, int iLen)
{
    if ((iType != SSL_ASN1_UTCTIME && iType != SSL_ASN1_GENERALIZEDTIME) || pText == nullptr || iLen <= 0) return 0;
    const bool bGeneralized = iType == SSL_ASN1_GENERALIZEDTIME;
    int iPos = 0;
    int iYear;
    if (bGeneralized) {
        iYear = ReadDigits(pText, iLen, &iPos, 4);
    } else {
        iYear = ReadDigits(pText, iLen, &iPos, 2);
        // Two-digit years turn at 50: 49 is 2049, 50 is 1950.
        iYear += iYear < 50 ? 2000 : 1900;
    }
    const int iMonth = ReadDigits(pText, iLen, &iPos, 2);
    const int iDay = ReadDigits(pText, iLen, &iPos, 2);
    const int iHour = ReadDigits(pText, iLen, &iPos, 2);
    const int iMinute = ReadDigits(pText, iLen, &iPos, 2);
    int iSecond = 0;
    // Seconds may be absent, as in "2501020304Z": a character that is no digit is left for the
    // zone.
    if (iPos < iLen && pText[iPos] >= '0' && pText[iPos] <= '9') iSecond = ReadDigits(pText, iLen, &iPos, 2);
    if (bGeneralized) {
        if (iPos < iLen && (pText[iPos] == '.' || pText[iPos] == ',')) {
            ++iPos;
            while (iPos < iLen && pText[iPos] >= '0' && pText[iPos] <= '9') ++iPos;
        }
        if (iPos == iLen) {
            // No zone: local time under the process's time-zone rules.
            QMT_TIME_EXP_T struExp;
            memset(&struExp, 0, sizeof(struExp));
            struExp.tm_year = iYear - 1900;
            struExp.tm_mon = iMonth - 1;
            struExp.tm_mday = iDay;
            struExp.tm_hour = iHour;
            struExp.tm_min = iMinute;
            struExp.tm_sec = iSecond;
            int64_t llSeconds = 0;
            return QMT_LocalFieldsToSeconds(&struExp, &llSeconds) == QMT_OK ? llSeconds : 0;
        }
    }
    if (iPos >= iLen) return 0;
    int64_t llOffset = 0;
    const BYTE cZone = pText[iPos++];
    if (cZone == '+' || cZone == '-') {
        const int iStart = iPos;
        const int iOffHour = ReadDigits(pText, iLen, &iPos, 2);
        const int iOffMinute = ReadDigits(pText, iLen, &iPos, 2);
        // ReadDigits returns 0 for "00" and for a failure alike, so only the position proves that
        // four digits were there.
        if (iPos != iStart + 4) return 0;
        llOffset = (int64_t)iOffHour * 3600 + (int64_t)iOffMinute * 60;
        if (cZone == '-') llOffset = -llOffset;
    } else if (cZone != 'Z') {
        return 0;
    }
    if (iPos != iLen) return 0;
    const int64_t llDays = DaysFromCivil(iYear, iMonth, iDay);
    // The offset is subtracted because the text holds local time: 12:00 with "+0800" is 04:00 UTC.
    return ((llDays * 24 + iHour) * 60 + iMinute) * 60 + iSecond - llOffset;
}

// Called with OpenSSL's own verdict in iPreverify. That verdict stands unless the host has set a
// callback, whose answer then replaces it in either direction.
int CSSLTrans::VeritifyCallback(int iPreverify, X509_STORE_CTX* pStoreCtx)
{
    COpenSSLAPI* a = API();
    X509* pCert =
        pStoreCtx != nullptr ? a->SSLTrans_X509_STORE_CTX_get_current_cert(pStoreCtx, (X509*)nullptr) : nullptr;
    CORE_SSL_CERT_INFO struInfo;
    memset(&struInfo, 0, sizeof(struInfo));
    if (pCert != nullptr) {
        CopyName(a->SSLTrans_X509_get_issuer_name(pCert, (X509_NAME*)nullptr), struInfo.szIssuer);
        CopyName(a->SSLTrans_X509_get_subject_name(pCert, (X509_NAME*)nullptr), struInfo.szSubject);
    }
    const ASN1_TIME* pBefore = pCert != nullptr ? a->SSLTrans_X509_getm_notBefore(pCert, (ASN1_TIME*)nullptr) : nullptr;
    const ASN1_TIME* pAfter = pCert != nullptr ? a->SSLTrans_X509_getm_notAfter(pCert, (ASN1_TIME*)nullptr) : nullptr;
    // Without a certificate both dates are null too, so this one test refuses both cases before
    // the host is asked.
    if (pBefore == nullptr || pAfter == nullptr) return 0;
    FillCertTime(ASN1TimeToSeconds(pBefore->type, pBefore->data, pBefore->length), &struInfo.struNotBefore);
    FillCertTime(ASN1TimeToSeconds(pAfter->type, pAfter->data, pAfter->length), &struInfo.struNotAfter);

    int iResult = iPreverify;
    // The lock is not recursive: a host callback must not start, on the same thread, a
    // verification that leads back here.
    std::lock_guard<std::mutex> guard(g_csVerifyCallback);
    CORE_SSL_VERIFY_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    if (CryptoCore().GetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY, &struCfg) &&
        struCfg.fnVerifyCallBack != nullptr) {
        iResult = struCfg.fnVerifyCallBack(iPreverify, &struInfo, struCfg.pUserData) != 0 ? 1 : 0;
    }
    return iResult;
}

// Numeric addresses and names are checked against different entries of a certificate, so the text
// is parsed first. The parsed address only decides the branch; OpenSSL receives the text itself.
BOOL CSSLTrans::SSLTrans_set_verify_host(const char* pHost)
{
    COpenSSLAPI* a = API();
    // An empty name is refused because OpenSSL takes it as a request to drop the host check.
    if (m_pSSL == nullptr || pHost == nullptr || pHost[0] == '\0') return FALSE;
    QMT_ADDR_T struAddr;
    const bool bIPv4 = QMT_MakeAddrByString(QMT_AF_INET, pHost, 0, &struAddr) == QMT_OK;
    const bool bIPv6 = !bIPv4 && QMT_MakeAddrByString(QMT_AF_INET6, pHost, 0, &struAddr) == QMT_OK;
    if (bIPv4 || bIPv6) {
        X509_VERIFY_PARAM* pParam = a->SSLTrans_get0_param(m_pSSL, (X509_VERIFY_PARAM*)nullptr);
        return pParam != nullptr && a->SSLTrans_X509_VERIFY_PARAM_set1_ip_asc(pParam, pHost, 0) == 1;
    }
    return a->SSLTrans_set1_host(m_pSSL, pHost, 0) == 1;
}

// Keeps a pointer in the SSL object's extra data, where SSLTrans_get_link finds it again from the
// SSL alone.
BOOL CSSLTrans::SSLTrans_set_link(void* pLink)
{
    if (m_pSSL == nullptr) return FALSE;
    return API()->SSLTrans_set_ex_data(m_pSSL, SSL_EX_DATA_LINK, pLink, 0) == 1;
}

void* CSSLTrans::SSLTrans_get_link(const SSL* pSSL)
{
    if (pSSL == nullptr) return nullptr;
    return API()->SSLTrans_get_ex_data(pSSL, SSL_EX_DATA_LINK, (void*)nullptr);
}

int32_t CSSLTrans::SSLTrans_CTX_use_certificate_file(const char* pFile, int32_t iType)
{
    if (pFile != nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_use_certificate_file, pFile[0x%X], iType[%d]", P32(this),
                          P32(pFile), iType);
    }
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_use_certificate_file(m_pSelfCtx, pFile, iType, -1);
}

// Belongs after the certificate; SSLTrans_CTX_check_private_key can then confirm that the two
// match.
int32_t CSSLTrans::SSLTrans_CTX_use_PrivateKey_file(const char* pFile, int32_t iType)
{
    if (pFile != nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_use_PrivateKey_file, pFile[0x%X], iType[%d]", P32(this),
                          P32(pFile), iType);
    }
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_use_PrivateKey_file(m_pSelfCtx, pFile, iType, -1);
}

int32_t CSSLTrans::SSLTrans_CTX_check_private_key()
{
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_check_private_key(m_pSelfCtx, -1);
}

void CSSLTrans::SSLTrans_CTX_set_verify(int32_t iMode, SSLTRANS_VERIFY_CB fnVerify)
{
    if (m_pSelfCtx == nullptr) return;
    // The cast hides a wrong signature from the compiler, so SSLTRANS_VERIFY_CB has to stay
    // call-compatible with OpenSSL's callback type.
    API()->SSLTrans_CTX_set_verify(m_pSelfCtx, iMode, (SSL_verify_cb)fnVerify);
}

int32_t CSSLTrans::SSLTrans_CTX_load_verify_locations(const char* pCAFile)
{
    if (pCAFile != nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_load_verify_locations, pPath[%s]", P32(this), pCAFile);
    }
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_load_verify_locations(m_pSelfCtx, pCAFile, (const char*)nullptr, -1);
}

// TRUE does not prove that certificates were loaded: it also covers a directory that cannot be
// opened and files that OpenSSL refused. FALSE means that no directory is configured or no client
// context exists.
BOOL CSSLTrans::SSLTrans_CTX_Load_CA()
{
    SSL_KIND_RECORD* pClient = GetKindRecord(SSL_KIND_CLIENT);
    if (pClient->bParamApplied.load()) return TRUE;

    char szDir[SSL_CA_DIR_LEN] = {0};
    CORE_SSL_VERIFY_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    if (CryptoCore().GetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY, &struCfg)) {
        // The last byte is left out of the copy, so szDir stays terminated whatever the
        // configuration holds.
        memcpy(szDir, struCfg.szCADir, sizeof(szDir) - 1);
    }
    if (szDir[0] == '\0') {
        LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::SSLTrans_CTX_Load_CA, GetCAPath Failed");
        CoreBase_SetLastError(SSL_ERR_NO_CA_DIR);
        return FALSE;
    }
    SSL_CTX* pCtx = pClient->pCtx.load();
    if (pCtx == nullptr) {
        // No client context yet: the first client creation loads the directory.
        return FALSE;
    }
    QMT_DIR_T* pDir = QMT_OpenDir(szDir);
    if (pDir == nullptr) {
        // Nothing was loaded: the next client creation tries the directory again.
        return TRUE;
    }
    const size_t nDirLen = strlen(szDir);
    QMT_FILE_INFO_T struInfo;
    while (QMT_ReadDir(pDir, &struInfo) == QMT_OK) {
        if (struInfo.dwType == QMT_FILE_TYPE_DIR) continue;
        const size_t nNameLen = strnlen(struInfo.szName, sizeof(struInfo.szName));
        // One byte is kept for the terminator: 200 + 55 characters fit, 200 + 56 are skipped. No
        // separator is added, so szDir has to end with its own.
        if (nDirLen + nNameLen >= SSL_CA_DIR_LEN) continue;
        char szCAName[SSL_CA_DIR_LEN];
        memcpy(szCAName, szDir, nDirLen);
        memcpy(szCAName + nDirLen, struInfo.szName, nNameLen);
        szCAName[nDirLen + nNameLen] = '\0';
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_CTX_Load_CA, szCAName[%s]", szCAName);
        // A refused file records an error but does not stop the loop, so one bad file cannot keep
        // the others out.
        if (API()->SSLTrans_CTX_load_verify_locations(pCtx, szCAName, (const char*)nullptr, -1) != 1) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "CSSLTrans::SSLTrans_CTX_Load_CA, SSLTrans_CTX_load_verify_locations Failed");
            CoreBase_SetLastError(SSL_ERR_CERT_REFUSED);
        }
    }
    QMT_CloseDir(pDir);
    pClient->bParamApplied.store(1);
    return TRUE;
}

// Replaces the store with an empty one, which the context then owns. Clearing the flag is what
// lets the next SSLTrans_CTX_Load_CA get past its first test.
void CSSLTrans::SSLTrans_CTX_Unload_CA()
{
    SSL_KIND_RECORD* pClient = GetKindRecord(SSL_KIND_CLIENT);
    if (!pClient->bParamApplied.load()) return;
    SSL_CTX* pCtx = pClient->pCtx.load();
    X509_STORE* pStore = API()->SSLTrans_X509_STORE_new((X509_STORE*)nullptr);
    // The context frees its old store, and every CA certificate in it, itself.
    if (pStore != nullptr && pCtx != nullptr) API()->SSLTrans_CTX_set_cert_store(pCtx, pStore);
    pClient->bParamApplied.store(0);
}

BOOL CSSLTrans::SSLTrans_CXT_RefreshCA()
{
    // Runs with every library version: a host that sets a new CA directory means it
    // to take effect. Before OpenSSL is bound nothing is loaded yet, and the first
    // client creation reads the directory as it then stands.
    if (!IsSSLLibLoaded()) return TRUE;
    const CCoreServices* pCore = &CryptoCore();
    // Unloading and reloading share one hold of the lock, so code that takes the same lock does
    // not meet the empty store in between.
    if (!pCore->SSLLibLock()) {
        LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_CXT_RefreshCA, SSLLibLock Failed");
        return FALSE;
    }
    BOOL bRet = TRUE;
    if (GetKindRecord(SSL_KIND_CLIENT)->bParamApplied.load()) {
        SSLTrans_CTX_Unload_CA();
        // With no directory configured any more this returns FALSE, and the old CAs are not put
        // back.
        bRet = SSLTrans_CTX_Load_CA();
    }
    if (!pCore->SSLLibUnlock()) {
        LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_CXT_RefreshCA, SSLLibUnlock Failed");
    }
    return bRet;
}

}  // namespace Kavrin
