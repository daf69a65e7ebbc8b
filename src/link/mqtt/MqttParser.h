// MQTT framing on the broker side: a fixed-capacity frame buffer, the stream
// cutter that turns received bytes into whole frames, the per-type parsers that
// locate the fields of a frame inside its buffer, and the remaining-length
// encoder used when frames are written.
//
// Nothing here touches sockets, threads or ciphers. One parser belongs to one
// session and is used only from that session's receive path.
#ifndef LINK_MQTT_PARSER_H
#define LINK_MQTT_PARSER_H

#include <atomic>

#include "QMT.h"

// MQTT message types as they appear in the high nibble of the fixed header.
#define MQTT_MSG_CONNECT 1
#define MQTT_MSG_CONNACK 2
#define MQTT_MSG_PUBLISH 3
#define MQTT_MSG_PUBACK 4
#define MQTT_MSG_PUBREC 5
#define MQTT_MSG_PUBREL 6
#define MQTT_MSG_PUBCOMP 7
#define MQTT_MSG_SUBSCRIBE 8
#define MQTT_MSG_SUBACK 9
#define MQTT_MSG_UNSUBSCRIBE 10
#define MQTT_MSG_UNSUBACK 11
#define MQTT_MSG_PINGREQ 12
#define MQTT_MSG_PINGRESP 13
#define MQTT_MSG_DISCONNECT 14
// Private codes handed to the session's owner.
#define MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH 96
#define MQTT_MSG_PRIVATE_ERROR 101
#define MQTT_MSG_PRIVATE_INIT_AUTH_CONTEXT 111

// CONNACK return codes this broker sends.
#define MQTT_CONNACK_ACCEPTED 0
#define MQTT_CONNACK_BAD_PROTOCOL_LEVEL 1
#define MQTT_CONNACK_NOT_AUTHORIZED 5
#define MQTT_CONNACK_EMPTY_CLIENT_ID 11

#define MQTT_PROTOCOL_LEVEL 4
#define MQTT_KEEPALIVE_MIN 5
#define MQTT_KEEPALIVE_MAX 600
// Client identifier and user name are kept at most this long.
#define MQTT_MAX_ID_LEN 256
// A PUBLISH topic must be shorter than this, a SUBSCRIBE filter shorter than the next.
#define MQTT_MAX_TOPIC_LEN 256
#define MQTT_MAX_FILTER_LEN 255
// Largest remaining length the four length bytes can carry.
#define MQTT_MAX_REMAIN_LEN 268435455u
// A frame (header and body) may be at most this long before the device's CONNECT
// was accepted, and at most the second value afterwards. Anything larger would let a
// peer make the parser allocate up to 256 MiB for one frame.
#define MQTT_MAX_FRAME_BEFORE_CONNECT (64u * 1024u)
#define MQTT_MAX_FRAME_LEN (32u * 1024u * 1024u)
// A frame buffer starts with at most this many bytes and doubles as bytes arrive.
#define MQTT_FRAME_BUFFER_STEP 4096u
// The least rest of a frame worth waiting for rather than receiving in pieces.
#define MQTT_FRAME_WAIT_MIN 16384u
// Default of the process-wide budget for bytes held by incomplete frames.
#define MQTT_DEFAULT_FRAME_BUDGET (256ull * 1024u * 1024u)
// Each connection's incomplete frame may hold this much whatever the budget (it still
// counts there), so that others filling the budget shut no device out; in the budget's
// last sixteenth such a share of a connected device has the largest holders give way.
#define MQTT_FRAME_SHARE (8u * 1024u)

namespace Kavrin {

// A byte buffer with a fixed capacity, a write position (data length) and a
// read position. Storage comes from the core's array allocator.
class CBuffer {
public:
    // bZeroFill FALSE: the bytes are not cleared, now or by a Grow; for a buffer whose
    // every byte is written before anything reads it (a frame being received).
    explicit CBuffer(DWORD dwCapacity, BOOL bZeroFill = TRUE);
    CBuffer(const CBuffer& other);
    CBuffer& operator=(const CBuffer&) = delete;
    ~CBuffer();

    // 1 when n bytes were appended; 0 (nothing written) when they do not fit. Bytes
    // received straight at the write position (GetPtr of the data length) stay in place.
    BOOL Write(const void* pSrc, DWORD n);
    // A larger capacity, the data kept; 0 (unchanged) when no memory could be had.
    BOOL Grow(DWORD dwCapacity);
    // Advances the read position, never beyond the write position.
    void Skip(DWORD n);
    DWORD GetRemainLen() const;
    // Address of the byte n places after the read position; NULL at or beyond the capacity.
    BYTE* GetPtr(DWORD n) const;
    // The byte n places after the read position; 0 beyond the capacity.
    BYTE GetByte(DWORD n) const;

    BYTE* GetData() const { return m_pData; }
    DWORD GetSize() const { return m_dwCapacity; }
    DWORD GetReadPos() const { return m_dwReadPos; }
    DWORD GetDataLen() const { return m_dwWritePos; }
    bool IsValid() const { return m_pData != nullptr; }
    void ResetRead() { m_dwReadPos = 0; }
    void Swap(CBuffer& other);

private:
    DWORD m_dwCapacity;
    DWORD m_dwWritePos;
    DWORD m_dwReadPos;
    BYTE* m_pData;
    BOOL m_bZeroFill;
};

// One complete frame and the fields its parser located (offsets into the buffer).
struct MqttFrameNode {
    CBuffer* pBuffer;     // NULL: no frame
    DWORD dwFirstOffset;  // CONNECT client identifier, PUBLISH topic, SUBSCRIBE filter
    DWORD dwFirstLen;
    DWORD dwSecondOffset;  // CONNECT will message, PUBLISH payload
    DWORD dwSecondLen;
    DWORD dwThirdOffset;  // CONNECT user name
    DWORD dwThirdLen;
    DWORD dwHeaderLen;  // fixed-header bytes, 2 to 5
    WORD wKeepAlive;
    WORD wMessageID;

    BYTE GetMsgType() const;
    BYTE GetQos() const;
    BOOL HasWillFlag() const;
    BYTE* GetTopic() const;
    DWORD GetTopicLen() const { return dwFirstLen; }
    BYTE* GetPayload() const;
    DWORD GetPayloadLen() const { return dwSecondLen; }
    BYTE* GetWillMessage() const;
    WORD GetWillMessageLen() const { return static_cast<WORD>(dwSecondLen); }
};

// FIFO of frames not yet taken by the session.
class CMqttFrameQueue {
public:
    CMqttFrameQueue();
    ~CMqttFrameQueue();
    CMqttFrameQueue(const CMqttFrameQueue&) = delete;
    CMqttFrameQueue& operator=(const CMqttFrameQueue&) = delete;

    BOOL Enqueue(const MqttFrameNode& node);
    BOOL Dequeue(MqttFrameNode* pNode);
    // Frees every element and every queued frame's buffer.
    void Clear();
    DWORD GetCount() const { return m_dwCount; }

private:
    struct Element {
        MqttFrameNode node;
        Element* pNext;
    };
    // NULL when empty (an idle session holds no element).
    Element* m_pHead;
    Element* m_pTail;
    DWORD m_dwCount;
};

class CMqttParser {
public:
    explicit CMqttParser(int32_t iIndex = -1);
    ~CMqttParser();
    CMqttParser(const CMqttParser&) = delete;
    CMqttParser& operator=(const CMqttParser&) = delete;

    void SetIndex(int32_t iIndex) { m_iIndex = iIndex; }
    // Largest frame (header and body) accepted from now on.
    void SetMaxFrameLen(DWORD dwMax) { m_dwMaxFrameLen = dwMax; }
    // The device's CONNECT was accepted: its buffers grow ahead of the bytes (doubling),
    // and its need makes others give way in a full budget. Before that a buffer holds
    // little more than what arrived, and such holders give way first.
    void SetTrusted(BOOL bTrusted) { m_bTrusted.store(bTrusted != FALSE); }
    // The budget was tight and this parser, among those holding the most, was chosen to
    // give way: its connection is to be closed (the choice was logged once).
    BOOL MustGiveWay() const { return m_bGiveWay.load() ? TRUE : FALSE; }
    DWORD GetMaxFrameLen() const { return m_dwMaxFrameLen; }

    // Consumes every byte and queues each frame completed. 0 when a frame buffer
    // could not be had (41), a remaining length is malformed, or a frame announced more
    // than the allowed size or would pass the budget of bytes held by incomplete
    // frames (11).
    BOOL ParseByteStream(const BYTE* pData, DWORD dwLen);
    // As ParseByteStream; with bStopAfterFrame it returns as soon as one frame was
    // completed, so that the caller can act on it before the next header is judged.
    // *pUsed receives the bytes consumed. dwBehind: bytes known to have arrived behind
    // these (waiting in the socket), so a frame may take its whole buffer at once.
    BOOL ParseByteStreamEx(const BYTE* pData, DWORD dwLen, DWORD* pUsed, BOOL bStopAfterFrame, DWORD dwBehind = 0);
    void GetFrame(MqttFrameNode* pNode);
    // Where the next bytes of the frame in progress may be received straight into its
    // buffer, and how many (*pLen); NULL (0) when no frame is in progress or its buffer
    // cannot grow. The buffer grows to the whole frame as soon as that holds no more than
    // twice what arrived, or what arrived with the dwWaiting bytes known to wait; otherwise
    // the room left is offered first, and a full buffer doubles or grows by dwWaiting
    // (never past the frame), so a peer still holds only what it sent. Those bytes are
    // then given to ParseByteStream at that very address, which takes them without a copy.
    // With pWaitFor, where the buffer cannot take the whole frame yet and the frame still
    // lacks MQTT_FRAME_WAIT_MIN bytes or more than the room left, NULL instead and *pWaitFor
    // the bytes it lacks: the caller waits till they are there, and then the buffer takes
    // the whole frame at once.
    // Between frames NULL, and *pLen the fixed header's length when the last frame was that
    // large: the next one is likely large too, and its header alone tells how much to take.
    BYTE* GetDirectTarget(DWORD dwWaiting, DWORD* pLen, DWORD* pWaitFor = nullptr);
    DWORD GetFrameCount() const { return m_struQueue.GetCount(); }
    // Back to a new connection's state: no frame, not trusted, no give-way.
    void Reset();
    // A frame has begun (one header byte or more) and is not complete.
    BOOL InFrame() const { return m_dwHeaderCount > 0 || m_pData != nullptr; }
    // Frames completed since the parser was made.
    DWORD GetFramesDone() const { return m_dwFramesDone; }
    // Length of the last complete frame, header included (0 before the first).
    DWORD GetLastFrameLen() const { return m_dwLastFrameLen; }

    // The process-wide budget of bytes held by incomplete frames (0: the default),
    // and what all parsers hold now.
    static void SetFrameBudget(uint64_t ullBytes);
    static uint64_t GetFrameBudget();
    static uint64_t GetFrameBytesHeld();

    // 1 when the frame looks like an MQTT CONNECT, else 2.
    int32_t CheckProtocolName(const MqttFrameNode* pNode);
    // For a CONNECT 1 (fixed-header bit 3 clear) or 2; 0 for other types.
    int32_t GetConnectProtocol(const MqttFrameNode* pNode);
    // 0 accepted, 1 or 11 refused with that CONNACK code, -1 refused silently.
    int32_t ParserConnectData(MqttFrameNode* pNode);
    // Parses a frame of an established session by its type; 1/0.
    BOOL ParsePackage(MqttFrameNode* pNode);
    void GetClientId(const MqttFrameNode* pNode, char* pDest, WORD n);
    void GetUserName(const MqttFrameNode* pNode, char* pDest, WORD n);

    // Big-endian string length at pMsg; fails unless the two length bytes and the
    // string fit in dwRemainLen.
    BOOL ReadLength(const BYTE* pMsg, WORD* pLength, DWORD dwRemainLen);

    // Remaining length from the first dwCount (1 to 5) fixed-header bytes:
    // -1 malformed (a fifth byte with bit 7 set), 0 undecided, 1 decided.
    static int32_t DecodeRemainLength(const BYTE* pHeader, DWORD dwCount, DWORD* pRemainLen, DWORD* pHeaderLen);

private:
    void ClearHeader();
    // Frees the incomplete frame and gives its bytes back to the budget.
    void DropPartial();
    // Room for dwMore bytes in the incomplete frame: a step, then doubling, never past
    // the frame's length; FALSE when the budget or the memory refuses. bWhole: the whole
    // frame at once, when the budget allows it.
    BOOL Reserve(DWORD dwMore, BOOL bQuiet = FALSE, BOOL bWhole = FALSE);
    // Holding the whole incomplete frame is within the bound of a peer that sent
    // dwArrived bytes of it and has dwBehind more waiting: twice the one, or both.
    BOOL WholeFrameAllowed(DWORD dwArrived, DWORD dwBehind) const;
    // Budget for n more bytes of a buffer growing to dwNewCap: 1 taken, 2 taken in a tight
    // budget (a connection's share), 0 refused.
    int32_t TakeFrameBudget(uint64_t n, DWORD dwNewCap);
    // Listed among the holders once the incomplete frame holds more than a step.
    void ListHolder(bool bListed);
    // Chooses a holder to give way for this connected one: the largest not yet chosen,
    // unconnected ones first.
    void ChooseGiveWay();
    BOOL CheckConnectFlag(BYTE byFlags);
    BOOL ParserPublish(MqttFrameNode* pNode);
    BOOL ParserSubscribe(MqttFrameNode* pNode);
    BOOL ParserUnSubscribe(MqttFrameNode* pNode);
    BOOL ParserPingReq(MqttFrameNode* pNode);
    BOOL ParserDisconnect(MqttFrameNode* pNode);
    void CopyField(const MqttFrameNode* pNode, DWORD dwOffset, DWORD dwLen, char* pDest, WORD n);

    BYTE m_byHeader[5];
    DWORD m_dwNeedToRecv;
    DWORD m_dwHeaderCount;
    DWORD m_dwHeaderLen;
    int32_t m_iIndex;
    DWORD m_dwMaxFrameLen;
    DWORD m_dwFrameLen;           // of the incomplete frame, header included
    std::atomic<DWORD> m_dwHeld;  // budget bytes the incomplete frame holds (read by other parsers)
    std::atomic<bool> m_bTrusted;
    std::atomic<bool> m_bGiveWay;
    bool m_bListed;
    DWORD m_dwFramesDone;
    DWORD m_dwLastFrameLen;  // of the last complete frame, header included
    CBuffer* m_pData;
    CMqttFrameQueue m_struQueue;
};

// Writes the remaining length of value into pOut (at most 4 bytes for values up
// to 268,435,455, 5 beyond); the number of bytes written.
DWORD MqttEncodeRemainLength(BYTE* pOut, DWORD dwValue);

}  // namespace Kavrin

#endif
