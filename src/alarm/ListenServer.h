// Listen servers and their manager. A listen server is one local address on which
// devices connect over MQTT; its index in the manager's table is the listen handle
// the host receives. Each owns an MQTT server link and two elastic pools: the alarm
// pool (alarms are recognised, delivered and answered there) and the close pool
// (device connections are closed there, never on the server link's thread).
//
// The intake (RecvDataCallback and the pool routines) lives in AlarmIntake.cpp, the
// dispatch (ProcessAlarm and the answers) in AlarmDispatch.cpp.
#ifndef ALARM_LISTEN_SERVER_H
#define ALARM_LISTEN_SERVER_H

#include <atomic>
#include <set>
#include <shared_mutex>

#include "MIRP_AMS_API.h"
#include "QMT.h"
#include "alarm/AlarmIntake.h"
#include "kavrin/MemberBase.h"
#include "link/server/ServerLinkDef.h"

#define AMS_SERVER_KIND_TCP 0
#define AMS_SERVER_KIND_UDP 1
#define AMS_SERVER_IP_LEN 128
#define AMS_SERVER_TIME_LEN 64

#define AMS_ALARM_POOL_IDLE_MS 60000
#define AMS_ALARM_POOL_STACK 524288
#define AMS_CLOSE_POOL_STACK 262144
#define AMS_SERVER_LINK_BUFFER 4194304
#define AMS_DEFAULT_RECV_TIMEOUT_S 30

// An address as the servers compare it.
typedef struct AMS_SERVER_ADDR {
    char szIP[AMS_SERVER_IP_LEN];  // terminated within the field
    WORD wPort;
    DWORD dwKind;  // AMS_SERVER_KIND_*
} AMS_SERVER_ADDR;

// The server-link functions a listen server uses. The core's by default; a test
// replaces them with a double that delivers messages and records sends and closes.
typedef struct AMS_SERVER_LINK_OPS {
    int32_t (*fnCreate)(const SERVER_LINK_COND* pCond);
    void (*fnDestroy)(DWORD dwLinkHandle);
    int32_t (*fnSend)(DWORD dwLinkHandle, const SERVER_LINK_SEND_PARAM* pParam);
    void (*fnCloseAccept)(DWORD dwLinkHandle, DWORD dwAcceptHandle);
    // The deferred PUBACK straight to the MQTT session (the connection of that serial
    // only); NULL sends it through fnSend.
    int32_t (*fnAckPublish)(DWORD dwAcceptHandle, DWORD dwSerial, WORD wMessageID);
    // Inside the link's PUBLISH callback: takes the frame that holds the payload, so the
    // alarm keeps the bytes where they are; NULL (or FALSE) copies them.
    BOOL (*fnTakePayload)(const BYTE* pData, DWORD dwLen, SERVER_LINK_TAKEN_DATA* pTaken);
    // fnAckPublish with the alarm's answer (a naked frame of type 0) before the PUBACK in
    // the same write; *pAnswerRet the answer's result. NULL: the answer goes by fnSend.
    int32_t (*fnAckPublishAfterAnswer)(DWORD dwAcceptHandle, DWORD dwSerial, WORD wMessageID, const BYTE* pAnswer,
                                       DWORD dwAnswerLen, int32_t* pAnswerRet);
} AMS_SERVER_LINK_OPS;

class CBaseServer : public Kavrin::CMemberBase {
public:
    CBaseServer();
    ~CBaseServer() override;

    BOOL CheckResource() override;
    // Generic start: reset the alarm count, CheckResource, StartServer, stamp the time.
    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    virtual BOOL IsSameAddr(const AMS_SERVER_ADDR* pAddr);
    virtual BOOL StartServer() = 0;
    virtual BOOL StopServer() = 0;
    virtual DWORD RecvDataCallback(SERVER_LINK_MSG* pMsg) = 0;

    void SetAddr(const AMS_SERVER_ADDR* pAddr);
    void GetAddr(AMS_SERVER_ADDR* pAddr);
    // At most dwSize - 1 characters and a terminator.
    void GetStartTime(char* pBuf, DWORD dwSize);
    DWORD GetAlarmCount() const { return m_dwAlarmCount.load(); }

protected:
    void StampStartTime();
    void IncAlarmCount() { m_dwAlarmCount.fetch_add(1); }
    void ResetAlarmCount() { m_dwAlarmCount.store(0); }
    int32_t Index() { return GetMemberIndex(); }

    AMS_SERVER_ADDR m_struAddr;
    char m_szStartTime[AMS_SERVER_TIME_LEN];

private:
    std::atomic<DWORD> m_dwAlarmCount;
};

class CBaseServerManager : public Kavrin::CMemberMgrBase {
public:
    explicit CBaseServerManager(DWORD dwTotalNum);
    // Destroy on every index, then the table.
    ~CBaseServerManager() override;

    BOOL CheckResource() override;
    Kavrin::CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override = 0;
    virtual int32_t Create(uint64_t ullCreateParam, uint64_t ullStartParam);
    virtual BOOL Destroy(int32_t iIndex);
    virtual BOOL IsAddressUsed(const AMS_SERVER_ADDR* pAddr);
    // OnIndex for every index of the table, in order; no slot is locked for it.
    virtual void WalkIndexes();
    // Does nothing here: a manager that walks its table says what is done per index.
    virtual void OnIndex(int32_t iIndex);

    // The generic raw parameter lines: the server count, then one line per live server.
    void PrintServers();

protected:
    // The raw lines of a full print, each headed by pPrefix; with bCounts every
    // server line ends in the server's alarm count.
    void PrintServerLines(const char* pPrefix, bool bCounts);
};

namespace NETDovek {

class CDurnoDocument;

class CCoreAMSServer : public CBaseServer {
public:
    CCoreAMSServer();
    // Releases what StopServer did not: server link, alarm pool, close pool.
    ~CCoreAMSServer() override;

    BOOL CheckResource() override;
    // ullStartParam: the AMS_LISTEN_PARAM*.
    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    BOOL IsSameAddr(const AMS_SERVER_ADDR* pAddr) override;
    BOOL StartServer() override;
    BOOL StopServer() override;
    DWORD RecvDataCallback(SERVER_LINK_MSG* pMsg) override;
    virtual BOOL GetCurrentPendingAlarmCount(DWORD* pCount);
    virtual BOOL ProcessAlarm(AMS_ALARM_WORK_ITEM* pItem) = 0;

    // ---- intake ----
    BOOL PostWorkToThreadPool(const SERVER_LINK_MSG* pMsg);
    BOOL PostWorkCloseHandle(const SERVER_LINK_MSG* pMsg);
    // The same for a bare accept handle.
    BOOL CloseAccept(int32_t iAcceptHandle);
    // Closes one device connection on this server's link (close pool threads only).
    void CloseLinkAccept(int32_t iAcceptHandle);
    static void ThreadPoolAlarmProcessRoutine(void* pParam);
    static void CloseAcceptHandle(void* pParam);
    // One block for a message copy and dwPayloadLen payload bytes and a zero; NULL (41) when
    // none. With pTaken the payload stays in the taken block (the item frees it), and only
    // its terminator is written.
    AMS_ALARM_WORK_ITEM* NewWorkItem(const SERVER_LINK_MSG* pMsg, const BYTE* pPayload, DWORD dwPayloadLen,
                                     const SERVER_LINK_TAKEN_DATA* pTaken = nullptr);
    static void FreeWorkItem(AMS_ALARM_WORK_ITEM* pItem);
    // Work items of every listener not yet freed (for the counters and the tests).
    static int64_t GetLiveWorkItems();
    void DecCurrentPendingAlarmCount();
    // The PUBACK of a PUBLISH whose alarm the host has (or that was refused as
    // unreadable and reported); nothing for other messages and QoS 0.
    void AckPublish(const AMS_ALARM_WORK_ITEM* pItem);
    // The answer can leave with the alarm's PUBACK (one write), to be sent by AckPublish.
    static BOOL AnswerWithAck(const AMS_ALARM_WORK_ITEM* pItem);
    // Until no alarm routine that saw the listener running is still at work.
    void WaitRunningAlarms();
    // Before a host callback and the answers after it: FALSE once the listener stops. The
    // alarm in hand is then abandoned (no callback, no answer, no PUBACK; logged by its
    // routine): a parse that was running when the stop began ends without delivering.
    BOOL MayDeliver();
    // The alarm the calling thread handles was abandoned so.
    static BOOL AlarmAbandoned();
    // Alarms abandoned by stops, all listeners. For checks.
    static DWORD GetAbandonedAlarms();

    // ---- answers ----
    // Sends on this server's server link; 0 when the link refused or is gone.
    BOOL ServerLinkSendData(SERVER_LINK_SEND_PARAM* pParam);

    void GetListenParam(AMS_LISTEN_PARAM* pParam);
    // The server-link handle, -1 when there is none.
    int32_t GetServerLinkHandle() { return m_iListenHandle.load(); }

    // NULL restores the core's functions. Set only while no listener exists.
    static void SetServerLinkOps(const AMS_SERVER_LINK_OPS* pOps);
    static const AMS_SERVER_LINK_OPS* GetServerLinkOps();

protected:
    BOOL CreateServerLink();
    static int32_t ServerLinkDataCallback(void* pUserData, SERVER_LINK_MSG* pMsg);
    void ReleaseServerLink();
    void ReleasePools();
    // What a destruction releases: the link, the pools (with the items still queued); an
    // exception on the way is logged, not thrown.
    void ReleaseForDestruction();
    // The pools hand back at their stop what they still held: freed there, so the
    // items need no list of their own on the way through a pool.
    static void DropQueuedAlarm(void* pParam);
    static void DropQueuedClose(void* pParam);
    // The refused connections end with the server's links.
    void ForgetRefused();
    // Connections whose key search found no key: their close and report are on their way,
    // so a later error report of the same connection is not a second report.
    BOOL MarkRefused(int32_t iAcceptHandle);
    BOOL IsRefused(int32_t iAcceptHandle);
    void ClearRefused(int32_t iAcceptHandle);
    BOOL AnswerKeySearch(SERVER_LINK_MSG* pMsg);

    AMS_LISTEN_PARAM m_struListenParam;
    volatile int32_t m_nCurrentPendingAlarmCount;
    std::atomic<int32_t> m_iListenHandle;
    QMT_THREADPOOLFLEX_HANDLE m_hAlarmPool;
    QMT_THREADPOOLFLEX_HANDLE m_hClosePool;
    std::atomic<DWORD> m_bStopping;
    // Alarm routines between their check of m_bStopping and their acknowledgement.
    std::atomic<int32_t> m_nRunningAlarms{0};

private:
    // Sends and closes hold it shared while they use the link's handle; the stop takes it
    // exclusively to withdraw the handle, so no answer reaches a link that replaced ours.
    std::shared_mutex m_rwLink;
    QMT_MUTEX_T m_csQueue;
    BOOL m_bQueueMutex;
    int32_t m_nDroppedAlarms;        // by the stopping thread alone, while the alarm pool goes
    std::set<int32_t> m_setRefused;  // under m_csQueue
    // Its size, written under m_csQueue: a PUBLISH looks at the set only when it is not
    // empty, so alarms of served devices take no lock for it.
    std::atomic<size_t> m_nRefused{0};
};

class CMIRPAlarmServer : public CCoreAMSServer {
public:
    CMIRPAlarmServer();
    ~CMIRPAlarmServer() override;

    BOOL ProcessAlarm(AMS_ALARM_WORK_ITEM* pItem) override;

    // Classifies a payload (a terminated text); FALSE for an unrecognised one.
    BOOL GetAlarmFormatType(const char* pBuff, BYTE* pAlarmType, BYTE* pDataType);
    BOOL ProcessAlarmCallback(AMS_ALARM_WORK_ITEM* pItem, MIRP_AMS_ALARM_MSG* pAlarmMsg, void* pUserData);
    BOOL ProcessKAVUHTTPAlarm(AMS_ALARM_WORK_ITEM* pItem);
    BOOL ProcessDovekAlarm(AMS_ALARM_WORK_ITEM* pItem);
    BOOL AnswerHTTPAlarm(AMS_ALARM_WORK_ITEM* pItem);
    BOOL AnswerDovekAlarm(CDurnoDocument& doc, AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion);

private:
    // Runs one host callback with the thread marked as inside it; counts the delivery.
    void CallMsgCb(MIRP_AMS_ALARM_MSG* pAlarmMsg);
    void CallKAVUMsgCb(KAVU_ALARM_HEADER* pHeader);
    // A header read from a document: to the KAVU callback, or wrapped in an alarm
    // message of the given types to the MIRP one.
    void DeliverHeader(KAVU_ALARM_HEADER* pHeader, const AMS_ALARM_WORK_ITEM* pItem, BYTE byAlarmType, BYTE byDataType);
};

class CCoreAMSServerManager : public CBaseServerManager {
public:
    explicit CCoreAMSServerManager(DWORD dwTotalNum);
    ~CCoreAMSServerManager() override;

    // Listen handle or -1 (17 address used or NULL parameter, 46 table full, or the code
    // of the failed start).
    int32_t Create(uint64_t ullCreateParam, uint64_t ullStartParam) override;
    int32_t Create(const AMS_LISTEN_PARAM* pCreateParam, const AMS_LISTEN_PARAM* pListenParam)
    {
        return Create((uint64_t)(uintptr_t)pCreateParam, (uint64_t)(uintptr_t)pListenParam);
    }
    // Stops and deletes the server of the handle; the table's code on failure.
    BOOL Destroy(int32_t iListenHandle) override;
    // bFull 1: the raw parameter lines; 0: one counter line per live server.
    virtual void PrintParam(DWORD bFull);
    // The alarm count of a live server; FALSE for a free slot.
    BOOL GetAlarmCount(int32_t iListenHandle, DWORD* pCount);
    BOOL GetPendingAlarmCount(int32_t iListenHandle, DWORD* pCount);

protected:
    // Stops and deletes every server; each destructor runs it while its class exists.
    void DestroyAll();

private:
    // fnRead on the live server of the handle under its read lock; FALSE for a free slot.
    template <typename Read>
    BOOL ReadServer(int32_t iListenHandle, Read fnRead);
};

class CMIRPAMSServerManager : public CCoreAMSServerManager {
public:
    explicit CMIRPAMSServerManager(DWORD dwTotalNum);
    ~CMIRPAMSServerManager() override;

    Kavrin::CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;
};

}  // namespace NETDovek

#endif
