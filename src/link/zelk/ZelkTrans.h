// The packet-quality transport library: its entry points bound by name into one
// process-wide table, and one service instance of it behind an abstract interface.
#ifndef LINK_ZELK_TRANS_H
#define LINK_ZELK_TRANS_H

#include <stddef.h>

#include "QMT.h"

// Results of the library: 0 success, -1 failure without a code of its own,
// 0x80000001..0x80000005 its own codes (8001..8005 as last errors).
#define ZELK_RESULT_OK 0
#define ZELK_RESULT_FAILED (-1)
#define ZELK_ERR_LOAD 256
#define ZELK_ERR_NO_MODULE 8101
#define ZELK_ERR_CODE_BASE 8000
#define ZELK_VERSION_TEXT_LEN 128
#define ZELK_VERSION_BYTES 4
#define ZELK_PACK_PARAM_LEN 112
#define ZELK_SERVICE_PARAM_LEN 288

// What the library hands back for a service: (handle, data kind, data, length, user).
typedef void (*ZELK_DATA_CALLBACK)(int32_t iHandle, DWORD dwDataType, BYTE* pData, DWORD dwLen, void* pUser);

// Parameter record of ZELK_SetParam; what is not named stays zero.
typedef struct ZELK_SERVICE_PARAM {
    DWORD dwRes0;
    DWORD dwValue;  // the caller's value
    DWORD dwFlag1;  // 1
    BYTE byRes1[4];
    DWORD dwFlag2;  // 1
    BYTE byRes2[4];
    void* pParam;  // the caller's pointer
    BYTE byRes3[140];
    DWORD dwFlag3;  // 1
    BYTE byRes4[112];
} ZELK_SERVICE_PARAM;

// The caller's packet parameters, passed on as they are.
typedef struct ZELK_PACK_PARAM {
    BYTE byData[ZELK_PACK_PARAM_LEN];
} ZELK_PACK_PARAM;

// Data record of ZELK_InputRawData.
typedef struct ZELK_DATA_RECORD {
    BYTE* pData;
    DWORD dwLen;
    BYTE byRes[4];
} ZELK_DATA_RECORD;

static_assert(sizeof(ZELK_SERVICE_PARAM) == ZELK_SERVICE_PARAM_LEN, "ZELK_SERVICE_PARAM layout");
static_assert(offsetof(ZELK_SERVICE_PARAM, dwValue) == 4, "ZELK_SERVICE_PARAM layout");
static_assert(offsetof(ZELK_SERVICE_PARAM, dwFlag1) == 8, "ZELK_SERVICE_PARAM layout");
static_assert(offsetof(ZELK_SERVICE_PARAM, dwFlag2) == 16, "ZELK_SERVICE_PARAM layout");
static_assert(offsetof(ZELK_SERVICE_PARAM, pParam) == 24, "ZELK_SERVICE_PARAM layout");
static_assert(offsetof(ZELK_SERVICE_PARAM, dwFlag3) == 172, "ZELK_SERVICE_PARAM layout");
static_assert(sizeof(ZELK_PACK_PARAM) == ZELK_PACK_PARAM_LEN, "ZELK_PACK_PARAM layout");
static_assert(sizeof(ZELK_DATA_RECORD) == 16, "ZELK_DATA_RECORD layout");

namespace Kavrin {

// The library's entry points; an entry that is missing stays null.
class CZelkAPI {
public:
    typedef int32_t (*FN_CREATE)(DWORD dwType);
    typedef int32_t (*FN_HANDLE)(DWORD dwHandle);
    typedef int32_t (*FN_REGISTER)(DWORD dwHandle, ZELK_DATA_CALLBACK fnCallBack, void* pUser);
    typedef int32_t (*FN_INPUT_DATA)(DWORD dwHandle, DWORD dwDataType, BYTE* pData, DWORD dwLen);
    typedef int32_t (*FN_INPUT_RAW)(DWORD dwHandle, ZELK_PACK_PARAM* pPackParam, ZELK_DATA_RECORD* pData);
    typedef int32_t (*FN_SET_PARAM)(DWORD dwHandle, ZELK_SERVICE_PARAM* pParam);
    typedef int32_t (*FN_GET_STAT)(DWORD dwHandle, DWORD dwStatType, void* pOut);
    typedef int32_t (*FN_SET_NOTIFY)(DWORD dwHandle, void* pNotifyParam);
    typedef int32_t (*FN_GET_VERSION)(char* pText, DWORD dwSize);

    // Fills the table from the module; 8101 without one.
    static BOOL LoadAPI(CZelkAPI* pAPI, QMT_HANDLE hZelkCom);

    FN_CREATE m_fnCreate;
    FN_HANDLE m_fnDestroy;
    FN_HANDLE m_fnStart;
    FN_HANDLE m_fnStop;
    FN_REGISTER m_fnRegisterDataCallBack;
    FN_INPUT_DATA m_fnInputData;
    FN_INPUT_RAW m_fnInputRawData;
    FN_SET_PARAM m_fnSetParam;
    FN_GET_STAT m_fnGetStat;
    FN_SET_NOTIFY m_fnSetNotifyParam;
    FN_GET_VERSION m_fnGetVersion;
};

CZelkAPI* GetZelkAPI();

// Library result as last error: -1 -> 256, 0x80000001..5 -> 8001..8005, others as they are.
DWORD ZelkMapError(int32_t iRet);

class CZelkTransInterface {
public:
    virtual ~CZelkTransInterface() {}
    virtual BOOL StartZelkService(DWORD dwType, DWORD dwValue, ZELK_DATA_CALLBACK fnCallBack, void* pUser,
                                  void* pParam) = 0;
    virtual BOOL StopZelkService() = 0;
    virtual BOOL InputData(DWORD dwDataType, BYTE* pData, DWORD dwLen) = 0;
    virtual BOOL InputRawData(const ZELK_PACK_PARAM* lpPackParam, BYTE* pData, DWORD dwLen) = 0;
    virtual BOOL GetState(DWORD dwStatType, void* pOut) = 0;
    virtual BOOL SetNotifyParam(void* pNotifyParam) = 0;
    // pVersion: 4 bytes.
    virtual BOOL GetVersion(BYTE* pVersion) = 0;
};

class CZelkTrans : public CZelkTransInterface {
public:
    CZelkTrans();
    // Stops a started service and destroys a held one.
    ~CZelkTrans() override;
    CZelkTrans(const CZelkTrans&) = delete;
    CZelkTrans& operator=(const CZelkTrans&) = delete;

    // Loads the library under the core's library lock.
    static BOOL CreateZelkTrans();
    // The caller holds the library lock.
    static BOOL LoadZelkLib();

    BOOL StartZelkService(DWORD dwType, DWORD dwValue, ZELK_DATA_CALLBACK fnCallBack, void* pUser,
                          void* pParam) override;
    BOOL StopZelkService() override;
    BOOL InputData(DWORD dwDataType, BYTE* pData, DWORD dwLen) override;
    BOOL InputRawData(const ZELK_PACK_PARAM* lpPackParam, BYTE* pData, DWORD dwLen) override;
    BOOL GetState(DWORD dwStatType, void* pOut) override;
    BOOL SetNotifyParam(void* pNotifyParam) override;
    BOOL GetVersion(BYTE* pVersion) override;

    int32_t GetHandle() const { return m_iZelkHandle; }
    BOOL IsStarted() const { return m_bStarted ? TRUE : FALSE; }

private:
    BOOL HasHandle(const char* pName);

    int32_t m_iZelkHandle;
    DWORD m_bStarted;
};

}  // namespace Kavrin

// NULL before the core is initialised (3), when the library does not load (256)
// or the lock is not obtained (41).
Kavrin::CZelkTrans* CoreBase_CreateZelkTrans();
void CoreBase_DestroyZelkTrans(Kavrin::CZelkTransInterface* pZelkTrans);

#endif
