// The model-serialisation library (eight "MIRPBUF_" functions bound by name from
// library slot 14) and the encrypted model file it is fed from. Nothing of the
// alarm service calls it; one thread at a time uses an object.
//
// The model file "./EncryptedModel.bin": a first line with the SHA-256 of the rest
// of the file followed by a 14-character check text (64 lower-case hexadecimal
// characters and a line feed), then the model text, AES-128-CBC with PKCS#7 padding.
#ifndef MIRP_BUFFER_API_H
#define MIRP_BUFFER_API_H

#include "QMT.h"

#define MIRPBUF_MODEL_FILE "./EncryptedModel.bin"
#define MIRPBUF_KEY_LEN 16
#define MIRPBUF_IV_LEN 16
#define MIRPBUF_CHECK_TEXT_LEN 14

// The topic record the two topic operations take; its content is the library's.
typedef struct MIRPBUF_TOPIC {
    BYTE byData[744];
} MIRPBUF_TOPIC;
static_assert(sizeof(MIRPBUF_TOPIC) == 744, "MIRPBUF_TOPIC is 744 bytes");

typedef void (*MIRPBUF_LOG_FN)(int32_t iLevel, const char* pMessage);
// Handed to MIRPBUF_SetLogInfo: 1, then the log callback.
typedef struct MIRPBUF_LOG_INFO {
    DWORD dwType;
    BYTE byRes[4];
    MIRPBUF_LOG_FN fnLog;
} MIRPBUF_LOG_INFO;
static_assert(sizeof(MIRPBUF_LOG_INFO) == 16, "MIRPBUF_LOG_INFO is 16 bytes");

typedef void* (*MIRPBUF_LOAD_MODEL_FN)(const char* pModelText);
typedef int32_t (*MIRPBUF_TOPIC_FN)(void* pContext, const MIRPBUF_TOPIC* pTopic, void* pFirst, void* pSecond);
typedef int32_t (*MIRPBUF_JSON_TO_SERIAL_FN)(void* pContext, void* p1, void* p2, void* p3, void* p4);
typedef int32_t (*MIRPBUF_SERIAL_TO_JSON_FN)(void* pContext, void* p1, void* p2, DWORD dw3, void* p4);
typedef int32_t (*MIRPBUF_SET_LOG_INFO_FN)(const MIRPBUF_LOG_INFO* pInfo, void* p1, void* p2, void* p3);
typedef int32_t (*MIRPBUF_CONTEXT_FREE_FN)(void* pContext);
typedef void (*MIRPBUF_FREE_FN)(void* pBlock);

namespace Kavrin {
class CDependLibLoader;
}

class CCoreMIRPBufferApi {
public:
    CCoreMIRPBufferApi();
    // Frees a model context still held; the library stays mapped.
    ~CCoreMIRPBufferApi();
    CCoreMIRPBufferApi(const CCoreMIRPBufferApi&) = delete;
    CCoreMIRPBufferApi& operator=(const CCoreMIRPBufferApi&) = delete;

    // The decryption key and IV (16 bytes each) and the 14-character check text of the
    // model file; until set, the built-in defaults.
    BOOL SetModelSecrets(const BYTE* pKey, const BYTE* pIv, const char* pCheckText);

    // Loads slot 14 and binds all eight functions; 1 at once when they are bound.
    BOOL Load(Kavrin::CDependLibLoader* pLoader);
    // Reads, checks and decrypts the model file and stores the library's context for it.
    BOOL ReadModel(void* p1, void* p2, void* p3);
    BOOL JsonToSerialize(void* p1, void* p2, void* p3, void* p4);
    BOOL SerializeToJson(void* p1, void* p2, DWORD dw3, void* p4);
    BOOL SerializeToTopic(MIRPBUF_TOPIC struTopic, void* pFirst, void* pSecond);
    BOOL TopicToSerialize(MIRPBUF_TOPIC struTopic, void* pFirst, void* pSecond);
    // Gives a block the library returned back to it; 0.
    BOOL Free(void* pBlock);
    // Frees the context and clears the entry points; 1.
    BOOL Unload();

private:
    static void LogCallBack(int32_t iLevel, const char* pMessage);
    void ClearEntries();

    MIRPBUF_LOAD_MODEL_FN m_fnMIRPBufferLoadModel;
    MIRPBUF_TOPIC_FN m_fnMIRPBufferTopicToSerialize;
    MIRPBUF_TOPIC_FN m_fnMIRPBufferSerializeToTopic;
    MIRPBUF_JSON_TO_SERIAL_FN m_fnMIRPBufferJsonToSerialize;
    MIRPBUF_SERIAL_TO_JSON_FN m_fnMIRPBufferSerializeToJson;
    MIRPBUF_SET_LOG_INFO_FN m_fnMIRPBufferSetLogInfo;
    MIRPBUF_CONTEXT_FREE_FN m_fnMIRPBufferContextFree;
    MIRPBUF_FREE_FN m_fnMIRPBufferFree;
    void* m_MIRPBufferContext;
    void* m_hLib;
    BYTE m_byKey[MIRPBUF_KEY_LEN];
    BYTE m_byIv[MIRPBUF_IV_LEN];
    char m_szCheckText[MIRPBUF_CHECK_TEXT_LEN + 1];
};

#endif
