// The model-serialisation library interface and the encrypted model file.
#include "alarm/MIRPBufferApi.h"

#include <cstring>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "Module/Log/LogModule.h"
#include "alarm/PubUtils.h"
#include "crypto/TarnEncrypt.h"
#include "kavrin/DependLibLoader.h"

namespace {

// Defaults of the model file's secrets; a host changes them with SetModelSecrets.
const BYTE kDefaultKey[MIRPBUF_KEY_LEN] = {'M', 'I', 'R', 'P', 'B', 'u', 'f', 'M',
                                           'o', 'd', 'e', 'l', 'K', 'e', 'y', '1'};
// The IV is reused for every decryption: ReadModel passes m_byIv each time, so a model file has to
// be encrypted with the same key and IV pair that is set here or through SetModelSecrets.
const BYTE kDefaultIv[MIRPBUF_IV_LEN] = {'M', 'I', 'R', 'P', 'B', 'u', 'f', 'M',
                                         'o', 'd', 'e', 'l', 'I', 'v', '0', '1'};
const char kDefaultCheckText[] = "MIRPBUFModelV1";
// sizeof counts the terminator, so 14 characters give 15. ReadModel appends exactly
// MIRPBUF_CHECK_TEXT_LEN characters to the digest input, so a default of another length must not
// compile.
static_assert(sizeof(kDefaultCheckText) == MIRPBUF_CHECK_TEXT_LEN + 1, "the check text has 14 characters");

const size_t kReadPiece = 65536;

// The whole model file, or false when it cannot be opened.
bool ReadModelFile(std::string* pContent)
{
    // pContent is appended to, not cleared, so the caller passes an empty string. After a read
    // error it may hold the pieces read so far, and the false result tells the caller to discard
    // them.
    QMT_FILE_HANDLE hFile = QMT_OpenFile(MIRPBUF_MODEL_FILE, QMT_FOPEN_READ, 0);
    if (hFile == QMT_INVALID_FILE) return false;
    std::string strPiece(kReadPiece, '\0');
    bool bOk = true;
    for (;;) {
        uint32_t dwRead = 0;
        if (QMT_ReadFile(hFile, strPiece.data(), (uint32_t)strPiece.size(), &dwRead) != QMT_OK) {
            bOk = false;
            break;
        }
        // A successful read of zero bytes is the end of the file. A short piece does not end the
        // loop, since only the dwRead bytes that arrived are appended.
        if (dwRead == 0) break;
        pContent->append(strPiece.data(), dwRead);
    }
    QMT_CloseFile(hFile);
    return bOk;
}

// Owns one cipher object for a scope, so each early return in ReadModel gives it back. p can be
// null when the creation failed and must be checked before use. Copying is deleted because two
// copies would destroy the same object twice.
struct CryptoObject {
    CryptoObject() : p(CoreBase_CreateTARNEncrypt()) {}
    ~CryptoObject()
    {
        if (p != nullptr) CoreBase_DestroyTARNEncrypt(p);
    }
    CryptoObject(const CryptoObject&) = delete;
    CryptoObject& operator=(const CryptoObject&) = delete;
    Kavrin::CTarnCryptInterface* p;
};

// The cast to T is unchecked: the function type given must match what the library exports under
// pName. Load tests the results for null together, after binding them all.
template <typename T>
T Bind(void* hLib, const char* pName)
{
    return reinterpret_cast<T>(QMT_GetDsoSym(hLib, pName));
}

}  // namespace

CCoreMIRPBufferApi::CCoreMIRPBufferApi() : m_MIRPBufferContext(nullptr), m_hLib(nullptr)
{
    ClearEntries();
    memcpy(m_byKey, kDefaultKey, sizeof(m_byKey));
    memcpy(m_byIv, kDefaultIv, sizeof(m_byIv));
    memcpy(m_szCheckText, kDefaultCheckText, sizeof(m_szCheckText));
}

CCoreMIRPBufferApi::~CCoreMIRPBufferApi()
{
    // After Unload both pointers are null and nothing is freed a second time. The context can only
    // be given back through the library's own entry, so the library must still be mapped when this
    // object dies.
    if (m_MIRPBufferContext != nullptr && m_fnMIRPBufferContextFree != nullptr) {
        m_fnMIRPBufferContextFree(m_MIRPBufferContext);
    }
    m_MIRPBufferContext = nullptr;
    // explicit_bzero is used because a plain memset on memory that is about to die may be
    // optimised away.
    explicit_bzero(m_byKey, sizeof(m_byKey));
    explicit_bzero(m_byIv, sizeof(m_byIv));
}

void CCoreMIRPBufferApi::ClearEntries()
{
    m_fnMIRPBufferLoadModel = nullptr;
    m_fnMIRPBufferTopicToSerialize = nullptr;
    m_fnMIRPBufferSerializeToTopic = nullptr;
    m_fnMIRPBufferJsonToSerialize = nullptr;
    m_fnMIRPBufferSerializeToJson = nullptr;
    m_fnMIRPBufferSetLogInfo = nullptr;
    m_fnMIRPBufferContextFree = nullptr;
    m_fnMIRPBufferFree = nullptr;
}

// Everything is checked before the first copy, so a refused call leaves the previous secrets
// whole. strnlen looks at no more than 15 characters: a text of 13 gives 13, a longer one gives
// 15, and both are refused. New secrets count from the next ReadModel; a context already loaded
// stays as it is.
BOOL CCoreMIRPBufferApi::SetModelSecrets(const BYTE* pKey, const BYTE* pIv, const char* pCheckText)
{
    if (pKey == nullptr || pIv == nullptr || pCheckText == nullptr ||
        strnlen(pCheckText, MIRPBUF_CHECK_TEXT_LEN + 1) != MIRPBUF_CHECK_TEXT_LEN) {
        return FALSE;
    }
    memcpy(m_byKey, pKey, sizeof(m_byKey));
    memcpy(m_byIv, pIv, sizeof(m_byIv));
    memcpy(m_szCheckText, pCheckText, MIRPBUF_CHECK_TEXT_LEN + 1);
    return TRUE;
}

void CCoreMIRPBufferApi::LogCallBack(int32_t iLevel, const char* pMessage)
{
    // Each library message is logged at error level; the library's own level appears only in the
    // text.
    LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi LogCallback logLevel[%d],errMsg[%s]", iLevel,
                    pMessage != nullptr ? pMessage : "");
}

BOOL CCoreMIRPBufferApi::Load(Kavrin::CDependLibLoader* pLoader)
{
    // One entry can stand for all eight, because a partial binding is cleared again below.
    if (m_fnMIRPBufferLoadModel != nullptr) return TRUE;
    // The handle is kept after a failed binding and after Unload, so a later call binds from it
    // again without asking the loader.
    if (m_hLib == nullptr) {
        m_hLib = pLoader != nullptr ? pLoader->LoadLib(Kavrin::BASE_DLL_MIRPBUF) : nullptr;
        if (m_hLib == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::Load, LoadLib Failed ");
            return FALSE;
        }
    }
    m_fnMIRPBufferLoadModel = Bind<MIRPBUF_LOAD_MODEL_FN>(m_hLib, "MIRPBUF_LoadModel");
    m_fnMIRPBufferTopicToSerialize = Bind<MIRPBUF_TOPIC_FN>(m_hLib, "MIRPBUF_TopicToSerialize");
    m_fnMIRPBufferSerializeToTopic = Bind<MIRPBUF_TOPIC_FN>(m_hLib, "MIRPBUF_SerializeToTopic");
    m_fnMIRPBufferJsonToSerialize = Bind<MIRPBUF_JSON_TO_SERIAL_FN>(m_hLib, "MIRPBUF_JsonToSerialize");
    m_fnMIRPBufferSerializeToJson = Bind<MIRPBUF_SERIAL_TO_JSON_FN>(m_hLib, "MIRPBUF_SerializeToJson");
    m_fnMIRPBufferSetLogInfo = Bind<MIRPBUF_SET_LOG_INFO_FN>(m_hLib, "MIRPBUF_SetLogInfo");
    m_fnMIRPBufferContextFree = Bind<MIRPBUF_CONTEXT_FREE_FN>(m_hLib, "MIRPBUF_ContextFree");
    m_fnMIRPBufferFree = Bind<MIRPBUF_FREE_FN>(m_hLib, "MIRPBUF_Free");
    const bool bAllAPILoaded = m_fnMIRPBufferLoadModel != nullptr && m_fnMIRPBufferTopicToSerialize != nullptr &&
                               m_fnMIRPBufferSerializeToTopic != nullptr && m_fnMIRPBufferJsonToSerialize != nullptr &&
                               m_fnMIRPBufferSerializeToJson != nullptr && m_fnMIRPBufferSetLogInfo != nullptr &&
                               m_fnMIRPBufferContextFree != nullptr && m_fnMIRPBufferFree != nullptr;
    if (!bAllAPILoaded) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::Load, bAllAPILoaded Failed ");
        ClearEntries();
        return FALSE;
    }
    return TRUE;
}

// Needs a successful Load first. The file is one line with a SHA-256 hex digest, then the AES-CBC
// ciphertext. The digest is checked before anything is decrypted, and the current context is
// replaced only after the library has accepted the new model, so a failed reload leaves the old
// one in use.
BOOL CCoreMIRPBufferApi::ReadModel(void* p1, void* p2, void* p3)
{
    if (m_fnMIRPBufferSetLogInfo == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, m_fnMIRPBufferSetLogInfo is NULL");
        return FALSE;
    }
    if (m_fnMIRPBufferLoadModel == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, m_fnMIRPBufferLoadModel is NULL");
        return FALSE;
    }
    MIRPBUF_LOG_INFO struLogInfo;
    memset(&struLogInfo, 0, sizeof(struLogInfo));
    struLogInfo.dwType = 1;
    struLogInfo.fnLog = &CCoreMIRPBufferApi::LogCallBack;
    // Set before the model is loaded, so that the log function is already in place during the
    // load. p1 to p3 are handed on untouched.
    m_fnMIRPBufferSetLogInfo(&struLogInfo, p1, p2, p3);

    std::string strFile;
    if (!ReadModelFile(&strFile)) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel Read Model File Failed");
        return FALSE;
    }
    // Only the first newline separates; later ones are ciphertext bytes. A carriage return before
    // it would stay in the check line and make the comparison fail.
    const size_t dwLineEnd = strFile.find('\n');
    if (dwLineEnd == std::string::npos) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, getline  Failed ");
        return FALSE;
    }
    const std::string strCheck = strFile.substr(0, dwLineEnd);
    const std::string strCipher = strFile.substr(dwLineEnd + 1);
    // Keeps the later arithmetic in range: at the limit of 2147483632 bytes, adding 16 gives
    // 2147483648, which still fits a DWORD, and the length alone still fits the int32_t passed to
    // the padding removal.
    if (strCipher.size() > 0x7FFFFFF0u) return FALSE;

    std::string strDigestInput = strCipher;
    // The digest covers the ciphertext followed by the check text without its terminator, so
    // changing the check text requires a file with a new digest.
    strDigestInput.append(m_szCheckText, MIRPBUF_CHECK_TEXT_LEN);
    // 64 hex digits and a terminator. The strcmp below is case-sensitive, so the file must use the
    // same letter case as the computed digest.
    char szDigest[65] = {0};
    if (!CoreBase_SHA256HexStr(strDigestInput.data(), (DWORD)strDigestInput.size(), szDigest)) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, CoreBase_SHA256HexStr Failed");
        return FALSE;
    }
    if (strcmp(strCheck.c_str(), szDigest) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, strcmp ComputeSHA256  Failed");
        return FALSE;
    }

    CryptoObject struCrypto;
    CCoreArray<BYTE> struPlain((DWORD)strCipher.size() + 16);
    if (struCrypto.p == nullptr || struPlain.Get() == nullptr) return FALSE;
    AES_PARAM struAes;
    memset(&struAes, 0, sizeof(struAes));
    struAes.pInterface = struCrypto.p;
    struAes.pInputBuf = reinterpret_cast<BYTE*>(const_cast<char*>(strCipher.data()));
    struAes.iInputBufLen = (DWORD)strCipher.size();
    struAes.pOutputBuf = struPlain.Get();
    struAes.iOutputBufLen = (DWORD)strCipher.size() + 16;
    struAes.pKey = m_byKey;
    struAes.iKeyLen = MIRPBUF_KEY_LEN;
    struAes.pIv = m_byIv;
    struAes.iIvLen = MIRPBUF_IV_LEN;
    if (!CoreBase_DecryptByAesCbc(&struAes)) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, CoreBase_DecryptByAesCbc Failed");
        return FALSE;
    }
    // With 32 bytes of ciphertext holding 20 bytes of model, the padding is 12 and iNewLen is 20.
    // Zero is refused too: a file of nothing but padding has no model.
    const int32_t iNewLen = PUB_RemovePKCS7Padding(struPlain.Get(), (int32_t)strCipher.size());
    if (iNewLen <= 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, RemovePKCS7Padding Failed, iNewLen[%d]",
                        iNewLen);
        return FALSE;
    }
    CCoreArray<BYTE> struModel((DWORD)iNewLen + 1);
    if (struModel.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, CoreBase_NewArray Failed, pModelData");
        return FALSE;
    }
    memcpy(struModel.Get(), struPlain.Get(), (size_t)iNewLen);
    // The library receives no length, only a pointer, so the text must end in a zero; for 20 bytes
    // this is index 20 of 21.
    struModel.Get()[iNewLen] = 0;
    explicit_bzero(struPlain.Get(), strCipher.size());
    void* pContext = m_fnMIRPBufferLoadModel(reinterpret_cast<const char*>(struModel.Get()));
    // Wiped before the result is tested, so success and failure both clear the plaintext. The
    // context must not rely on this buffer, which is freed on return.
    explicit_bzero(struModel.Get(), (size_t)iNewLen);
    if (pContext == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::ReadModel, m_fnMIRPBufferLoadModel Failed");
        return FALSE;
    }
    // The new context is stored first; only then is the one it replaces given back.
    void* pOld = m_MIRPBufferContext;
    m_MIRPBufferContext = pContext;
    if (pOld != nullptr && m_fnMIRPBufferContextFree != nullptr) m_fnMIRPBufferContextFree(pOld);
    return TRUE;
}

BOOL CCoreMIRPBufferApi::JsonToSerialize(void* p1, void* p2, void* p3, void* p4)
{
    // The context exists only after a successful ReadModel, so Load alone is not enough. The same
    // log line covers a missing context and a missing entry.
    if (m_MIRPBufferContext == nullptr || m_fnMIRPBufferJsonToSerialize == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::JsonToSerialize, m_MIRPBufferContext is NULL");
        return FALSE;
    }
    if (m_fnMIRPBufferJsonToSerialize(m_MIRPBufferContext, p1, p2, p3, p4) == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::JsonToSerialize, m_fnMIRPBufferJsonToSerialize is failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreMIRPBufferApi::SerializeToJson(void* p1, void* p2, DWORD dw3, void* p4)
{
    if (m_MIRPBufferContext == nullptr || m_fnMIRPBufferSerializeToJson == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::SerializeToJson, m_MIRPBufferContext is NULL");
        return FALSE;
    }
    // The library reports failure as 0; any other value counts as success.
    if (m_fnMIRPBufferSerializeToJson(m_MIRPBufferContext, p1, p2, dw3, p4) == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::SerializeToJson, m_fnMIRPBufferSerializeToJson is failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreMIRPBufferApi::SerializeToTopic(MIRPBUF_TOPIC struTopic, void* pFirst, void* pSecond)
{
    if (m_MIRPBufferContext == nullptr || m_fnMIRPBufferSerializeToTopic == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::SerializeToTopic, m_MIRPBufferContext is NULL");
        return FALSE;
    }
    // struTopic arrives by value and the library gets the address of this local copy. The pointer
    // is valid only during the call, and changes made to it do not reach the caller.
    if (m_fnMIRPBufferSerializeToTopic(m_MIRPBufferContext, &struTopic, pFirst, pSecond) == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCoreMIRPBufferApi::SerializeToTopic, m_fnMIRPBufferSerializeToTopic is failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreMIRPBufferApi::TopicToSerialize(MIRPBUF_TOPIC struTopic, void* pFirst, void* pSecond)
{
    if (m_MIRPBufferContext == nullptr || m_fnMIRPBufferTopicToSerialize == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreMIRPBufferApi::TopicToSerialize, m_MIRPBufferContext is NULL");
        return FALSE;
    }
    if (m_fnMIRPBufferTopicToSerialize(m_MIRPBufferContext, &struTopic, pFirst, pSecond) == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCoreMIRPBufferApi::TopicToSerialize, m_fnMIRPBufferTopicToSerialize is failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreMIRPBufferApi::Free(void* pBlock)
{
    // Blocks go back through the library's own entry. Once Unload has cleared it, this call leaves
    // the block untouched, so free them before unloading.
    if (pBlock != nullptr && m_fnMIRPBufferFree != nullptr) m_fnMIRPBufferFree(pBlock);
    return FALSE;
}

BOOL CCoreMIRPBufferApi::Unload()
{
    // The context goes first, while its free entry is still bound; ClearEntries would lose the way
    // to release it. m_hLib stays set, so Load can bind again, but ReadModel must then run again
    // before any conversion.
    if (m_fnMIRPBufferContextFree != nullptr && m_MIRPBufferContext != nullptr) {
        m_fnMIRPBufferContextFree(m_MIRPBufferContext);
    }
    m_MIRPBufferContext = nullptr;
    ClearEntries();
    return TRUE;
}
