// MQTT framing: frame buffers, the stream cutter, the per-type parsers and the
// remaining-length encoder.
#include "link/mqtt/MqttParser.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_set>
#include <string.h>
#include <utility>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// Connect-flag bits of byte 7 of the CONNECT variable header.
constexpr BYTE kFlagReserved = 0x01;
// ParserConnectData reads this bit only to decide whether an empty client identifier is
// acceptable; CheckConnectFlag does not look at it.
constexpr BYTE kFlagCleanSession = 0x02;
constexpr BYTE kFlagWill = 0x04;
// A shift, not a mask like its neighbours: the will QoS takes bits 3 and 4, so it is read as
// (flags >> 3) & 3.
constexpr BYTE kFlagWillQosShift = 3;
constexpr BYTE kFlagWillRetain = 0x20;
constexpr BYTE kFlagPassword = 0x40;
constexpr BYTE kFlagUserName = 0x80;

// Bytes of the CONNECT variable header: name length, "MQTT", level, flags, keep alive.
constexpr DWORD kConnectVarHeaderLen = 10;
// A fixed header: the type byte and up to four bytes of remaining length.
constexpr DWORD kFixedHeaderMax = 5;

// MQTT sends 16-bit values high byte first: 0x01 0x2C reads as 300. Two readable bytes are a
// precondition; the callers check the remaining length beforehand.
WORD ReadU16(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }

// Where reading continues; one past the data at the end, never NULL for a valid buffer,
// so that a field missing at the end is reported as a short frame.
const BYTE* Cursor(const CBuffer* pBuf) { return pBuf->GetData() + pBuf->GetReadPos(); }

// A bounded, terminated copy of a field for log lines.
void CopyText(char* pOut, DWORD dwOutSize, const BYTE* pSrc, DWORD dwLen)
{
    // One byte of the output is kept for the terminator, so a size of 0 has to leave first:
    // dwOutSize - 1 would wrap around and lift the limit.
    if (dwOutSize == 0) return;
    DWORD n = dwLen < dwOutSize - 1 ? dwLen : dwOutSize - 1;
    // A null source yields an empty string, so the log line still gets a terminated text.
    if (pSrc == nullptr) n = 0;
    if (n > 0) memcpy(pOut, pSrc, n);
    pOut[n] = '\0';
}

// The limit and the count are shared by all parsers of the process. The count covers the buffers
// of incomplete frames only; ParseByteStreamEx gives a frame's bytes back once it is complete.
std::atomic<uint64_t> g_ullFrameBudget{MQTT_DEFAULT_FRAME_BUDGET};
std::atomic<uint64_t> g_ullFrameBytes{0};

// Takes n bytes of the budget; FALSE (nothing taken) when they would pass it.
bool TakeBudget(uint64_t n)
{
    // The limit is read once, so a SetFrameBudget running at the same time takes effect from the
    // next call on.
    const uint64_t ullMax = g_ullFrameBudget.load();
    uint64_t ullNow = g_ullFrameBytes.load();
    do {
        // A failed exchange reloads ullNow, so the limit is tested again against the fresh count.
        // Two threads can therefore not both take the last free bytes.
        if (ullNow + n > ullMax) return false;
    } while (!g_ullFrameBytes.compare_exchange_weak(ullNow, ullNow + n));
    return true;
}

// Parsers whose incomplete frame holds more than a step, for choosing who gives way.
// Small frames are never listed: they come and go with every read and hold little.
std::mutex g_csHolders;
// Created by the first ListHolder call. ChooseGiveWay follows the pointers while it holds the
// lock, so a parser has to leave the set before it is destroyed.
std::unordered_set<CMqttParser*>* g_pHolders = nullptr;  // under g_csHolders

// Has to be given exactly what was taken before: the count is unsigned, and returning too much
// would wrap it to a huge value and make TakeBudget refuse.
void GiveBudget(uint64_t n) { g_ullFrameBytes.fetch_sub(n); }

// Buffers above a step come from the core's size classes while they run: a frame handed
// to another thread and freed there goes back to its class, not to the heap of the
// thread that made it (which would give the pages back and fault them in again).
BYTE* NewStorage(DWORD n, BOOL bZeroFill)
{
    // Both conditions are needed: a size above one step and an initialised core. Otherwise, or
    // when the manager's resource check fails, the block comes from the heap. DelStorage releases
    // either kind through the same call, so a buffer need not remember its source.
    CMemoryMgr* pMgr =
        n > MQTT_FRAME_BUFFER_STEP && LinkCore().GetInitCount() > 0 ? LinkCore().GetMemoryMgr() : nullptr;
    if (pMgr != nullptr && pMgr->CheckResource())
        return static_cast<BYTE*>(CMemoryMgr::NewAlignMem(n, nullptr, bZeroFill != FALSE));
    void* p = CMemoryMgr::NewHeapBlock(n);
    // The heap path clears the block by itself, whereas the size-class path passes the wish on to
    // the allocator.
    if (p != nullptr && bZeroFill) memset(p, 0, n);
    return static_cast<BYTE*>(p);
}

void DelStorage(BYTE* p)
{
    if (p != nullptr) CMemoryMgr::FreeBlock(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// CBuffer

CBuffer::CBuffer(DWORD dwCapacity, BOOL bZeroFill)
    : m_dwCapacity(0), m_dwWritePos(0), m_dwReadPos(0), m_pData(nullptr), m_bZeroFill(bZeroFill)
{
    // A capacity of 0 makes a buffer without storage. A failed allocation ends in the same state,
    // null data and capacity 0, so Write refuses and GetPtr returns null in both cases.
    if (dwCapacity == 0) return;
    m_pData = NewStorage(dwCapacity, m_bZeroFill);
    if (m_pData == nullptr) return;
    // Set only after the allocation succeeded; the bounds checks of the other methods rely on
    // capacity and storage matching.
    m_dwCapacity = dwCapacity;
}

// A deep copy of the whole capacity with both positions, so offsets stored in a frame node stay
// valid for the copy. If the allocation fails the copy is empty, which the caller has to check.
CBuffer::CBuffer(const CBuffer& other)
    : m_dwCapacity(0), m_dwWritePos(0), m_dwReadPos(0), m_pData(nullptr), m_bZeroFill(other.m_bZeroFill)
{
    if (other.m_pData == nullptr || other.m_dwCapacity == 0) return;
    // No zero fill is requested because the following copy overwrites every byte of the block.
    m_pData = NewStorage(other.m_dwCapacity, FALSE);
    if (m_pData == nullptr) return;
    memcpy(m_pData, other.m_pData, other.m_dwCapacity);
    m_dwCapacity = other.m_dwCapacity;
    m_dwWritePos = other.m_dwWritePos;
    m_dwReadPos = other.m_dwReadPos;
}

CBuffer::~CBuffer()
{
    DelStorage(m_pData);
    m_pData = nullptr;
}

// All or nothing: data that does not fit is refused without a partial write, and the buffer does
// not grow by itself. Reserve has to make the room first.
BOOL CBuffer::Write(const void* pSrc, DWORD n)
{
    if (pSrc == nullptr || m_pData == nullptr) return FALSE;
    // Written as a subtraction because m_dwWritePos + n could overflow; the write position never
    // passes the capacity, so the difference cannot wrap.
    if (n > m_dwCapacity - m_dwWritePos) return FALSE;
    // Data already lying at the write position was received straight into the buffer through
    // GetDirectTarget. It needs no copy, only the position moves on.
    if (n > 0 && static_cast<const BYTE*>(pSrc) != m_pData + m_dwWritePos) memcpy(m_pData + m_dwWritePos, pSrc, n);
    m_dwWritePos += n;
    return TRUE;
}

// Never shrinks. Both positions survive, but the storage moves, so pointers taken from GetData or
// GetPtr before the call are invalid afterwards.
BOOL CBuffer::Grow(DWORD dwCapacity)
{
    if (dwCapacity <= m_dwCapacity) return TRUE;
    BYTE* pData = NewStorage(dwCapacity, FALSE);
    // The old block is released only after the new one exists, so a failed growth leaves the
    // buffer and its content as they were.
    if (pData == nullptr) return FALSE;
    if (m_dwWritePos > 0) memcpy(pData, m_pData, m_dwWritePos);
    // Only the part behind the written bytes is cleared, as the front was just copied.
    if (m_bZeroFill) memset(pData + m_dwWritePos, 0, dwCapacity - m_dwWritePos);
    DelStorage(m_pData);
    m_pData = pData;
    m_dwCapacity = dwCapacity;
    return TRUE;
}

void CBuffer::Skip(DWORD n)
{
    // The skip stops at the end of the written data. A length field that claims too much thus
    // leaves 0 bytes remaining, and the next ReadLength reports a short frame.
    DWORD dwRemain = GetRemainLen();
    m_dwReadPos = n >= dwRemain ? m_dwWritePos : m_dwReadPos + n;
}

DWORD CBuffer::GetRemainLen() const { return m_dwReadPos >= m_dwWritePos ? 0 : m_dwWritePos - m_dwReadPos; }

// n counts from the read position, and the limit is the capacity, not the written length. Parsers
// therefore test GetRemainLen before they use the result.
BYTE* CBuffer::GetPtr(DWORD n) const
{
    if (m_pData == nullptr) return nullptr;
    // Added in 64 bits, since read position plus n could wrap in 32 bits and pass the check.
    uint64_t ullPos = static_cast<uint64_t>(m_dwReadPos) + n;
    if (ullPos >= m_dwCapacity) return nullptr;
    return m_pData + ullPos;
}

BYTE CBuffer::GetByte(DWORD n) const
{
    // Out of range reads as 0, which cannot be told from a real zero byte. Where the difference
    // matters, the caller checks the remaining length first, as ParserSubscribe does for the QoS.
    const BYTE* p = GetPtr(n);
    return p != nullptr ? *p : 0;
}

// Exchanges the storage pointers, positions and zero-fill setting without copying any bytes, so it
// cannot fail. Each block ends up with the capacity it was allocated with.
void CBuffer::Swap(CBuffer& other)
{
    BYTE* pData = m_pData;
    DWORD dwCapacity = m_dwCapacity, dwWrite = m_dwWritePos, dwRead = m_dwReadPos;
    m_pData = other.m_pData;
    m_dwCapacity = other.m_dwCapacity;
    m_dwWritePos = other.m_dwWritePos;
    m_dwReadPos = other.m_dwReadPos;
    std::swap(m_bZeroFill, other.m_bZeroFill);
    other.m_pData = pData;
    other.m_dwCapacity = dwCapacity;
    other.m_dwWritePos = dwWrite;
    other.m_dwReadPos = dwRead;
}

// ---------------------------------------------------------------------------
// MqttFrameNode

BYTE MqttFrameNode::GetMsgType() const { return pBuffer != nullptr ? static_cast<BYTE>(pBuffer->GetByte(0) >> 4) : 0; }

// QoS sits in bits 1 and 2 of the first byte: 0x32 gives (0x32 >> 1) & 3 = 1. A node without a
// buffer reports 0.
BYTE MqttFrameNode::GetQos() const
{
    return pBuffer != nullptr ? static_cast<BYTE>((pBuffer->GetByte(0) >> 1) & 0x03) : 0;
}

// The flags are byte 7 of the variable header. With a two-byte fixed header that is index 9, so at
// least ten bytes must have arrived.
BOOL MqttFrameNode::HasWillFlag() const
{
    if (pBuffer == nullptr || pBuffer->GetData() == nullptr) return FALSE;
    // Only a byte that was received counts.
    if (static_cast<uint64_t>(dwHeaderLen) + 7 >= pBuffer->GetDataLen()) return FALSE;
    return (pBuffer->GetData()[dwHeaderLen + 7] & kFlagWill) != 0;
}

// The stored offsets count from the start of the frame, while GetPtr adds the read position. The
// result is right only with the read position at 0, which is why the parsers reset it when they
// finish.
BYTE* MqttFrameNode::GetTopic() const { return pBuffer != nullptr ? pBuffer->GetPtr(dwFirstOffset) : nullptr; }

BYTE* MqttFrameNode::GetPayload() const { return pBuffer != nullptr ? pBuffer->GetPtr(dwSecondOffset) : nullptr; }

// Works from the start of the buffer and so does not depend on the read position. The offset is
// meaningful only after ParserConnectData has met a will flag.
BYTE* MqttFrameNode::GetWillMessage() const
{
    if (pBuffer == nullptr || pBuffer->GetData() == nullptr) return nullptr;
    return pBuffer->GetData() + dwSecondOffset;
}

// ---------------------------------------------------------------------------
// CMqttFrameQueue

CMqttFrameQueue::CMqttFrameQueue() : m_pHead(nullptr), m_pTail(nullptr), m_dwCount(0) {}

// Frames still queued belong to the queue, so their buffers are deleted along with it.
CMqttFrameQueue::~CMqttFrameQueue() { Clear(); }

// Copies the node but not the buffer behind it; on success the queue owns that buffer. On failure
// it stays with the caller, who has to delete it. The queue has no lock of its own, so calls must
// not overlap.
BOOL CMqttFrameQueue::Enqueue(const MqttFrameNode& node)
{
    Element* pElem = new (std::nothrow) Element;
    if (pElem == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "CMqttFrameQueue::Enqueue, new MqttFrameNode Failed");
    }
    pElem->node = node;
    pElem->pNext = nullptr;
    if (m_pTail != nullptr)
        m_pTail->pNext = pElem;
    else
        m_pHead = pElem;
    m_pTail = pElem;
    ++m_dwCount;
    return TRUE;
}

// Hands out the oldest frame. Ownership of its buffer passes to the caller, who deletes it when
// done, as Clear does.
BOOL CMqttFrameQueue::Dequeue(MqttFrameNode* pNode)
{
    Element* pFirst = m_pHead;
    if (pFirst == nullptr) return FALSE;
    if (pNode != nullptr) *pNode = pFirst->node;
    m_pHead = pFirst->pNext;
    // When the last element leaves, the tail must be cleared too. Otherwise the next Enqueue would
    // link its element to freed memory.
    if (m_pHead == nullptr) m_pTail = nullptr;
    delete pFirst;
    --m_dwCount;
    return TRUE;
}

void CMqttFrameQueue::Clear()
{
    MqttFrameNode node;
    while (Dequeue(&node)) delete node.pBuffer;
    m_dwCount = 0;
}

// ---------------------------------------------------------------------------
// CMqttParser

CMqttParser::CMqttParser(int32_t iIndex)
    : m_dwNeedToRecv(0),
      m_dwHeaderCount(0),
      m_dwHeaderLen(0),
      m_iIndex(iIndex),
      m_dwMaxFrameLen(MQTT_MAX_FRAME_BEFORE_CONNECT),
      m_dwFrameLen(0),
      m_dwHeld(0),
      m_bTrusted(false),
      m_bGiveWay(false),
      m_bListed(false),
      m_dwFramesDone(0),
      m_dwLastFrameLen(0),
      m_pData(nullptr)
{
    memset(m_byHeader, 0, sizeof(m_byHeader));
}

CMqttParser::~CMqttParser()
{
    // Takes this parser out of the holder set before its memory goes away, because other parsers'
    // ChooseGiveWay calls follow the pointers in that set.
    DropPartial();
    m_struQueue.Clear();
}

void CMqttParser::SetFrameBudget(uint64_t ullBytes)
{
    // 0 selects the default budget. Lowering the value takes nothing back from frames already in
    // progress; it only affects later reservations.
    g_ullFrameBudget.store(ullBytes != 0 ? ullBytes : MQTT_DEFAULT_FRAME_BUDGET);
}

uint64_t CMqttParser::GetFrameBudget() { return g_ullFrameBudget.load(); }

uint64_t CMqttParser::GetFrameBytesHeld() { return g_ullFrameBytes.load(); }

// Gives up the incomplete frame with its buffer, its holder entry and its share of the count.
// Frames already queued stay, and so do the collected header bytes, which the callers clear
// themselves.
void CMqttParser::DropPartial()
{
    delete m_pData;
    m_pData = nullptr;
    ListHolder(false);
    // Reads and zeroes the amount in one step, so a second call gives back 0 and the shared count
    // stays right.
    GiveBudget(m_dwHeld.exchange(0));
    m_dwFrameLen = 0;
}

void CMqttParser::ListHolder(bool bListed)
{
    // Most changes need no lock: a small frame was never listed, so removing it ends here. Each
    // parser changes only its own m_bListed.
    if (bListed == m_bListed) return;
    std::lock_guard<std::mutex> lock(g_csHolders);
    if (g_pHolders == nullptr) g_pHolders = new (std::nothrow) std::unordered_set<CMqttParser*>;
    if (g_pHolders == nullptr) return;
    // Inserting may allocate and throw. m_bListed is set after the change, so it keeps matching
    // what is really in the set.
    try {
        if (bListed) {
            g_pHolders->insert(this);
        } else {
            g_pHolders->erase(this);
        }
        m_bListed = bListed;
    } catch (...) {
        // Not listed: this parser is never chosen to give way.
    }
}

// Marks one other parser to give up its frame. One whose CONNECT is not yet accepted is taken
// before a connected one, and among equals the one holding the most. With A connected at 4 MB and
// B not connected at 100 KB, B is chosen. Only a flag is set; the other parser's buffer is not
// touched from here.
void CMqttParser::ChooseGiveWay()
{
    CMqttParser* pVictim = nullptr;
    DWORD dwVictimHeld = 0;
    {
        // Held over the whole search and the marking: a listed parser has to take this lock to
        // leave the set, so the chosen one cannot be destroyed meanwhile. The mutex is not
        // recursive, so no caller may already hold it.
        std::lock_guard<std::mutex> lock(g_csHolders);
        if (g_pHolders == nullptr) return;
        for (CMqttParser* p : *g_pHolders) {
            // Skips itself and parsers already marked, so repeated calls under pressure reach
            // further holders instead of marking the same one again.
            if (p == this || p->m_bGiveWay.load()) continue;
            const DWORD dwHeld = p->m_dwHeld.load();
            const bool bBetter = pVictim == nullptr || (pVictim->m_bTrusted.load() && !p->m_bTrusted.load()) ||
                                 (pVictim->m_bTrusted.load() == p->m_bTrusted.load() && dwHeld > dwVictimHeld);
            if (bBetter) {
                pVictim = p;
                dwVictimHeld = dwHeld;
            }
        }
        if (pVictim == nullptr) return;
        pVictim->m_bGiveWay.store(true);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttParser::ParseByteStream, Frame Budget Tight, [%d] gives way, dwHeld[%u], "
                        "bConnected[%d], ullHeld[%llu], ullBudget[%llu]",
                        m_iIndex, pVictim->m_iIndex, dwVictimHeld, pVictim->m_bTrusted.load() ? 1 : 0,
                        (unsigned long long)g_ullFrameBytes.load(), (unsigned long long)g_ullFrameBudget.load());
    }
}

// Takes n more bytes for a buffer that will be dwNewCap bytes in total; the total, not n, decides
// whether it falls under the share. Returns 0 when refused with nothing taken, 1 when taken, 2
// when taken while the budget is tight.
int32_t CMqttParser::TakeFrameBudget(uint64_t n, DWORD dwNewCap)
{
    if (dwNewCap <= MQTT_FRAME_SHARE) {
        // The connection's own share: always, counted all the same. In the budget's last
        // sixteenth (or past it) the budget is tight.
        const uint64_t ullBudget = g_ullFrameBudget.load();
        // With a budget of 1600 the tight range starts above 1500: holding 1450 and adding 100
        // makes 1550 and returns 2. The bytes are counted even past the budget.
        return g_ullFrameBytes.fetch_add(n) + n > ullBudget - ullBudget / 16 ? 2 : 1;
    }
    // Beyond the share nothing may pass the budget, so this path can refuse.
    return TakeBudget(n) ? 1 : 0;
}

BOOL CMqttParser::WholeFrameAllowed(DWORD dwArrived, DWORD dwBehind) const
{
    // Widened to 64 bits before doubling and adding, so large lengths cannot wrap around.
    const uint64_t ullArrived = dwArrived;
    // Before the CONNECT was accepted only what came counts: a peer that announces a
    // frame and sends half of it does not hold the whole.
    const uint64_t ullDouble = m_bTrusted.load() ? ullArrived * 2 : ullArrived;
    const uint64_t ullBound = ullDouble > ullArrived + dwBehind ? ullDouble : ullArrived + dwBehind;
    // For a frame of 100000 bytes, an accepted connection gets the whole buffer once 50000 have
    // arrived. Before that acceptance, arrived and waiting bytes together must reach 100000.
    return m_dwFrameLen <= ullBound;
}

// Makes room for dwMore further bytes of the current frame; with bWhole it first tries for the
// entire frame. m_dwFrameLen must be set already, as it caps every size. The storage may move.
// With bQuiet a refusal is neither logged nor set as an error, and the existing buffer stays
// usable.
BOOL CMqttParser::Reserve(DWORD dwMore, BOOL bQuiet, BOOL bWhole)
{
    const DWORD dwHave = m_pData != nullptr ? m_pData->GetSize() : 0;
    const DWORD dwUsed = m_pData != nullptr ? m_pData->GetDataLen() : 0;
    // A buffer that already has the full frame length cannot gain anything, so the wish for the
    // whole frame is dropped.
    if (dwHave >= m_dwFrameLen) bWhole = FALSE;
    const BOOL bFits = dwMore <= dwHave - dwUsed;
    if (bFits && !bWhole) return TRUE;
    // A step first, then doubling: a peer that announces a large frame holds only what it
    // sent. Before the CONNECT, no doubling: a step beyond what came at most.
    uint64_t ullWant = dwHave == 0 ? MQTT_FRAME_BUFFER_STEP : static_cast<uint64_t>(dwHave) * 2;
    if (!m_bTrusted.load() && dwHave != 0) ullWant = static_cast<uint64_t>(dwUsed) + MQTT_FRAME_BUFFER_STEP;
    // Let S be the step. An accepted connection grows S, 2S, 4S, while others get the used bytes
    // plus S. Either is raised here if dwMore needs more, then cut to the frame length.
    if (ullWant < static_cast<uint64_t>(dwUsed) + dwMore) ullWant = static_cast<uint64_t>(dwUsed) + dwMore;
    if (ullWant > m_dwFrameLen) ullWant = m_dwFrameLen;
    DWORD dwWant = static_cast<DWORD>(ullWant);
    // The whole frame once, instead of growing (and copying) step by step; where the
    // budget refuses it, the step it would have taken anyway.
    int32_t iTaken = 0;
    // The budget is taken before the memory is allocated, so threads growing at the same moment
    // cannot pass it together unnoticed.
    if (bWhole && (iTaken = TakeFrameBudget(m_dwFrameLen - dwHave, m_dwFrameLen)) != 0) {
        dwWant = m_dwFrameLen;
    } else if (bFits) {
        // The whole frame was refused, but the bytes at hand fit into the present buffer, so
        // nothing is lost and parsing continues.
        return TRUE;
    } else if ((iTaken = TakeFrameBudget(dwWant - dwHave, dwWant)) == 0) {
        // A quiet try leaves the refusal to the parse that follows it.
        if (bQuiet) return FALSE;
        // The current request fails all the same; marking another holder only helps later ones.
        if (m_bTrusted.load()) ChooseGiveWay();
        return MODULE_FAIL(CORE_ERR_DATA,
                           "[%d]CMqttParser::ParseByteStream, Frame Budget Exceeded, iFrameLen[%u], dwWant[%u], "
                           "ullHeld[%llu], ullBudget[%llu]",
                           m_iIndex, m_dwFrameLen, dwWant, (unsigned long long)g_ullFrameBytes.load(),
                           (unsigned long long)g_ullFrameBudget.load());
    }
    // Not zero-filled: a frame buffer never grows past its frame, so once the frame is
    // complete every byte of it was received.
    const BOOL bOk = m_pData == nullptr
                         ? (m_pData = new (std::nothrow) CBuffer(dwWant, FALSE)) != nullptr && m_pData->IsValid()
                         : m_pData->Grow(dwWant);
    // Only the budget is returned here. A new CBuffer without storage may remain in m_pData; the
    // parse path deletes it through DropPartial.
    if (!bOk) {
        GiveBudget(dwWant - dwHave);
        if (bQuiet) return FALSE;
        return MODULE_FAIL(CORE_ERR_RESOURCE,
                           "[%d]CMqttParser::ParseByteStream, new m_pData Failed, m_dwNeedToRecv[%d], iFrameLen[%d]",
                           m_iIndex, m_dwNeedToRecv, static_cast<int32_t>(m_dwFrameLen));
    }
    // A share past a full budget: for a connected device, those holding the most make room.
    if (iTaken == 2 && m_bTrusted.load()) ChooseGiveWay();
    // Keeps m_dwHeld equal to the capacity of m_pData, which lets DropPartial and the end of a
    // frame return exactly what was taken.
    m_dwHeld += dwWant - dwHave;
    if (m_dwHeld.load() > MQTT_FRAME_BUFFER_STEP) ListHolder(true);
    return TRUE;
}

// Zeroes the stored bytes along with the count, so the next frame's header starts from a clean
// state.
void CMqttParser::ClearHeader()
{
    memset(m_byHeader, 0, sizeof(m_byHeader));
    m_dwHeaderCount = 0;
    m_dwHeaderLen = 0;
}

// Back to the state before a CONNECT: partial and queued frames are deleted, and the tighter
// growth rules apply again until the connection is accepted anew.
void CMqttParser::Reset()
{
    DropPartial();
    m_struQueue.Clear();
    ClearHeader();
    m_dwNeedToRecv = 0;
    m_bTrusted.store(false);
    m_bGiveWay.store(false);
}

// b holds the c header bytes collected so far, the type byte included. Returns 1 when the length
// is complete, 0 when more bytes are needed, -1 when the fourth length byte still announces
// another. The outputs are written only with 1.
int32_t CMqttParser::DecodeRemainLength(const BYTE* b, DWORD c, DWORD* pRemainLen, DWORD* pHeaderLen)
{
    // Bytes not yet collected count as 0, so a later byte never decides early.
    BYTE by[5] = {0, 0, 0, 0, 0};
    for (DWORD i = 0; i < c && i < 5; ++i) by[i] = b[i];
    if (c < 2) return 0;
    // Seven bits per byte, lowest group first, with bit 7 meaning that another byte follows. 0xC1
    // 0x02 gives 65 + 2 * 128 = 321 with a header of 3 bytes.
    if (by[1] < 128) {
        *pHeaderLen = 2;
        *pRemainLen = by[1];
        return 1;
    }
    // The test on c is essential: a byte not collected yet counts as 0 here and would look like
    // the end of the length.
    if (by[2] < 128 && c >= 3) {
        *pHeaderLen = 3;
        *pRemainLen = (by[1] & 127u) + 128u * (by[2] & 127u);
        return 1;
    }
    if (by[3] < 128 && c >= 4) {
        *pHeaderLen = 4;
        *pRemainLen = (by[1] & 127u) + 128u * (by[2] & 127u) + 16384u * (by[3] & 127u);
        return 1;
    }
    if (by[4] & 0x80) return -1;
    // With two to four bytes collected and each length byte so far announcing another, nothing can
    // be decided yet.
    if (c < 5) return 0;
    *pHeaderLen = 5;
    *pRemainLen = (by[1] & 127u) + ((by[2] & 127u) << 7) + ((by[3] & 127u) << 14) + ((by[4] & 127u) << 21);
    return 1;
}

// Cuts the whole chunk into frames for callers that do not need to know how much was used.
BOOL CMqttParser::ParseByteStream(const BYTE* pData, DWORD dwLen)
{
    DWORD dwUsed = 0;
    return ParseByteStreamEx(pData, dwLen, &dwUsed, FALSE);
}

// Feeds a chunk of any size into the frame cutter; header bytes and partial frames survive between
// calls, so a frame may arrive in any number of pieces. Complete frames go to the queue for
// GetFrame. dwBehind is the number of bytes known to wait after this chunk, used only to judge
// whether the whole frame may be allocated. FALSE means the stream cannot be continued.
BOOL CMqttParser::ParseByteStreamEx(const BYTE* pData, DWORD dwLen, DWORD* pUsed, BOOL bStopAfterFrame, DWORD dwBehind)
{
    DWORD dwPos = 0;
    if (pUsed != nullptr) *pUsed = 0;
    if (pData == nullptr) dwLen = 0;
    // The frame in progress is dropped; the stream is refused.
    auto Refuse = [&]() -> BOOL {
        // Frames completed earlier stay in the queue; only the unfinished one and its header are
        // discarded.
        DropPartial();
        m_dwNeedToRecv = 0;
        ClearHeader();
        if (pUsed != nullptr) *pUsed = dwPos;
        return FALSE;
    };
    while (dwPos < dwLen) {
        // No bytes owed and no buffer means the parser stands between frames or inside a fixed
        // header. Once the length is known, m_pData exists until the frame ends.
        if (m_dwNeedToRecv == 0 && m_pData == nullptr) {
            if (m_dwHeaderCount >= 5) {
                // Cannot happen: five bytes always decide or refuse the stream.
                ClearHeader();
            }
            // Collected byte by byte, because only the length bytes themselves tell how long the
            // header is and a chunk may end inside it.
            m_byHeader[m_dwHeaderCount++] = pData[dwPos++];
            DWORD dwRemain = 0, dwHeaderLen = 0;
            int32_t iRet = DecodeRemainLength(m_byHeader, m_dwHeaderCount, &dwRemain, &dwHeaderLen);
            if (iRet < 0) {
                // A fifth length byte with bit 7 set breaks the protocol: skipping it would
                // let a peer hold the connection with bytes that never make a frame.
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CMqttParser::ParseByteStream, Invalid remaining length, byHeader[0x%X]", m_iIndex,
                                m_byHeader[0]);
                CoreBase_SetLastError(CORE_ERR_DATA);
                return Refuse();
            }
            if (iRet == 0) continue;

            uint64_t ullFrameLen = static_cast<uint64_t>(dwRemain) + dwHeaderLen;
            // The limit counts the fixed header too. It is checked before any memory is reserved,
            // so an oversized announcement costs nothing.
            if (ullFrameLen > m_dwMaxFrameLen) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CMqttParser::ParseByteStream, Invalid iFrameLen[%u], dwMaxFrameLen[%u]", m_iIndex,
                                static_cast<DWORD>(ullFrameLen), m_dwMaxFrameLen);
                CoreBase_SetLastError(CORE_ERR_DATA);
                // No buffer exists at this point and m_dwNeedToRecv is still 0, so the header is
                // all there is to clear.
                ClearHeader();
                if (pUsed != nullptr) *pUsed = dwPos;
                return FALSE;
            }
            // Starts with the full frame length; the header's share is subtracted once those bytes
            // are written.
            m_dwNeedToRecv = static_cast<DWORD>(ullFrameLen);
            m_dwHeaderLen = dwHeaderLen;
            // Must be set before the next calls, since both Reserve and WholeFrameAllowed read it.
            m_dwFrameLen = static_cast<DWORD>(ullFrameLen);
            // What arrived of the frame: its header and what this chunk holds of the rest.
            const DWORD dwInChunk = dwLen - dwPos < dwRemain ? dwLen - dwPos : dwRemain;
            // Room for what came with the header too, so that it is not grown under at once.
            if (!Reserve(dwHeaderLen + dwInChunk, FALSE, WholeFrameAllowed(dwHeaderLen + dwInChunk, dwBehind)))
                return Refuse();
            m_pData->Write(m_byHeader, dwHeaderLen);
            m_dwNeedToRecv -= dwHeaderLen;
        }

        // Passed over for a frame with remaining length 0. The bytes C0 00 need 2 - 2 = 0 more and
        // go straight to the completion below, without waiting for another byte.
        if (m_dwNeedToRecv > 0) {
            DWORD dwTake = dwLen - dwPos;
            // Bytes past the end of this frame stay in the chunk and begin the next header in the
            // following round.
            if (dwTake > m_dwNeedToRecv) dwTake = m_dwNeedToRecv;
            // Bytes received in place stay where they are: no growth under them.
            const BOOL bInPlace = pData + dwPos == m_pData->GetData() + m_pData->GetDataLen();
            if (!Reserve(dwTake, FALSE, !bInPlace && WholeFrameAllowed(m_pData->GetDataLen() + dwTake, dwBehind)))
                return Refuse();
            m_pData->Write(pData + dwPos, dwTake);
            dwPos += dwTake;
            m_dwNeedToRecv -= dwTake;
        }

        if (m_dwNeedToRecv == 0 && m_pData != nullptr) {
            MqttFrameNode node;
            memset(&node, 0, sizeof(node));
            // Ownership of the buffer moves into the queue with the node, so the parser forgets
            // the pointer after this. The offsets stay 0 until a parser for the message type fills
            // them.
            node.pBuffer = m_pData;
            node.dwHeaderLen = m_dwHeaderLen;
            if (!m_struQueue.Enqueue(node)) delete m_pData;
            m_pData = nullptr;
            // A whole frame no longer counts against the budget of incomplete ones.
            ListHolder(false);
            GiveBudget(m_dwHeld.exchange(0));
            // GetDirectTarget uses this length to decide how the next header should be read.
            m_dwLastFrameLen = m_dwFrameLen;
            m_dwFrameLen = 0;
            ++m_dwFramesDone;
            ClearHeader();
            // pUsed then tells the caller where the next frame begins, so the rest can be passed
            // in again later.
            if (bStopAfterFrame) break;
        }
    }
    if (pUsed != nullptr) *pUsed = dwPos;
    return TRUE;
}

// Tells the receiver where the next bytes may go. A pointer with *pLen is room inside the frame
// buffer. Null with *pLen set is a limit for an ordinary read, null with *pWaitFor set asks to
// wait for that many bytes, and null alone means an ordinary read. Bytes received in place must
// still be passed to the parser under the same pointer, since only Write moves the position.
BYTE* CMqttParser::GetDirectTarget(DWORD dwWaiting, DWORD* pLen, DWORD* pWaitFor)
{
    *pLen = 0;
    if (pWaitFor != nullptr) *pWaitFor = 0;
    // After a long frame the next read is limited to the missing header bytes. The body that
    // follows is then not read along with the header and can go directly into its own buffer.
    if (m_pData == nullptr && m_dwLastFrameLen >= MQTT_FRAME_WAIT_MIN && m_dwHeaderCount < kFixedHeaderMax) {
        *pLen = kFixedHeaderMax - m_dwHeaderCount;
        return nullptr;
    }
    // Between frames or inside a header there is no buffer to receive into.
    if (m_pData == nullptr || m_dwNeedToRecv == 0) return nullptr;
    // The room left first; a full buffer doubles, as for bytes that were received, or
    // takes at once what is known to wait.
    const DWORD dwHave = m_pData->GetSize();
    // Before the CONNECT a full buffer grows by a step (or what is known to wait), not doubling.
    const DWORD dwDouble = m_bTrusted.load() ? dwHave : MQTT_FRAME_BUFFER_STEP;
    // The larger of the usual growth and the bytes known to wait; the call below cuts it to what
    // the frame still lacks.
    const DWORD dwGrow = dwWaiting > dwDouble ? dwWaiting : dwDouble;
    const BOOL bWhole = dwHave < m_dwFrameLen && WholeFrameAllowed(m_pData->GetDataLen(), dwWaiting);
    // Growing step by step would copy the bytes that came once per step (and receive the
    // frame in as many pieces): better to wait for the rest and take the whole frame then.
    if (pWaitFor != nullptr && !bWhole && dwHave - m_pData->GetDataLen() < m_dwNeedToRecv &&
        m_dwNeedToRecv >= MQTT_FRAME_WAIT_MIN) {
        *pWaitFor = m_dwNeedToRecv;
        return nullptr;
    }
    if ((bWhole || dwHave == m_pData->GetDataLen()) &&
        !Reserve(m_dwNeedToRecv < dwGrow ? m_dwNeedToRecv : dwGrow, TRUE, bWhole))
        return nullptr;
    // Never more than the frame still lacks, so bytes of the next frame cannot end up in this
    // buffer.
    const DWORD dwRoom = m_pData->GetSize() - m_pData->GetDataLen();
    *pLen = dwRoom < m_dwNeedToRecv ? dwRoom : m_dwNeedToRecv;
    return *pLen > 0 ? m_pData->GetData() + m_pData->GetDataLen() : nullptr;
}

void CMqttParser::GetFrame(MqttFrameNode* pNode)
{
    if (pNode == nullptr) return;
    // An empty queue yields a zeroed node. Its null buffer is how the caller recognises that no
    // frame is ready.
    if (!m_struQueue.Dequeue(pNode)) memset(pNode, 0, sizeof(*pNode));
}

// Returns 1 for a match and 2 otherwise, including a missing buffer or a frame too short for the
// whole variable header. No read position is moved, so it can run before ParserConnectData.
int32_t CMqttParser::CheckProtocolName(const MqttFrameNode* pNode)
{
    if (pNode == nullptr || pNode->pBuffer == nullptr || pNode->pBuffer->GetData() == nullptr) return 2;
    const CBuffer* pBuf = pNode->pBuffer;
    const DWORD h = pNode->dwHeaderLen;
    if (static_cast<uint64_t>(pBuf->GetDataLen()) < static_cast<uint64_t>(h) + kConnectVarHeaderLen) return 2;
    // The offset 2 passes over the length field in front of the name.
    return memcmp(pBuf->GetData() + h + 2, "MQTT", 4) == 0 ? 1 : 2;
}

int32_t CMqttParser::GetConnectProtocol(const MqttFrameNode* pNode)
{
    // A node without a buffer reports type 0 and leaves here, so the buffer can be used below
    // without another check.
    if (pNode == nullptr || pNode->GetMsgType() != MQTT_MSG_CONNECT) return 0;
    // Bit 3 of the first byte selects the variant: 0x10 gives 1 and 0x18 gives 2.
    return (pNode->pBuffer->GetByte(0) & 0x08) ? 2 : 1;
}

// Reads the two-byte length in front of a field and confirms that the field lies entirely within
// the remaining bytes. It does not advance the buffer; the caller skips the 2 bytes and then the
// field.
BOOL CMqttParser::ReadLength(const BYTE* pMsg, WORD* pLength, DWORD dwRemainLen)
{
    if (pMsg == nullptr || pLength == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]CMqttParser::ReadLength, Invalid pMsg[0x%X], pLength[0x%X]", m_iIndex,
                           static_cast<DWORD>(reinterpret_cast<uintptr_t>(pMsg)),
                           static_cast<DWORD>(reinterpret_cast<uintptr_t>(pLength)));
    }
    // Comes before the read: at the end of a frame the cursor points one past the data.
    if (dwRemainLen < 2) {
        return MODULE_FAIL(CORE_ERR_DATA, "[%d]CMqttParser::ReadLength, Invalid package dwRemainLen[%d]", m_iIndex,
                           dwRemainLen);
    }
    *pLength = ReadU16(pMsg);
    // The prefix counts too: a length of 5 needs 7 bytes, so with 6 remaining it is refused.
    if (static_cast<DWORD>(*pLength) + 2 > dwRemainLen) {
        return MODULE_FAIL(CORE_ERR_DATA, "[%d]CMqttParser::ReadLength, *pLength[%d] > dwRemainLen[%d]", m_iIndex,
                           *pLength, dwRemainLen);
    }
    return TRUE;
}

// Narrower than MQTT itself: a user name is mandatory, and a will must come with retain set and
// QoS 1. 0xC2 (user name, password, clean session) passes, and so does 0xEE with a will added.
BOOL CMqttParser::CheckConnectFlag(BYTE byFlags)
{
    const BYTE byReserved = byFlags & kFlagReserved;
    const BYTE byUserName = (byFlags & kFlagUserName) ? 1 : 0;
    const BYTE byWill = (byFlags & kFlagWill) ? 1 : 0;
    const BYTE byWillQos = (byFlags >> kFlagWillQosShift) & 0x03;
    const BYTE byWillRetain = (byFlags & kFlagWillRetain) ? 1 : 0;
    if (byReserved != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::CheckConnectFlag, Invalid byReserver[%d]", m_iIndex,
                        byReserved);
        return FALSE;
    }
    if (byUserName != 1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::CheckConnectFlag, Invalid byUsernameFlag[%d]", m_iIndex,
                        byUserName);
        return FALSE;
    }
    // Without a will, its QoS and retain bits have to be 0.
    const bool bOk = byWill ? (byWillRetain == 1 && byWillQos == 1) : (byWillRetain == 0 && byWillQos == 0);
    if (!bOk) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttParser::CheckConnectFlag, Invalid Param, byWillFlag[%d], byWillRetain[%d], "
                        "byWillQos[%d]",
                        m_iIndex, byWill, byWillRetain, byWillQos);
        return FALSE;
    }
    return TRUE;
}

// Reads a CONNECT into the node: first field client identifier, second will message, third user
// name. Returns 0 on success, a CONNACK code when the refusal can be answered with one, and -1 for
// other errors. After a failure the node may be partly filled and should not be used.
int32_t CMqttParser::ParserConnectData(MqttFrameNode* pNode)
{
    if (pNode == nullptr || pNode->pBuffer == nullptr || !pNode->pBuffer->IsValid()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, pHead == NULL", m_iIndex);
        return -1;
    }
    CBuffer* pBuf = pNode->pBuffer;
    // Starts from the front whatever was read before; every exit past this point resets again,
    // because the node's offsets count from the start of the frame.
    pBuf->ResetRead();
    pBuf->Skip(pNode->dwHeaderLen);
    if (pBuf->GetRemainLen() == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, pHead == NULL", m_iIndex);
        pBuf->ResetRead();
        return -1;
    }
    if (pBuf->GetRemainLen() < kConnectVarHeaderLen) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, Invalid dwRemainLen[%d]", m_iIndex,
                        pBuf->GetRemainLen());
        CoreBase_SetLastError(CORE_ERR_DATA);
        pBuf->ResetRead();
        return -1;
    }
    // Ten remaining bytes were confirmed above, so indexes 0 to 9 are readable.
    const BYTE* pHead = pBuf->GetPtr(0);
    const BYTE byLevel = pHead[6];
    const BYTE byFlags = pHead[7];
    if (byLevel != MQTT_PROTOCOL_LEVEL) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, Invalid byProtocolLevel[%d]", m_iIndex,
                        byLevel);
        pBuf->ResetRead();
        return MQTT_CONNACK_BAD_PROTOCOL_LEVEL;
    }
    if (!CheckConnectFlag(byFlags)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, CheckConnectFlag Failed", m_iIndex);
        pBuf->ResetRead();
        return -1;
    }
    // Seconds, in the last two bytes of the variable header. Values outside the range are refused
    // rather than adjusted, so 0, which in MQTT switches keep alive off, passes only if the
    // minimum is 0.
    const WORD wKeepAlive = ReadU16(pHead + 8);
    if (wKeepAlive < MQTT_KEEPALIVE_MIN || wKeepAlive > MQTT_KEEPALIVE_MAX) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, Invalid wKeepAlive[%d]", m_iIndex,
                        wKeepAlive);
        pBuf->ResetRead();
        return -1;
    }
    pNode->wKeepAlive = wKeepAlive;
    pBuf->Skip(kConnectVarHeaderLen);

    // Client identifier.
    WORD wLen = 0;
    if (!ReadLength(Cursor(pBuf), &wLen, pBuf->GetRemainLen())) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength wClientIdLength Failed",
                        m_iIndex);
        pBuf->ResetRead();
        return -1;
    }
    pBuf->Skip(2);
    pNode->dwFirstOffset = pBuf->GetReadPos();
    // Only the recorded length is cut to the limit. The skip further down uses the full wLen,
    // otherwise the next field would be read from the middle of this one.
    pNode->dwFirstLen = wLen < MQTT_MAX_ID_LEN ? wLen : MQTT_MAX_ID_LEN;
    // MQTT allows an empty identifier only together with a clean session, and has its own CONNACK
    // code for this refusal.
    if (wLen == 0 && (byFlags & kFlagCleanSession) == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttParser::ParserConnectData, Invalid wClientIdLength[0], byCleanSession[0]", m_iIndex);
        pBuf->ResetRead();
        return MQTT_CONNACK_EMPTY_CLIENT_ID;
    }
    pBuf->Skip(wLen);

    // Will topic (skipped) and will message.
    if (byFlags & kFlagWill) {
        if (!ReadLength(Cursor(pBuf), &wLen, pBuf->GetRemainLen())) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength iWillTopicLength Failed",
                            m_iIndex);
            pBuf->ResetRead();
            return -1;
        }
        // Passes the length prefix and the topic together. ReadLength has already shown that both
        // are present.
        pBuf->Skip(2u + wLen);
        if (!ReadLength(Cursor(pBuf), &wLen, pBuf->GetRemainLen())) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength wWillMessageLength Failed",
                            m_iIndex);
            pBuf->ResetRead();
            return -1;
        }
        pBuf->Skip(2);
        pNode->dwSecondOffset = pBuf->GetReadPos();
        pNode->dwSecondLen = wLen;
        pBuf->Skip(wLen);
    }

    // User name (mandatory by the flag rules).
    if (!ReadLength(Cursor(pBuf), &wLen, pBuf->GetRemainLen())) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength wUserNameLength Failed",
                        m_iIndex);
        pBuf->ResetRead();
        return -1;
    }
    pBuf->Skip(2);
    pNode->dwThirdOffset = pBuf->GetReadPos();
    // Cut to the same limit as the client identifier, which it may replace below.
    pNode->dwThirdLen = wLen < MQTT_MAX_ID_LEN ? wLen : MQTT_MAX_ID_LEN;
    pBuf->Skip(wLen);
    if (pNode->dwFirstLen == 0) {
        // The user name stands in for an empty client identifier.
        pNode->dwFirstOffset = pNode->dwThirdOffset;
        pNode->dwFirstLen = pNode->dwThirdLen;
    }

    // The password is only checked for being complete; neither its position nor its length is kept
    // in the node.
    if (byFlags & kFlagPassword) {
        if (!ReadLength(Cursor(pBuf), &wLen, pBuf->GetRemainLen())) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength dwPasswordLength Failed",
                            m_iIndex);
            pBuf->ResetRead();
            return -1;
        }
        pBuf->Skip(2u + wLen);
    }
    pBuf->ResetRead();
    return 0;
}

// Dispatches a complete frame to the parser of its type, which fills the node. CONNECT is not
// among the cases and fails here; it has to go through ParserConnectData. FALSE also covers types
// that are not expected from the peer.
BOOL CMqttParser::ParsePackage(MqttFrameNode* pNode)
{
    if (pNode == nullptr || pNode->pBuffer == nullptr || !pNode->pBuffer->IsValid()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParsePackage, Invalid frame", m_iIndex);
        return FALSE;
    }
    const BYTE byType = pNode->GetMsgType();
    BOOL bRet = FALSE;
    pNode->pBuffer->ResetRead();
    switch (byType) {
    case MQTT_MSG_PUBLISH: bRet = ParserPublish(pNode); break;
    case MQTT_MSG_SUBSCRIBE: bRet = ParserSubscribe(pNode); break;
    case MQTT_MSG_UNSUBSCRIBE: bRet = ParserUnSubscribe(pNode); break;
    case MQTT_MSG_PINGREQ: bRet = ParserPingReq(pNode); break;
    case MQTT_MSG_PINGRESP: bRet = TRUE; break;
    case MQTT_MSG_DISCONNECT: bRet = ParserDisconnect(pNode); break;
    default:
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParsePackage, Invalid byMsgType[%d]", m_iIndex, byType);
        return FALSE;
    }
    // Needed on success as well: GetTopic and GetPayload add the read position to their offsets.
    pNode->pBuffer->ResetRead();
    return bRet;
}

// Records the topic as first field and the payload as second. With QoS above 0 a message
// identifier stands between them. Nothing is copied, so the node's fields live only as long as its
// buffer.
BOOL CMqttParser::ParserPublish(MqttFrameNode* pNode)
{
    CBuffer* pBuf = pNode->pBuffer;
    const BYTE byQos = pNode->GetQos();
    pBuf->Skip(pNode->dwHeaderLen);
    WORD wTopicLen = 0;
    if (!ReadLength(Cursor(pBuf), &wTopicLen, pBuf->GetRemainLen())) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserPublish, ReadLength wTopicLength Failed", m_iIndex);
        return FALSE;
    }
    // The limit itself is refused, so an accepted topic and its terminator fit into szTopic below.
    if (wTopicLen >= MQTT_MAX_TOPIC_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserPublish, Invalid dwTopicLength[%d]", m_iIndex,
                        wTopicLen);
        return FALSE;
    }
    pBuf->Skip(2);
    pNode->dwFirstOffset = pBuf->GetReadPos();
    pNode->dwFirstLen = wTopicLen;
    pBuf->Skip(wTopicLen);
    // QoS 0 carries no identifier, so the node reports 0.
    pNode->wMessageID = 0;
    if (byQos > 0) {
        if (pBuf->GetRemainLen() < 2) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CMqttParser::ParserPublish, Invalid Package without requested wMessageID", m_iIndex);
            return FALSE;
        }
        pNode->wMessageID = ReadU16(pBuf->GetPtr(0));
        pBuf->Skip(2);
    }
    pNode->dwSecondOffset = pBuf->GetReadPos();
    // The payload has no length field; it is whatever remains of the frame, possibly 0 bytes.
    pNode->dwSecondLen = pBuf->GetRemainLen();

    char szTopic[MQTT_MAX_TOPIC_LEN];
    CopyText(szTopic, sizeof(szTopic), pBuf->GetData() + pNode->dwFirstOffset, wTopicLen);
    LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttParser::ParserPublish, wMessageID[0x%X], szTopic[%s]", m_iIndex,
                       pNode->wMessageID, szTopic);
    return TRUE;
}

// Takes the message identifier and the topic filter that follows it, the filter being recorded as
// first field.
BOOL CMqttParser::ParserSubscribe(MqttFrameNode* pNode)
{
    CBuffer* pBuf = pNode->pBuffer;
    pBuf->Skip(pNode->dwHeaderLen);
    if (pBuf->GetRemainLen() < 2) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserSubscribe, Invalid Package without requested wMessageID",
                        m_iIndex);
        return FALSE;
    }
    pNode->wMessageID = ReadU16(pBuf->GetPtr(0));
    pBuf->Skip(2);
    WORD wFilterLen = 0;
    if (!ReadLength(Cursor(pBuf), &wFilterLen, pBuf->GetRemainLen())) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserSubscribe, ReadLength wTopicFilterLength Failed",
                        m_iIndex);
        return FALSE;
    }
    if (wFilterLen >= MQTT_MAX_FILTER_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserSubscribe, Invalid dwTopicLength[%d]", m_iIndex,
                        wFilterLen);
        return FALSE;
    }
    pBuf->Skip(2);
    pNode->dwFirstOffset = pBuf->GetReadPos();
    pNode->dwFirstLen = wFilterLen;
    pBuf->Skip(wFilterLen);
    // The requested QoS must be present and be 1.
    const int32_t iQos = pBuf->GetRemainLen() >= 1 ? pBuf->GetByte(0) : -1;
    // A missing QoS byte was turned into -1, so absence and a wrong value are refused by the same
    // test.
    if (iQos != 1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserSubscribe, Invalid byQos[%d], dwTopicLength[%d]",
                        m_iIndex, iQos, wFilterLen);
        return FALSE;
    }
    char szTopic[MQTT_MAX_TOPIC_LEN];
    // CopyText cuts a filter longer than the topic buffer, which affects the log line only.
    CopyText(szTopic, sizeof(szTopic), pBuf->GetData() + pNode->dwFirstOffset, wFilterLen);
    LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttParser::ParserSubscribe, szTopic[%s]", m_iIndex, szTopic);
    return TRUE;
}

BOOL CMqttParser::ParserUnSubscribe(MqttFrameNode* pNode)
{
    CBuffer* pBuf = pNode->pBuffer;
    pBuf->Skip(pNode->dwHeaderLen);
    if (pBuf->GetRemainLen() < 2) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttParser::ParserUnSubscribe, Invalid Package without requested wMessageID", m_iIndex);
        return FALSE;
    }
    // The identifier is all that is kept; the node's offsets are left unchanged.
    pNode->wMessageID = ReadU16(pBuf->GetPtr(0));
    return TRUE;
}

BOOL CMqttParser::ParserPingReq(MqttFrameNode* pNode)
{
    const BYTE byHeader = pNode->pBuffer->GetByte(0);
    // The low four bits are reserved and have to be 0, so 0xC0 is the one accepted first byte.
    if ((byHeader & 0x0F) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserPingReq, Invalid byMqttHeader[%d]", m_iIndex, byHeader);
        return FALSE;
    }
    return TRUE;
}

BOOL CMqttParser::ParserDisconnect(MqttFrameNode* pNode)
{
    const BYTE byHeader = pNode->pBuffer->GetByte(0);
    if ((byHeader & 0x0F) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserDisconnect, Invalid byMqttHeader[%d]", m_iIndex,
                        byHeader);
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttParser::ParserDisconnect", m_iIndex);
    return TRUE;
}

// Copies a field into a fixed array of n bytes. A field that does not lie within the received data
// gives all zeros instead of a partial copy. When the field has n or more bytes without a zero
// among them, no terminator is written, so a caller needing one must keep a byte for it.
void CMqttParser::CopyField(const MqttFrameNode* pNode, DWORD dwOffset, DWORD dwLen, char* pDest, WORD n)
{
    if (pDest == nullptr || n == 0) return;
    const BYTE* pSrc = nullptr;
    if (pNode != nullptr && pNode->pBuffer != nullptr && pNode->pBuffer->GetData() != nullptr &&
        static_cast<uint64_t>(dwOffset) + dwLen <= pNode->pBuffer->GetDataLen())
        pSrc = pNode->pBuffer->GetData() + dwOffset;
    if (pSrc == nullptr) {
        memset(pDest, 0, n);
        return;
    }
    // At most n and at most the field's bytes, stopping at a zero byte; the rest of
    // the n bytes is zero-filled.
    DWORD dwCount = dwLen < n ? dwLen : n;
    DWORD i = 0;
    // For the six bytes "dev1", 0, "x" and n = 8, the copy stops after "dev1" and the remaining
    // four bytes become 0.
    for (; i < dwCount && pSrc[i] != 0; ++i) pDest[i] = static_cast<char>(pSrc[i]);
    for (; i < n; ++i) pDest[i] = 0;
}

// Gives the user name when the client sent an empty identifier, because ParserConnectData
// redirects the first field. A null node leaves pDest untouched.
void CMqttParser::GetClientId(const MqttFrameNode* pNode, char* pDest, WORD n)
{
    if (pNode == nullptr) return;
    CopyField(pNode, pNode->dwFirstOffset, pNode->dwFirstLen, pDest, n);
}

// Valid after ParserConnectData succeeded; the other parsers do not fill the third field.
void CMqttParser::GetUserName(const MqttFrameNode* pNode, char* pDest, WORD n)
{
    if (pNode == nullptr) return;
    CopyField(pNode, pNode->dwThirdOffset, pNode->dwThirdLen, pDest, n);
}

// The counterpart of DecodeRemainLength: 321 is written as 0xC1 0x02 and the result is 2. pOut
// needs four bytes for values up to 268435455, the MQTT maximum; a larger DWORD would take five.
DWORD MqttEncodeRemainLength(BYTE* pOut, DWORD dwValue)
{
    DWORD n = 0;
    // The test comes at the end so that the value 0 still produces its one byte.
    do {
        BYTE by = static_cast<BYTE>(dwValue & 0x7F);
        dwValue >>= 7;
        if (dwValue != 0) by |= 0x80;
        pOut[n++] = by;
    } while (dwValue != 0);
    return n;
}

}  // namespace Kavrin
