// The sending end of one QZ stream: numbers the user's payloads, keeps every DATA
// datagram in a send ring until the receiver acknowledged it, limits what is in
// flight, measures the round trip and resends on time-out or on repeated gap
// reports. A resend thread drives removal and resending.
#ifndef RUDP_QZCLIENT_STREAM_H
#define RUDP_QZCLIENT_STREAM_H

#include <stdint.h>

#include <atomic>

#include "QMT.h"
#include "rudp/QZStreamPacket.h"
#include "rudp/QZUdpDef.h"

namespace Kavrin {

#define QZSTREAM_ENTRY_HEAD_LEN 28
#define QZSTREAM_RESEND_INTERVAL_MS 5
#define QZSTREAM_CONNECT_RETRY_MS 300
#define QZSTREAM_RBUF_DEFAULT 0x200000u
#define QZSTREAM_RESEND_STACK 131072
// A gap named in three ACKs (5 points each) is resent.
#define QZSTREAM_GAP_RESEND_SCORE 15
#define QZSTREAM_RATE_SAMPLES 5
#define QZSTREAM_RATE_SAMPLE_MS 1000
#define QZSTREAM_FLOAT_SAMPLES 10
#define QZSTREAM_DETECT_RATE_FLOOR 20480

struct QZSTREAM_BLOCK_WND_PARAM {
    DWORD dwRemoveNum;
    DWORD bFlag;
    DWORD dwHadSendWaitRemoveNum;
};

// The storage header in front of every datagram in the send ring.
struct QZSTREAM_SEND_ENTRY {
    WORD wLength;  // datagram bytes (DATA header and payload)
    BYTE byState;  // 0 stored, 1 sent
    BYTE bySendCount;
    DWORD dwSeq;
    DWORD dwNeedResendTime;
    DWORD dwLastSendTime;
    BYTE byFast;
    BYTE bySampled;
    WORD wReserved;
    DWORD dwType;
    DWORD dwFirstSendTime;
};
static_assert(sizeof(QZSTREAM_SEND_ENTRY) == QZSTREAM_ENTRY_HEAD_LEN, "the storage header is 28 bytes");

// How the sender puts one datagram on the socket: bytes sent, or negative with
// the system error set. Tests put a socket that fails in between.
typedef int32_t (*QZSTREAM_SENDTO_FN)(void* pUser, QMT_SOCKET s, const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pTo);

struct QZSTREAM_SENDER_COUNTS {
    DWORD dwInFlight;         // transmissions not yet acknowledged
    DWORD dwResendCount;      // retransmissions of stored packets
    DWORD dwDroppedBytes;     // payload bytes refused by a full ring
    DWORD dwTransientErrors;  // sends that found the socket buffer full
    DWORD dwNextSeq;
    DWORD dwRBufDataLen;  // bytes of stored entries
    DWORD dwAckThrough;
};

struct QZSTREAM_RTT_STATE {
    DWORD dwSRTT;  // x8
    DWORD dwMDev;  // x4
    DWORD dwMDevMax;
    DWORD dwRTTVar;
    DWORD dwRTO;
};

class CQZClientStream {
public:
    CQZClientStream();
    virtual ~CQZClientStream();
    CQZClientStream(const CQZClientStream&) = delete;
    CQZClientStream& operator=(const CQZClientStream&) = delete;

    // adwStat: bytes stored, acknowledged bytes, sent bytes, sent bytes of
    // datagrams whose byte 8 is 1.
    virtual int32_t GetStatistics(DWORD adwStat[4]);

    void SetSocket(QMT_SOCKET s) { m_socketUDP = s; }
    // NULL: the runtime's QMT_SendTo.
    void SetSendFn(QZSTREAM_SENDTO_FN fn, void* pUser);
    void SetRemoteAddr(const QMT_ADDR_T* pAddr);
    int32_t Start();
    int32_t Stop();
    // Ends and joins the resend thread only; the buffer stays until Stop.
    void StopThread();
    int32_t ConnectRemote(DWORD dwLocalLink, DWORD dwRecognizeCode, DWORD nTimeOut);
    int32_t ParseSynRet(const BYTE* pData, DWORD dwDataLen);
    WORD GetRemoteLink() const { return m_wRemoteLink.load(); }
    // Bytes stored (16 + length), 0 when refused (too long, empty, buffer full).
    int32_t SendVideoData(const BYTE* pData, DWORD dwDataLength);
    int32_t ParseAck(const BYTE* pData, DWORD dwDataLength);
    void SetAjustParam(const QZUDP_STREAM_ADJUST_PARAM* pParam);
    void SetBitrate(DWORD dwBitrate);
    int32_t SetSockBuffSize(int32_t iSnd, int32_t iRcv);
    void SetStop() { m_bStop.store(1); }
    int32_t CondTimeWait(DWORD dwMs);
    DWORD GetHeadLen() const { return QZSTREAM_DATA_HEAD_LEN; }

    // Rate sampling on the transport clock: at most once a second the rate of
    // acknowledged bytes (bytes/s) and the ring's fill level enter 5-sample rings.
    void SampleSendRate();
    DWORD GetAverageRate();
    DWORD GetAverageBufLen();
    void SetExpectRate(DWORD dwRate);
    // 1 when the detect rate was set; 0 when the average already exceeds the target.
    BOOL ComputeIncSendRate(BOOL bFirst);
    void AdjustBlockWnd(const QZSTREAM_BLOCK_WND_PARAM* pParam);
    void AdjustEncodeRate();
    void PushFloatSample(float fSample);
    DWORD GetDetectDataSendRate();
    DWORD GetSendWndBlockCtrl();
    float GetFloatAverage();

    // One pass of the resend thread (public for tests that drive it by hand).
    DWORD RemoveAfterRecvSeq();
    int32_t CheckAndResendData();

    // Read-outs for tests and the benchmark.
    QZSTREAM_RTT_STATE GetRTT();
    void GetWindow(DWORD* pSendWndMax, DWORD* pOneSendWnd, DWORD* pResendCountMax, DWORD* pRBufSize);
    QZSTREAM_SENDER_COUNTS GetCounts();
    DWORD GetResendPasses() const { return m_dwResendPasses.load(); }
    BOOL IsExit() const { return m_bExit.load(); }
    // Copies of a stored entry's header by number; FALSE when not stored.
    BOOL PeekEntry(DWORD dwSeq, QZSTREAM_SEND_ENTRY* pEntry);

private:
    static uint32_t ResendThreadProc(void* pParam);
    // Under m_csBuf: builds the DATA datagram in place at the ring's end and sends
    // it at once when the window allows.
    int32_t StoreDatagram(const BYTE* pData, DWORD dwLength);
    BOOL IsSendWndOpen(BOOL bFlag);
    void UpdateSendStatus(QZSTREAM_SEND_ENTRY* pEntry);
    int32_t SendData(QZSTREAM_SEND_ENTRY* pEntry);
    int32_t UpdateRTT(DWORD dwSeq);
    void FastResend();
    void SendConnect(DWORD dwLocalLink);
    // Ring walking: entries from the oldest; the next offset after one.
    QZSTREAM_SEND_ENTRY* EntryAt(DWORD dwOffset) { return (QZSTREAM_SEND_ENTRY*)(m_pRSendBuf + dwOffset); }
    DWORD NextOffset(DWORD dwOffset);
    QZSTREAM_SEND_ENTRY* FindEntry(DWORD dwSeq);
    BOOL ReserveRoom(DWORD dwNeed, DWORD* pdwOffset);
    int32_t SendDatagram(const BYTE* pData, DWORD dwLen);

    std::atomic<DWORD> m_bExit;
    QMT_SOCKET m_socketUDP;
    BYTE* m_pRSendBuf;
    DWORD m_dwRBufSize;       // size at the next allocation
    DWORD m_dwRBufAllocated;  // size of the ring in use
    DWORD m_dwRBufDataLen;    // bytes of entries
    DWORD m_adwBufLenSample[QZSTREAM_RATE_SAMPLES];
    DWORD m_dwHead;    // offset of the oldest entry
    DWORD m_dwTail;    // offset after the newest
    DWORD m_dwWrapAt;  // entries end here and continue at 0; 0 when not wrapped
    DWORD m_dwEntryCount;
    DWORD m_dwSequence;
    DWORD dwSendWndMax;
    DWORD m_dwSendWndBlockCtrl;
    float m_fSendFactor;
    DWORD m_dwWndCheckCount;
    DWORD dwResendCountMax;
    DWORD dwOneSendWnd;
    DWORD dwMaxGoBackTime;
    DWORD m_dwInFlight;
    DWORD m_dwResendCount;
    QMT_HANDLE m_hResendThread;
    QMT_MUTEX_T m_csBuf;  // the ring, its entries and counters, the estimator
    BOOL m_bCreatedBufLock;
    QMT_SEM_T m_semWork;  // posted when the ring becomes non-empty
    BOOL m_bCreatedWorkSem;
    DWORD m_dwSentBytes;
    DWORD m_dwFourthStat;
    DWORD m_dwAckedBytes;
    DWORD m_dwDroppedBytes;
    DWORD m_dwLastSampleBytes;
    DWORD m_dwLastSampleTick;
    DWORD m_dwExpectRate;
    DWORD m_adwRateSample[QZSTREAM_RATE_SAMPLES];
    DWORD m_dwSamplePos;
    DWORD m_dwLastAverageRate;
    DWORD m_dwDetectDataSendRate;
    float m_fFloatAverage;
    float m_afFloatSample[QZSTREAM_FLOAT_SAMPLES];
    DWORD m_dwFloatPos;
    QMT_MUTEX_T m_csACK;
    BOOL m_bCreatedACK;
    DWORD m_wACKNum;
    DWORD m_adwACK[QZSTREAM_ACK_MAX_SEQ];
    std::atomic<DWORD> m_bHadSendData;
    std::atomic<WORD> m_wRemoteLink;
    std::atomic<DWORD> m_dwResendPasses;
    QMT_ADDR_T m_struRemote;
    std::atomic<DWORD> m_dwRecognizeCode;  // set by a connect while the receive thread reads it
    std::atomic<DWORD> m_bStop;
    DWORD m_dwAckThrough;
    DWORD m_dwLastAckNeed;  // the next-needed number of the newest ACK taken
    BOOL m_bHaveAckNeed;
    DWORD m_dwSRTT;
    DWORD m_dwMDev;
    DWORD m_dwMDevMax;
    DWORD m_dwRTTVar;
    DWORD m_dwRTTPeriod;
    DWORD m_dwRTO;
    DWORD m_dwBitrate;
    BOOL m_bHaveBitrate;
    QMT_SEM_T m_SemSignal;
    BOOL m_bCreatedSem;
    QZSTREAM_SENDTO_FN m_fnSendTo;
    void* m_pSendToUser;
    DWORD m_dwTransientErrors;
};

}  // namespace Kavrin

#endif
