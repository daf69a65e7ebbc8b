// MQTT framing: buffers, stream cutting (incl. the frame-size bound), remaining
// lengths, CONNECT rules, per-type parsing and the remaining-length encoder.
#include <set>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/mqtt/MqttParser.h"
#include "mqtt_test_helpers.h"

using namespace Kavrin;
using namespace mqtttest;

namespace {

// Every frame the parser queued, as bytes and header length.
struct Taken {
    Bytes bytes;
    DWORD dwHeaderLen;
    bool operator==(const Taken& o) const { return bytes == o.bytes && dwHeaderLen == o.dwHeaderLen; }
};

std::vector<Taken> TakeAll(CMqttParser& parser)
{
    std::vector<Taken> out;
    for (;;) {
        MqttFrameNode node;
        parser.GetFrame(&node);
        if (node.pBuffer == nullptr) break;
        out.push_back(
            {Bytes(node.pBuffer->GetData(), node.pBuffer->GetData() + node.pBuffer->GetDataLen()), node.dwHeaderLen});
        delete node.pBuffer;
    }
    return out;
}

// A parser holding exactly one frame; the node is released by the fixture.
class OneFrame {
public:
    explicit OneFrame(const Bytes& frame)
    {
        EXPECT_TRUE(m_parser.ParseByteStream(frame.data(), static_cast<DWORD>(frame.size())));
        m_parser.GetFrame(&m_node);
        EXPECT_NE(m_node.pBuffer, nullptr);
    }
    ~OneFrame() { delete m_node.pBuffer; }
    CMqttParser m_parser;
    MqttFrameNode m_node;
};

std::string Field(const MqttFrameNode& n, DWORD off, DWORD len)
{
    return std::string(reinterpret_cast<const char*>(n.pBuffer->GetData() + off), len);
}

}  // namespace

// ---------------------------------------------------------------------------
// CBuffer

TEST(MqttBuffer, WriteSkipAndPointersStayInside)
{
    CBuffer buf(8);
    ASSERT_TRUE(buf.IsValid());
    EXPECT_EQ(buf.GetSize(), 8u);
    for (DWORD i = 0; i < 8; ++i) EXPECT_EQ(buf.GetData()[i], 0) << "zero-filled";
    EXPECT_TRUE(buf.Write("abcde", 5));
    EXPECT_FALSE(buf.Write("1234", 4)) << "would pass the capacity";
    EXPECT_EQ(buf.GetDataLen(), 5u);
    EXPECT_FALSE(buf.Write(nullptr, 1));
    EXPECT_EQ(buf.GetRemainLen(), 5u);
    buf.Skip(2);
    EXPECT_EQ(buf.GetByte(0), 'c');
    EXPECT_EQ(buf.GetRemainLen(), 3u);
    buf.Skip(100);
    EXPECT_EQ(buf.GetReadPos(), 5u) << "never past the write position";
    EXPECT_EQ(buf.GetRemainLen(), 0u);
    EXPECT_NE(buf.GetPtr(2), nullptr);
    EXPECT_EQ(buf.GetPtr(3), nullptr) << "at the capacity";
    EXPECT_EQ(buf.GetByte(3), 0);
    buf.ResetRead();
    EXPECT_EQ(buf.GetPtr(0), buf.GetData());

    CBuffer empty(0);
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.GetPtr(0), nullptr);
    EXPECT_FALSE(empty.Write("a", 1));
}

TEST(MqttBuffer, CopyAndSwap)
{
    CBuffer a(6);
    a.Write("xyz", 3);
    a.Skip(1);
    CBuffer b(a);
    ASSERT_TRUE(b.IsValid());
    EXPECT_NE(a.GetData(), b.GetData());
    EXPECT_EQ(b.GetSize(), 6u);
    EXPECT_EQ(b.GetDataLen(), 3u);
    EXPECT_EQ(b.GetReadPos(), 1u);
    EXPECT_EQ(memcmp(a.GetData(), b.GetData(), 6), 0);

    CBuffer c(2);
    c.Write("q", 1);
    BYTE* pA = a.GetData();
    a.Swap(c);
    EXPECT_EQ(c.GetData(), pA);
    EXPECT_EQ(c.GetSize(), 6u);
    EXPECT_EQ(c.GetReadPos(), 1u);
    EXPECT_EQ(a.GetSize(), 2u);
    EXPECT_EQ(a.GetDataLen(), 1u);
    EXPECT_EQ(a.GetReadPos(), 0u);
}

// ---------------------------------------------------------------------------
// Remaining length

TEST(MqttRemainLength, DecodeTable)
{
    struct Case {
        Bytes header;
        int32_t iResult;
        DWORD dwRemain;
        DWORD dwHeaderLen;
    } cases[] = {
        {{0x30}, 0, 0, 0},
        {{0xC0, 0x00}, 1, 0, 2},
        {{0x30, 0x7F}, 1, 127, 2},
        {{0x30, 0x80}, 0, 0, 0},
        {{0x30, 0x80, 0x01}, 1, 128, 3},
        {{0x30, 0xC8, 0x01}, 1, 200, 3},
        {{0x30, 0xFF, 0x7F}, 1, 16383, 3},
        {{0x30, 0x80, 0x80}, 0, 0, 0},
        {{0x30, 0x80, 0x80, 0x01}, 1, 16384, 4},
        {{0x30, 0xFF, 0xFF, 0x7F}, 1, 2097151, 4},
        {{0x30, 0x80, 0x80, 0x80}, 0, 0, 0},
        {{0x30, 0x80, 0x80, 0x80, 0x01}, 1, 2097152, 5},
        {{0x30, 0xFF, 0xFF, 0xFF, 0x7F}, 1, 268435455, 5},
        {{0x30, 0x80, 0x80, 0x80, 0x80}, -1, 0, 0},
    };
    for (const auto& c : cases) {
        DWORD dwRemain = 0, dwHeader = 0;
        int32_t iRet =
            CMqttParser::DecodeRemainLength(c.header.data(), static_cast<DWORD>(c.header.size()), &dwRemain, &dwHeader);
        SCOPED_TRACE(testing::Message() << "header size " << c.header.size() << " last 0x" << std::hex
                                        << int(c.header.back()));
        EXPECT_EQ(iRet, c.iResult);
        if (iRet == 1) {
            EXPECT_EQ(dwRemain, c.dwRemain);
            EXPECT_EQ(dwHeader, c.dwHeaderLen);
        }
    }
}

TEST(MqttRemainLength, EncodeTableAndRoundTrip)
{
    struct Case {
        DWORD dwValue;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {2, {0x02}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {200, {0xC8, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        BYTE out[8] = {0};
        DWORD n = MqttEncodeRemainLength(out, c.dwValue);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.dwValue;
        Bytes header{0x30};
        header.insert(header.end(), out, out + n);
        DWORD dwRemain = 0, dwHeader = 0;
        ASSERT_EQ(
            CMqttParser::DecodeRemainLength(header.data(), static_cast<DWORD>(header.size()), &dwRemain, &dwHeader), 1);
        EXPECT_EQ(dwRemain, c.dwValue);
        EXPECT_EQ(dwHeader, n + 1);
    }
}

// ---------------------------------------------------------------------------
// Cutting the stream

TEST(MqttStream, OneBytePerCallEqualsOneBlock)
{
    const Bytes stream = Cat({ConnectFrame({}), PublishFrame("a/b", Bytes(300, 'x'), 1, 5), Bytes{0xC0, 0x00},
                              SubscribeFrame("t/#"), Bytes{0xE0, 0x00}});
    CMqttParser whole;
    ASSERT_TRUE(whole.ParseByteStream(stream.data(), static_cast<DWORD>(stream.size())));
    EXPECT_EQ(whole.GetFrameCount(), 5u);
    auto a = TakeAll(whole);

    CMqttParser bytewise;
    for (uint8_t by : stream) ASSERT_TRUE(bytewise.ParseByteStream(&by, 1));
    auto b = TakeAll(bytewise);

    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[1].dwHeaderLen, 3u) << "300-byte PUBLISH has a two-byte length";
    EXPECT_EQ(a[2].bytes, (Bytes{0xC0, 0x00}));
    EXPECT_EQ(Cat({a[0].bytes, a[1].bytes, a[2].bytes, a[3].bytes, a[4].bytes}), stream);
}

TEST(MqttStream, PingReqCompleteAfterSecondByte)
{
    CMqttParser parser;
    const BYTE first = 0xC0, second = 0x00;
    ASSERT_TRUE(parser.ParseByteStream(&first, 1));
    EXPECT_EQ(parser.GetFrameCount(), 0u);
    ASSERT_TRUE(parser.ParseByteStream(&second, 1));
    ASSERT_EQ(parser.GetFrameCount(), 1u);
    auto frames = TakeAll(parser);
    EXPECT_EQ(frames[0].bytes, (Bytes{0xC0, 0x00}));
    EXPECT_EQ(frames[0].dwHeaderLen, 2u);
}

// A fifth length byte with bit 7 set refuses the stream, whether the header comes whole
// or a byte at a time: nothing behind it is framed.
TEST(MqttStream, MalformedFifthLengthByteRefusesTheStream)
{
    const Bytes stream = Cat({Bytes{0xC0, 0x00}, Bytes{0x30, 0x80, 0x80, 0x80, 0x80}, Bytes{0xC0, 0x00}});
    {
        CMqttParser parser;
        CoreBase_SetLastError(0);
        DWORD dwUsed = 0;
        EXPECT_FALSE(parser.ParseByteStreamEx(stream.data(), static_cast<DWORD>(stream.size()), &dwUsed, FALSE));
        EXPECT_EQ(CoreBase_GetLastError(), 11u);
        EXPECT_EQ(dwUsed, 7u) << "stops at the fifth length byte";
        auto frames = TakeAll(parser);
        ASSERT_EQ(frames.size(), 1u) << "the frame before it stands";
        EXPECT_FALSE(parser.InFrame());
    }
    {
        CMqttParser parser;
        BOOL bOk = TRUE;
        size_t i = 0;
        for (; i < stream.size() && bOk; i++) bOk = parser.ParseByteStream(&stream[i], 1);
        EXPECT_FALSE(bOk);
        EXPECT_EQ(i, 7u);
    }
}

TEST(MqttStream, EmptyQueueGivesZeroNode)
{
    CMqttParser parser;
    MqttFrameNode node;
    memset(&node, 0xAB, sizeof(node));
    parser.GetFrame(&node);
    MqttFrameNode zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&node, &zero, sizeof(node)), 0);
}

TEST(MqttStream, ResetDropsPartialAndQueuedFrames)
{
    CMqttParser parser;
    const Bytes stream = Cat({Bytes{0xC0, 0x00}, PublishFrame("t", Bytes(50, 'p'))});
    // Everything but the last byte: one frame queued, one partial.
    ASSERT_TRUE(parser.ParseByteStream(stream.data(), static_cast<DWORD>(stream.size() - 1)));
    EXPECT_EQ(parser.GetFrameCount(), 1u);
    parser.Reset();
    EXPECT_EQ(parser.GetFrameCount(), 0u);
    // The parser starts clean: the last byte alone is the start of a new header.
    const Bytes ping{0xC0, 0x00};
    ASSERT_TRUE(parser.ParseByteStream(ping.data(), 2));
    auto frames = TakeAll(parser);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, ping);
}

TEST(MqttStream, StopAfterFrameLeavesTheRest)
{
    const Bytes stream = Cat({Bytes{0xC0, 0x00}, Bytes{0xE0, 0x00}, Bytes{0xC0}});
    CMqttParser parser;
    DWORD dwUsed = 0;
    ASSERT_TRUE(parser.ParseByteStreamEx(stream.data(), static_cast<DWORD>(stream.size()), &dwUsed, TRUE));
    EXPECT_EQ(dwUsed, 2u);
    EXPECT_EQ(parser.GetFrameCount(), 1u);
    ASSERT_TRUE(parser.ParseByteStreamEx(stream.data() + 2, static_cast<DWORD>(stream.size() - 2), &dwUsed, TRUE));
    EXPECT_EQ(dwUsed, 2u);
    ASSERT_TRUE(parser.ParseByteStreamEx(stream.data() + 4, 1, &dwUsed, TRUE));
    EXPECT_EQ(dwUsed, 1u);
    EXPECT_EQ(parser.GetFrameCount(), 2u);
}

// A peer announcing a huge frame must not make the parser allocate it.
TEST(MqttStream, FrameSizeBound)
{
    struct Case {
        DWORD dwLimit;
        DWORD dwRemain;
        bool bAccepted;
    } cases[] = {
        {MQTT_MAX_FRAME_BEFORE_CONNECT, MQTT_MAX_FRAME_BEFORE_CONNECT - 4, true},   // frame exactly 64 KiB
        {MQTT_MAX_FRAME_BEFORE_CONNECT, MQTT_MAX_FRAME_BEFORE_CONNECT - 3, false},  // one byte more
        {MQTT_MAX_FRAME_BEFORE_CONNECT, MQTT_MAX_REMAIN_LEN, false},
        {MQTT_MAX_FRAME_LEN, 1024 * 1024, true},
        {MQTT_MAX_FRAME_LEN, MQTT_MAX_FRAME_LEN - 5, true},  // five header bytes
        {MQTT_MAX_FRAME_LEN, MQTT_MAX_FRAME_LEN - 4, false},
        {MQTT_MAX_FRAME_LEN, MQTT_MAX_REMAIN_LEN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.dwLimit << " remain " << c.dwRemain);
        CMqttParser parser;
        EXPECT_EQ(parser.GetMaxFrameLen(), MQTT_MAX_FRAME_BEFORE_CONNECT) << "bounded from the start";
        parser.SetMaxFrameLen(c.dwLimit);
        Bytes header{0x30};
        PutLen(header, c.dwRemain);
        ASSERT_EQ(header.size(), 4u + (c.dwRemain >= 2097152 ? 1u : 0u));
        CoreBase_SetLastError(0);
        DWORD dwUsed = 0;
        BOOL bRet = parser.ParseByteStreamEx(header.data(), static_cast<DWORD>(header.size()), &dwUsed, FALSE);
        EXPECT_EQ(bRet != 0, c.bAccepted);
        if (!c.bAccepted) {
            EXPECT_EQ(CoreBase_GetLastError(), 11u);
            EXPECT_EQ(dwUsed, header.size());
        } else {
            // The body follows in pieces and completes one frame.
            Bytes body(c.dwRemain, 'z');
            ASSERT_TRUE(parser.ParseByteStream(body.data(), static_cast<DWORD>(body.size())));
            EXPECT_EQ(parser.GetFrameCount(), 1u);
        }
    }
}

// A frame's buffer grows with the bytes that arrived (a step, then doubling, never past
// the declared length), and only an incomplete frame holds the process-wide budget.
TEST(MqttStream, BufferGrowsWithTheBytesReceived)
{
    const uint64_t ullBase = CMqttParser::GetFrameBytesHeld();
    CMqttParser parser;
    parser.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
    parser.SetTrusted(TRUE);
    const DWORD dwRemain = 16u * 1024 * 1024;  // announced, far from sent
    Bytes header{0x30};
    PutLen(header, dwRemain);
    ASSERT_TRUE(parser.ParseByteStream(header.data(), static_cast<DWORD>(header.size())));
    EXPECT_EQ(CMqttParser::GetFrameBytesHeld() - ullBase, MQTT_FRAME_BUFFER_STEP) << "a step, not 16 MiB";
    struct Step {
        DWORD dwSend;
        uint64_t ullHeld;
    } steps[] = {{1000, 4096}, {3000, 4096}, {100, 8192}, {8192, 16384}, {40000, 52297}};
    for (const auto& st : steps) {
        Bytes chunk(st.dwSend, 'p');
        ASSERT_TRUE(parser.ParseByteStream(chunk.data(), st.dwSend));
        EXPECT_EQ(CMqttParser::GetFrameBytesHeld() - ullBase, st.ullHeld) << st.dwSend;
    }
    parser.Reset();
    EXPECT_EQ(CMqttParser::GetFrameBytesHeld(), ullBase) << "a dropped frame gives its bytes back";

    // A small frame takes exactly its length, and gives it back once complete.
    Bytes ping{0xC0, 0x00};
    ASSERT_TRUE(parser.ParseByteStream(ping.data(), 2));
    EXPECT_EQ(parser.GetFrameCount(), 1u);
    EXPECT_EQ(CMqttParser::GetFrameBytesHeld(), ullBase);
}

// Frame buffers are not cleared: that is sound only while a complete frame's buffer
// holds its frame and nothing else, whatever the sizes and the cuts of the stream.
TEST(MqttStream, CompleteFrameFillsItsWholeBuffer)
{
    struct Case {
        DWORD dwBody;
        DWORD dwPiece;
    } cases[] = {{0, 1}, {10, 3}, {4093, 4096}, {4094, 100}, {70000, 32768}, {200 * 1024, 1000}, {200 * 1024, 65536}};
    for (const auto& c : cases) {
        CMqttParser parser;
        parser.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
        Bytes frame{0x30};
        PutLen(frame, c.dwBody);
        const size_t nHeader = frame.size();
        for (DWORD i = 0; i < c.dwBody; ++i) frame.push_back(static_cast<BYTE>(i * 7 + 1));
        for (size_t off = 0; off < frame.size(); off += c.dwPiece) {
            const DWORD n = static_cast<DWORD>(std::min<size_t>(c.dwPiece, frame.size() - off));
            ASSERT_TRUE(parser.ParseByteStream(frame.data() + off, n));
        }
        MqttFrameNode node;
        parser.GetFrame(&node);
        ASSERT_NE(node.pBuffer, nullptr) << c.dwBody;
        EXPECT_EQ(node.pBuffer->GetSize(), frame.size()) << c.dwBody << "/" << c.dwPiece;
        EXPECT_EQ(node.pBuffer->GetDataLen(), frame.size()) << c.dwBody << "/" << c.dwPiece;
        EXPECT_EQ(node.dwHeaderLen, nHeader);
        EXPECT_EQ(memcmp(node.pBuffer->GetData(), frame.data(), frame.size()), 0) << c.dwBody << "/" << c.dwPiece;
        delete node.pBuffer;
    }
}

// The rest of a frame received straight into its buffer (as the session's link does)
// gives the same frame as the bytes handed over, and holds no more than they would.
TEST(MqttStream, DirectTargetTakesTheRestOfTheFrameInPlace)
{
    struct Case {
        DWORD dwBody;
        DWORD dwFirst;    // bytes handed over before the direct receives
        DWORD dwRecv;     // most bytes one direct receive gets
        DWORD dwWaiting;  // most bytes said to wait in the socket (0: not known)
    } cases[] = {{100, 2, 1, 0},
                 {5000, 3, 100000, 0},
                 {200 * 1024, 32768, 100000, 0},
                 {200 * 1024, 5, 7000, 0},
                 {64 * 1024, 64 * 1024 + 4, 1, 0},
                 {200 * 1024, 32768, 1 << 20, 1 << 20},
                 {200 * 1024, 4096, 9000, 50000}};
    for (const auto& c : cases) {
        CMqttParser parser;
        parser.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
        Bytes frame{0x32};
        PutLen(frame, c.dwBody);
        for (DWORD i = 0; i < c.dwBody; ++i) frame.push_back(static_cast<BYTE>(i * 13 + 5));
        Bytes trailer{0xC0, 0x00};  // a PINGREQ behind it, handed over as usual
        const uint64_t ullBase = CMqttParser::GetFrameBytesHeld();
        DWORD dwLen = 0;
        EXPECT_EQ(parser.GetDirectTarget(0, &dwLen), nullptr) << "no frame begun";
        EXPECT_EQ(dwLen, 0u);
        const DWORD dwFirst = std::min<DWORD>(c.dwFirst, static_cast<DWORD>(frame.size()));
        ASSERT_TRUE(parser.ParseByteStream(frame.data(), dwFirst));
        size_t off = dwFirst;
        int iReceives = 0;
        while (off < frame.size()) {
            const DWORD dwWaiting = static_cast<DWORD>(std::min<size_t>(c.dwWaiting, frame.size() - off));
            BYTE* pTarget = parser.GetDirectTarget(dwWaiting, &dwLen);
            ASSERT_NE(pTarget, nullptr) << c.dwBody << " at " << off;
            ASSERT_GT(dwLen, 0u);
            ASSERT_LE(off + dwLen, frame.size()) << "never past the frame";
            const DWORD n = std::min(dwLen, c.dwRecv);
            memcpy(pTarget, frame.data() + off, n);
            ASSERT_TRUE(parser.ParseByteStream(pTarget, n));
            ++iReceives;
            // What a copy of the same bytes would hold (a step, or at most twice what came),
            // or what arrived with what was said to wait.
            EXPECT_LE(CMqttParser::GetFrameBytesHeld() - ullBase,
                      std::max<uint64_t>({MQTT_FRAME_BUFFER_STEP, 2 * off, off + dwWaiting}))
                << c.dwBody << " at " << off;
            off += n;
        }
        if (c.dwWaiting >= c.dwBody) {
            EXPECT_EQ(iReceives, 1) << "all that waits, in one receive";
        }
        EXPECT_EQ(parser.GetDirectTarget(0, &dwLen), nullptr) << "the frame is complete";
        ASSERT_TRUE(parser.ParseByteStream(trailer.data(), static_cast<DWORD>(trailer.size())));
        const std::vector<Taken> got = TakeAll(parser);
        ASSERT_EQ(got.size(), 2u) << c.dwBody;
        EXPECT_TRUE(got[0].bytes == frame) << c.dwBody << "/" << c.dwFirst << "/" << c.dwRecv;
        EXPECT_TRUE(got[1].bytes == trailer);
        EXPECT_EQ(CMqttParser::GetFrameBytesHeld(), ullBase);
    }
}

// Before its CONNECT was accepted a peer holds little more than what it sent: a frame
// announced at the pre-CONNECT limit and half sent, by direct receives or by chunks,
// holds at most a step beyond the bytes that came, never the whole frame.
TEST(MqttStream, BeforeConnectBufferHoldsLittleMoreThanArrived)
{
    for (const bool bDirect : {false, true}) {
        SCOPED_TRACE(bDirect ? "direct receives" : "chunks");
        const uint64_t ullBase = CMqttParser::GetFrameBytesHeld();
        CMqttParser parser;
        Bytes header{0x10};
        PutLen(header, MQTT_MAX_FRAME_BEFORE_CONNECT - 4);
        ASSERT_TRUE(parser.ParseByteStream(header.data(), static_cast<DWORD>(header.size())));
        size_t sent = header.size();
        Bytes chunk(1000, 'c');
        while (sent < MQTT_MAX_FRAME_BEFORE_CONNECT / 2) {
            if (bDirect) {
                DWORD dwLen = 0;
                BYTE* pTarget = parser.GetDirectTarget(0, &dwLen);
                ASSERT_NE(pTarget, nullptr);
                const DWORD n = std::min<DWORD>(dwLen, 1000);
                memset(pTarget, 'c', n);
                ASSERT_TRUE(parser.ParseByteStream(pTarget, n));
                sent += n;
            } else {
                ASSERT_TRUE(parser.ParseByteStream(chunk.data(), static_cast<DWORD>(chunk.size())));
                sent += chunk.size();
            }
            ASSERT_LE(CMqttParser::GetFrameBytesHeld() - ullBase, sent + MQTT_FRAME_BUFFER_STEP) << sent;
        }
        EXPECT_EQ(parser.GetFrameCount(), 0u);
    }
}

// A full budget: frames up to a connection's share still pass, connected or not; a
// connected device's share past the budget has the largest holder that is not connected
// give way, once. Frames larger than the share are refused, and the refusal of one that
// is not connected makes no one give way.
TEST(MqttStream, FullBudgetLeavesEveryConnectionItsShare)
{
    const uint64_t ullBase = CMqttParser::GetFrameBytesHeld();
    CMqttParser::SetFrameBudget(ullBase + 256 * 1024);
    std::vector<std::unique_ptr<CMqttParser>> holders;
    Bytes header{0x10};
    PutLen(header, MQTT_MAX_FRAME_BEFORE_CONNECT - 4);
    Bytes part(16 * 1024, 'h');
    // Unconnected peers fill the budget, the first holding more than the others; shares of
    // small frames take it past the full.
    for (int i = 0; CMqttParser::GetFrameBytesHeld() - ullBase + 40 * 1024 <= 256 * 1024; i++) {
        holders.push_back(std::make_unique<CMqttParser>(i));
        ASSERT_TRUE(holders.back()->ParseByteStream(header.data(), static_cast<DWORD>(header.size())));
        ASSERT_TRUE(holders.back()->ParseByteStream(part.data(), static_cast<DWORD>(part.size())));
    }
    CMqttParser* pBiggest = holders.front().get();
    ASSERT_TRUE(pBiggest->ParseByteStream(part.data(), static_cast<DWORD>(part.size())));
    std::vector<std::unique_ptr<CMqttParser>> shares;
    const Bytes smallHead{0x10, 0x80, 0x30};  // 6144 bytes announced
    while (CMqttParser::GetFrameBytesHeld() - ullBase <= 256 * 1024) {
        shares.push_back(std::make_unique<CMqttParser>(200));
        ASSERT_TRUE(shares.back()->ParseByteStream(smallHead.data(), static_cast<DWORD>(smallHead.size())));
    }
    // An unconnected peer with a larger frame is refused, and makes no one give way.
    {
        CMqttParser late(98);
        CoreBase_SetLastError(0);
        EXPECT_FALSE(late.ParseByteStream(header.data(), static_cast<DWORD>(header.size())) &&
                     late.ParseByteStream(part.data(), static_cast<DWORD>(part.size())));
        EXPECT_EQ(CoreBase_GetLastError(), 11u);
        for (auto& h : holders) EXPECT_FALSE(h->MustGiveWay());
    }
    // A CONNECT of ordinary size still passes.
    {
        CMqttParser newcomer(97);
        const Bytes connect = Cat({Bytes{0x10, 0xE8, 0x07}, Bytes(1000, 'c')});
        EXPECT_TRUE(newcomer.ParseByteStream(connect.data(), static_cast<DWORD>(connect.size())));
        EXPECT_EQ(newcomer.GetFrameCount(), 1u);
    }
    for (auto& h : holders) EXPECT_FALSE(h->MustGiveWay()) << "an unconnected share makes no one give way";
    CMqttParser connected(99);
    connected.SetTrusted(TRUE);
    connected.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
    const Bytes small = Cat({Bytes{0x32, 0xF0, 0x07}, Bytes(1008, 's')});
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(connected.ParseByteStream(small.data(), 500)) << i;
        ASSERT_TRUE(connected.ParseByteStream(small.data() + 500, static_cast<DWORD>(small.size() - 500))) << i;
        EXPECT_EQ(connected.GetFrameCount(), static_cast<DWORD>(i + 1));
    }
    int iGiveWay = 0;
    for (auto& h : holders) iGiveWay += h->MustGiveWay() ? 1 : 0;
    EXPECT_TRUE(pBiggest->MustGiveWay()) << "the largest holder";
    EXPECT_EQ(iGiveWay, 3) << "one for each share past the budget";
    EXPECT_FALSE(connected.MustGiveWay());
    // A frame larger than the share does not fit a full budget, connected or not.
    Bytes big{0x30};
    PutLen(big, 1024 * 1024);
    const Bytes rest(64 * 1024, 'b');
    EXPECT_FALSE(connected.ParseByteStream(big.data(), static_cast<DWORD>(big.size())) &&
                 connected.ParseByteStream(rest.data(), static_cast<DWORD>(rest.size())));
    holders.clear();
    shares.clear();
    connected.Reset();
    EXPECT_EQ(CMqttParser::GetFrameBytesHeld(), ullBase);
    CMqttParser::SetFrameBudget(0);
}

// A frame takes its whole buffer at once, and keeps it, as soon as that holds no more than
// twice what arrived of it, or what arrived with what is known to wait behind it: the
// bytes that came are then never copied again, and a peer still holds only what it sent.
TEST(MqttStream, WholeFrameBufferOnceEnoughOfItArrived)
{
    struct Case {
        DWORD dwBody;
        DWORD dwFirst;    // handed over with the header
        DWORD dwBehind;   // said to wait behind the first bytes
        DWORD dwRecv;     // most bytes one direct receive gets
        DWORD dwWaiting;  // said to wait before each direct receive
    } cases[] = {
        {200 * 1024, 32768, 200 * 1024, 1 << 20, 0},  // all of it waits
        {200 * 1024, 32768, 168 * 1024, 1 << 20, 0},  // exactly the rest waits
        {64 * 1024, 40000, 0, 1 << 20, 0},            // more than half came at once
        {200 * 1024, 32768, 0, 40000, 0},             // grows, then the whole frame early
        {200 * 1024, 32768, 60000, 40000, 60000},     // partly known
        {100, 3, 1000, 1, 0},                         // the header cut, one byte at a time
    };
    // A QoS 1 PUBLISH of dwBody bytes after its fixed header.
    auto Publish = [](DWORD dwBody) {
        Bytes b{0x32};
        PutLen(b, dwBody);
        for (DWORD i = 0; i < dwBody; ++i) b.push_back(static_cast<BYTE>(i * 11 + 3));
        return b;
    };
    for (const auto& c : cases) {
        const Bytes frame = Publish(c.dwBody);
        CMqttParser parser;
        parser.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
        parser.SetTrusted(TRUE);
        const uint64_t ullBase = CMqttParser::GetFrameBytesHeld();
        const DWORD dwFirst = std::min<DWORD>(c.dwFirst, static_cast<DWORD>(frame.size()));
        DWORD dwUsed = 0;
        ASSERT_TRUE(parser.ParseByteStreamEx(frame.data(), dwFirst, &dwUsed, FALSE, c.dwBehind));
        EXPECT_EQ(dwUsed, dwFirst);
        const uint64_t ullHeld = CMqttParser::GetFrameBytesHeld() - ullBase;
        EXPECT_LE(ullHeld, std::max<uint64_t>({MQTT_FRAME_BUFFER_STEP, 2ull * dwFirst, (uint64_t)dwFirst + c.dwBehind}))
            << c.dwBody << "/" << c.dwFirst;
        const bool bAtOnce =
            (uint64_t)frame.size() <= std::max<uint64_t>(2ull * dwFirst, (uint64_t)dwFirst + c.dwBehind);
        if (bAtOnce) {
            EXPECT_EQ(ullHeld, frame.size()) << c.dwBody << "/" << c.dwFirst << ": the whole frame at once";
        }
        std::set<const BYTE*> buffers;
        size_t off = dwFirst;
        while (off < frame.size()) {
            DWORD dwLen = 0;
            const DWORD dwWaiting = static_cast<DWORD>(std::min<size_t>(c.dwWaiting, frame.size() - off));
            BYTE* pTarget = parser.GetDirectTarget(dwWaiting, &dwLen);
            ASSERT_NE(pTarget, nullptr) << c.dwBody << " at " << off;
            buffers.insert(pTarget - off);
            const DWORD n = std::min(dwLen, c.dwRecv);
            memcpy(pTarget, frame.data() + off, n);
            ASSERT_TRUE(parser.ParseByteStream(pTarget, n));
            EXPECT_LE(CMqttParser::GetFrameBytesHeld() - ullBase,
                      std::max<uint64_t>({MQTT_FRAME_BUFFER_STEP, 2 * off, off + dwWaiting}))
                << c.dwBody << " at " << off;
            off += n;
        }
        if (bAtOnce && dwFirst < frame.size()) {
            EXPECT_EQ(buffers.size(), 1u) << c.dwBody << "/" << c.dwFirst << ": the bytes that came, never moved";
        }
        const std::vector<Taken> got = TakeAll(parser);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].bytes == frame) << c.dwBody << "/" << c.dwFirst;
        EXPECT_EQ(CMqttParser::GetFrameBytesHeld(), ullBase);
    }
}

// A receiver that may wait is asked to wait for the rest of a large frame that cannot take
// its whole buffer yet, instead of growing under it; once the rest is there the whole
// frame is taken at once. Between frames, after a large one, only a fixed header is asked
// for. A receiver that may not wait gets a target as before.
TEST(MqttStream, LargeFrameRestIsWaitedForAndTakenWhole)
{
    struct Case {
        const char* pName;
        DWORD dwBody;
        DWORD dwFirst;    // handed over with the header
        DWORD dwWaiting;  // said to wait behind them
        BOOL bMayWait;
        bool bWaits;  // a wait is asked for
    } cases[] = {
        {"large, part of it there", 200 * 1024, 32768, 10000, TRUE, true},
        {"large, only the header there", 200 * 1024, 5, 0, TRUE, true},
        {"large, the rest there", 200 * 1024, 32768, 200 * 1024, TRUE, false},
        {"large, may not wait", 200 * 1024, 32768, 10000, FALSE, false},
        {"rest below the least worth waiting for", 20000, 8000, 0, TRUE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        Bytes frame{0x32};
        PutLen(frame, c.dwBody);
        for (DWORD i = 0; i < c.dwBody; ++i) frame.push_back(static_cast<BYTE>(i * 5 + 1));
        CMqttParser parser;
        parser.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
        const uint64_t ullBase = CMqttParser::GetFrameBytesHeld();
        DWORD dwUsed = 0;
        ASSERT_TRUE(parser.ParseByteStreamEx(frame.data(), c.dwFirst, &dwUsed, FALSE, c.dwWaiting));
        const uint64_t ullHeld = CMqttParser::GetFrameBytesHeld() - ullBase;
        DWORD dwLen = 0, dwWaitFor = 12345;
        BYTE* pTarget = parser.GetDirectTarget(c.dwWaiting, &dwLen, c.bMayWait ? &dwWaitFor : nullptr);
        if (c.bWaits) {
            EXPECT_EQ(nullptr, pTarget);
            EXPECT_EQ(frame.size() - c.dwFirst, dwWaitFor) << "the rest of the frame";
            EXPECT_EQ(ullHeld, CMqttParser::GetFrameBytesHeld() - ullBase) << "nothing grown while waiting";
        } else {
            ASSERT_NE(nullptr, pTarget);
            if (c.bMayWait) {
                EXPECT_EQ(0u, dwWaitFor);
            }
        }
        // The rest arrived: all of it waits, and the frame takes it in one receive.
        size_t off = c.dwFirst;
        int iReceives = 0;
        while (off < frame.size()) {
            const DWORD dwRest = static_cast<DWORD>(frame.size() - off);
            pTarget = parser.GetDirectTarget(dwRest, &dwLen, c.bMayWait ? &dwWaitFor : nullptr);
            ASSERT_NE(nullptr, pTarget) << "at " << off;
            memcpy(pTarget, frame.data() + off, dwLen);
            ASSERT_TRUE(parser.ParseByteStream(pTarget, dwLen));
            off += dwLen;
            ++iReceives;
        }
        EXPECT_EQ(1, iReceives);
        // Between frames: a fixed header after a large frame, the buffer's size otherwise.
        EXPECT_EQ(nullptr, parser.GetDirectTarget(0, &dwLen, &dwWaitFor));
        EXPECT_EQ(c.dwBody >= MQTT_FRAME_WAIT_MIN ? 5u : 0u, dwLen);
        const std::vector<Taken> got = TakeAll(parser);
        ASSERT_EQ(1u, got.size());
        EXPECT_TRUE(got[0].bytes == frame);
        EXPECT_EQ(ullBase, CMqttParser::GetFrameBytesHeld());
    }
}

// Holders of large incomplete frames come and go on several threads while a connected
// device in a tight budget keeps choosing who gives way; afterwards the one holder left
// is the one chosen, and the budget holds nothing of the parsers that are gone.
TEST(MqttStream, HoldersComeAndGoWhileOthersChooseWhoGivesWay)
{
    const uint64_t ullBase = CMqttParser::GetFrameBytesHeld();
    // A few holders fill it: the small shares are tight most of the time.
    CMqttParser::SetFrameBudget(ullBase + 48 * 1024);
    Bytes header{0x10};
    PutLen(header, MQTT_MAX_FRAME_BEFORE_CONNECT - 4);
    const Bytes part(16 * 1024, 'h');
    const Bytes small = Cat({Bytes{0x32, 0xF0, 0x07}, Bytes(1008, 's')});
    std::atomic<int> iChurning{4};
    std::atomic<bool> bChoosing{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            while (!bChoosing.load()) std::this_thread::yield();
            // Each thread keeps its last two holders: the oldest goes as a new one comes.
            std::unique_ptr<CMqttParser> kept[2];
            for (int i = 0; i < 2000; i++) {
                auto holder = std::make_unique<CMqttParser>(t * 1000 + i);
                // Refused when the budget is full: kept all the same, holding its step.
                if (holder->ParseByteStream(header.data(), static_cast<DWORD>(header.size())))
                    (void)holder->ParseByteStream(part.data(), static_cast<DWORD>(part.size()));
                kept[i % 2] = std::move(holder);
            }
            --iChurning;
        });
    }
    DWORD dwFrames = 0;
    threads.emplace_back([&] {
        CMqttParser connected(9999);
        connected.SetTrusted(TRUE);
        connected.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
        bChoosing.store(true);
        for (int i = 0; i < 300 || iChurning.load() > 0; i++) {
            if (!connected.ParseByteStream(small.data(), 500) ||
                !connected.ParseByteStream(small.data() + 500, static_cast<DWORD>(small.size() - 500)))
                break;
            MqttFrameNode node;
            connected.GetFrame(&node);
            if (node.pBuffer != nullptr) ++dwFrames;
            delete node.pBuffer;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_GE(dwFrames, 300u) << "a connection's share always passes";
    EXPECT_EQ(CMqttParser::GetFrameBytesHeld(), ullBase);

    CMqttParser last(1);
    ASSERT_TRUE(last.ParseByteStream(header.data(), static_cast<DWORD>(header.size())));
    ASSERT_TRUE(last.ParseByteStream(part.data(), static_cast<DWORD>(part.size())));
    // Tight from the next small share on.
    CMqttParser::SetFrameBudget(CMqttParser::GetFrameBytesHeld() + 2048);
    CMqttParser connected(2);
    connected.SetTrusted(TRUE);
    connected.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
    ASSERT_TRUE(connected.ParseByteStream(small.data(), static_cast<DWORD>(small.size())));
    EXPECT_TRUE(last.MustGiveWay());
    EXPECT_FALSE(connected.MustGiveWay());
    last.Reset();
    connected.Reset();
    EXPECT_EQ(CMqttParser::GetFrameBytesHeld(), ullBase);
    CMqttParser::SetFrameBudget(0);
}

TEST(MqttStream, FrameBudgetRefusesTheStepBeyondTheShareThatWouldPassIt)
{
    const uint64_t ullSaved = CMqttParser::GetFrameBudget();
    CMqttParser::SetFrameBudget(64 * 1024);
    Bytes header{0x30};
    PutLen(header, 1024 * 1024);
    CMqttParser a, b;
    a.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
    b.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
    Bytes chunk(62000, 'q');
    ASSERT_TRUE(a.ParseByteStream(header.data(), static_cast<DWORD>(header.size())));
    ASSERT_TRUE(a.ParseByteStream(chunk.data(), static_cast<DWORD>(chunk.size())));  // holds 62005 bytes
    ASSERT_TRUE(b.ParseByteStream(header.data(), 1));                                // header begun, nothing held
    // The first step is the connection's share: it passes a full budget, the next does not.
    ASSERT_TRUE(b.ParseByteStream(header.data() + 1, static_cast<DWORD>(header.size() - 1)));
    EXPECT_TRUE(b.InFrame());
    const Bytes more(MQTT_FRAME_SHARE, 'r');
    CoreBase_SetLastError(0);
    EXPECT_FALSE(b.ParseByteStream(more.data(), static_cast<DWORD>(more.size())));
    EXPECT_EQ(CoreBase_GetLastError(), 11u) << "refused like an oversize frame";
    EXPECT_FALSE(b.InFrame());
    // The first frame's next step passes the budget too; once it is gone, room again.
    EXPECT_FALSE(a.ParseByteStream(chunk.data(), static_cast<DWORD>(chunk.size())));
    EXPECT_EQ(CMqttParser::GetFrameBytesHeld(), 0u);
    ASSERT_TRUE(b.ParseByteStream(header.data(), static_cast<DWORD>(header.size())));
    EXPECT_TRUE(b.InFrame());
    b.Reset();
    CMqttParser::SetFrameBudget(ullSaved);
}

// ---------------------------------------------------------------------------
// CONNECT

TEST(MqttConnect, ProtocolNameAndVersion)
{
    OneFrame mqtt(ConnectFrame({}));
    EXPECT_EQ(mqtt.m_parser.CheckProtocolName(&mqtt.m_node), 1);
    EXPECT_EQ(mqtt.m_parser.GetConnectProtocol(&mqtt.m_node), 1);

    Bytes old = ConnectFrame({});
    memcpy(&old[4], "MQIs", 4);
    OneFrame other(old);
    EXPECT_EQ(other.m_parser.CheckProtocolName(&other.m_node), 2);

    OneFrame shortFrame(Frame(0x10, B(std::string("\x00\x04MQTT\x04\x82\x00", 9))));
    EXPECT_EQ(shortFrame.m_parser.CheckProtocolName(&shortFrame.m_node), 2) << "shorter than 10 bytes";

    Bytes bit3 = ConnectFrame({});
    bit3[0] = 0x18;
    OneFrame flagged(bit3);
    EXPECT_EQ(flagged.m_parser.GetConnectProtocol(&flagged.m_node), 2);
    OneFrame ping(Bytes{0xC0, 0x00});
    EXPECT_EQ(ping.m_parser.GetConnectProtocol(&ping.m_node), 0);
}

TEST(MqttConnect, FlagAndValueRules)
{
    struct Case {
        const char* pName;
        ConnectFields fields;
        int32_t iResult;
    };
    auto with = [](auto fn) {
        ConnectFields s;
        fn(s);
        return s;
    };
    const Case cases[] = {
        {"plain", ConnectFields{}, 0},
        {"level 3", with([](ConnectFields& s) { s.byLevel = 3; }), 1},
        {"level 5", with([](ConnectFields& s) { s.byLevel = 5; }), 1},
        {"keep alive 4", with([](ConnectFields& s) { s.wKeepAlive = 4; }), -1},
        {"keep alive 5", with([](ConnectFields& s) { s.wKeepAlive = 5; }), 0},
        {"keep alive 600", with([](ConnectFields& s) { s.wKeepAlive = 600; }), 0},
        {"keep alive 601", with([](ConnectFields& s) { s.wKeepAlive = 601; }), -1},
        {"no user-name flag", with([](ConnectFields& s) { s.byFlags = 0x02; }), -1},
        {"reserved bit", with([](ConnectFields& s) { s.byFlags = 0x83; }), -1},
        {"retain without will", with([](ConnectFields& s) { s.byFlags = 0xA2; }), -1},
        {"will qos without will", with([](ConnectFields& s) { s.byFlags = 0x8A; }), -1},
        {"will qos 1 retain 0", with([](ConnectFields& s) {
             s.byFlags = 0x8E;
             s.strWillTopic = "w";
             s.strWillMsg = "m";
         }),
         -1},
        {"will qos 2 retain 1", with([](ConnectFields& s) {
             s.byFlags = 0xB6;
             s.strWillTopic = "w";
             s.strWillMsg = "m";
         }),
         -1},
        {"will qos 0 retain 1", with([](ConnectFields& s) {
             s.byFlags = 0xA6;
             s.strWillTopic = "w";
             s.strWillMsg = "m";
         }),
         -1},
        {"will qos 1 retain 1", with([](ConnectFields& s) {
             s.byFlags = 0xAE;
             s.strWillTopic = "w";
             s.strWillMsg = "m";
         }),
         0},
        {"empty id, clean 0", with([](ConnectFields& s) {
             s.byFlags = 0x80;
             s.strClientID = "";
         }),
         11},
        {"empty id, clean 1", with([](ConnectFields& s) { s.strClientID = ""; }), 0},
        {"password", with([](ConnectFields& s) {
             s.byFlags = 0xC2;
             s.strPassword = "secret";
         }),
         0},
        {"user name past the end", with([](ConnectFields& s) { s.bTruncateUser = true; }), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        OneFrame f(ConnectFrame(c.fields));
        EXPECT_EQ(f.m_parser.ParserConnectData(&f.m_node), c.iResult);
        EXPECT_EQ(f.m_node.pBuffer->GetReadPos(), 0u) << "read position reset";
    }
}

TEST(MqttConnect, FieldsOfAcceptedConnect)
{
    ConnectFields s;
    s.byFlags = 0xEE;  // user, password, will retain, will qos 1, will, clean
    s.wKeepAlive = 120;
    s.strClientID = "device-42";
    s.strWillTopic = "will/topic";
    s.strWillMsg = std::string("will\0message", 12);
    s.strUserName = "admin";
    s.strPassword = "pw";
    OneFrame f(ConnectFrame(s));
    ASSERT_EQ(f.m_parser.ParserConnectData(&f.m_node), 0);
    const MqttFrameNode& n = f.m_node;
    EXPECT_EQ(n.wKeepAlive, 120);
    EXPECT_EQ(Field(n, n.dwFirstOffset, n.dwFirstLen), "device-42");
    EXPECT_EQ(Field(n, n.dwThirdOffset, n.dwThirdLen), "admin");
    EXPECT_TRUE(n.HasWillFlag());
    EXPECT_EQ(n.GetWillMessageLen(), 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(n.GetWillMessage()), 12), s.strWillMsg);
    EXPECT_EQ(n.GetMsgType(), MQTT_MSG_CONNECT);

    char szId[300];
    memset(szId, 'X', sizeof(szId));
    f.m_parser.GetClientId(&n, szId, 257);
    EXPECT_STREQ(szId, "device-42");
    EXPECT_EQ(szId[256], 0) << "the counted bytes are zero-filled";
    EXPECT_EQ(szId[257], 'X') << "nothing beyond them";
    char szUser[8];
    f.m_parser.GetUserName(&n, szUser, sizeof(szUser));
    EXPECT_STREQ(szUser, "admin");

    OneFrame plain(ConnectFrame({}));
    ASSERT_EQ(plain.m_parser.ParserConnectData(&plain.m_node), 0);
    EXPECT_FALSE(plain.m_node.HasWillFlag());
    EXPECT_EQ(plain.m_node.dwSecondLen, 0u);
}

TEST(MqttConnect, UserNameStandsInForEmptyIdentifier)
{
    ConnectFields s;
    s.strClientID = "";
    s.strUserName = "the-user";
    OneFrame f(ConnectFrame(s));
    ASSERT_EQ(f.m_parser.ParserConnectData(&f.m_node), 0);
    EXPECT_EQ(f.m_node.dwFirstOffset, f.m_node.dwThirdOffset);
    char szId[257];
    f.m_parser.GetClientId(&f.m_node, szId, sizeof(szId));
    EXPECT_STREQ(szId, "the-user");
}

TEST(MqttConnect, LongIdentifierIsCutTo256Bytes)
{
    ConnectFields s;
    s.strClientID = std::string(300, 'i');
    s.strUserName = std::string(280, 'u');
    OneFrame f(ConnectFrame(s));
    ASSERT_EQ(f.m_parser.ParserConnectData(&f.m_node), 0);
    EXPECT_EQ(f.m_node.dwFirstLen, 256u);
    EXPECT_EQ(f.m_node.dwThirdLen, 256u);
    // Only n bytes are written: a 256-byte destination is not terminated by the
    // copy, which is why the session keeps 257 bytes.
    char szId[258];
    memset(szId, 'X', sizeof(szId));
    f.m_parser.GetClientId(&f.m_node, szId, 256);
    EXPECT_EQ(std::string(szId, 256), std::string(256, 'i'));
    EXPECT_EQ(szId[256], 'X');
}

TEST(MqttConnect, ShortStringIsRefusedWithDataError)
{
    CMqttParser parser;
    WORD wLen = 0;
    const BYTE data[] = {0x00, 0x05, 'a', 'b'};
    CoreBase_SetLastError(0);
    EXPECT_FALSE(parser.ReadLength(data, &wLen, 4));
    EXPECT_EQ(CoreBase_GetLastError(), 11u);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(parser.ReadLength(data, &wLen, 1));
    EXPECT_EQ(CoreBase_GetLastError(), 11u);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(parser.ReadLength(nullptr, &wLen, 4));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_TRUE(parser.ReadLength(data, &wLen, 7));
    EXPECT_EQ(wLen, 5);

    // A CONNECT whose variable header is cut short is refused without a read past it.
    OneFrame cut(Frame(0x10, B(std::string("\x00\x04MQTT\x04\x82\x00", 9))));
    EXPECT_EQ(cut.m_parser.ParserConnectData(&cut.m_node), -1);
    OneFrame bare(Bytes{0x10, 0x00});
    EXPECT_EQ(bare.m_parser.ParserConnectData(&bare.m_node), -1);
    Bytes noUser = ConnectFrame({});
    noUser.resize(noUser.size() - 7);  // "user1" and its length gone
    noUser[1] = static_cast<uint8_t>(noUser.size() - 2);
    OneFrame missing(noUser);
    CoreBase_SetLastError(0);
    EXPECT_EQ(missing.m_parser.ParserConnectData(&missing.m_node), -1);
    EXPECT_EQ(CoreBase_GetLastError(), 11u);
}

// ---------------------------------------------------------------------------
// Established traffic

TEST(MqttPackage, PublishFields)
{
    {
        OneFrame f(PublishFrame("dev/1/alarm", B("payload"), 0));
        ASSERT_TRUE(f.m_parser.ParsePackage(&f.m_node));
        const MqttFrameNode& n = f.m_node;
        EXPECT_EQ(n.GetQos(), 0);
        EXPECT_EQ(n.wMessageID, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(n.GetTopic()), n.GetTopicLen()), "dev/1/alarm");
        EXPECT_EQ(n.dwSecondOffset, n.dwFirstOffset + n.dwFirstLen) << "payload right after the topic";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(n.GetPayload()), n.GetPayloadLen()), "payload");
    }
    for (uint8_t qos : {1, 2, 3}) {
        OneFrame f(PublishFrame("t", B("abc"), qos, 0x1234));
        ASSERT_TRUE(f.m_parser.ParsePackage(&f.m_node)) << int(qos);
        EXPECT_EQ(f.m_node.GetQos(), qos);
        EXPECT_EQ(f.m_node.wMessageID, 0x1234);
        EXPECT_EQ(f.m_node.GetPayloadLen(), 3u);
    }
    {
        OneFrame f(PublishFrame("t", Bytes{}, 1, 3));
        ASSERT_TRUE(f.m_parser.ParsePackage(&f.m_node)) << "empty payload is fine";
        EXPECT_EQ(f.m_node.GetPayloadLen(), 0u);
    }
}

TEST(MqttPackage, RefusalsAndAcceptances)
{
    Bytes topicPastEnd = PublishFrame("abc", Bytes{});
    topicPastEnd[3] = 9;  // topic length 9, only 3 bytes there
    Bytes qos1NoId;
    {
        Bytes body;
        PutStr(body, "t");
        qos1NoId = Frame(0x32, body);
    }
    Bytes subNoQos;
    {
        Bytes body;
        PutU16(body, 1);
        PutStr(body, "f");
        subNoQos = Frame(0x82, body);
    }
    struct Case {
        const char* pName;
        Bytes frame;
        bool bAccepted;
    } cases[] = {
        {"topic 255", PublishFrame(std::string(255, 't'), B("p")), true},
        {"topic 256", PublishFrame(std::string(256, 't'), B("p")), false},
        {"topic past the end", topicPastEnd, false},
        {"qos 1 without identifier", qos1NoId, false},
        {"subscribe qos 1", SubscribeFrame("a/#", 1), true},
        {"subscribe qos 0", SubscribeFrame("a/#", 0), false},
        {"subscribe qos 2", SubscribeFrame("a/#", 2), false},
        {"subscribe without qos byte", subNoQos, false},
        {"subscribe filter 254", SubscribeFrame(std::string(254, 'f')), true},
        {"subscribe filter 255", SubscribeFrame(std::string(255, 'f')), false},
        {"subscribe one byte", Frame(0x82, Bytes{0x00}), false},
        {"unsubscribe", UnsubscribeFrame("a"), true},
        {"unsubscribe one byte", Frame(0xA2, Bytes{0x00}), false},
        {"unsubscribe identifier only", Frame(0xA2, Bytes{0x00, 0x05}), true},
        {"pingreq", Bytes{0xC0, 0x00}, true},
        {"pingreq flags", Bytes{0xC1, 0x00}, false},
        {"pingresp", Bytes{0xD0, 0x00}, true},
        {"disconnect", Bytes{0xE0, 0x00}, true},
        {"disconnect flags", Bytes{0xE2, 0x00}, false},
        {"connect", ConnectFrame({}), false},
        {"type 0", Bytes{0x00, 0x00}, false},
        {"connack", Bytes{0x20, 0x02, 0x00, 0x00}, false},
        {"puback", Bytes{0x40, 0x02, 0x00, 0x01}, false},
        {"pubrec", Bytes{0x50, 0x02, 0x00, 0x01}, false},
        {"pubrel", Bytes{0x62, 0x02, 0x00, 0x01}, false},
        {"pubcomp", Bytes{0x70, 0x02, 0x00, 0x01}, false},
        {"suback", Bytes{0x90, 0x03, 0x00, 0x01, 0x01}, false},
        {"unsuback", Bytes{0xB0, 0x02, 0x00, 0x01}, false},
        {"type 15", Bytes{0xF0, 0x00}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        OneFrame f(c.frame);
        EXPECT_EQ(f.m_parser.ParsePackage(&f.m_node) != 0, c.bAccepted);
        EXPECT_EQ(f.m_node.pBuffer->GetReadPos(), 0u);
    }
}

TEST(MqttPackage, SubscribeAndUnsubscribeIdentifiers)
{
    OneFrame sub(SubscribeFrame("cmd/dev1", 1, 0x0102));
    ASSERT_TRUE(sub.m_parser.ParsePackage(&sub.m_node));
    EXPECT_EQ(sub.m_node.wMessageID, 0x0102);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sub.m_node.GetTopic()), sub.m_node.GetTopicLen()), "cmd/dev1");
    OneFrame unsub(UnsubscribeFrame("cmd/dev1", 0xBEEF));
    ASSERT_TRUE(unsub.m_parser.ParsePackage(&unsub.m_node));
    EXPECT_EQ(unsub.m_node.wMessageID, 0xBEEF);
}

// ---------------------------------------------------------------------------
// Queue

TEST(MqttFrameQueue, FifoAndClear)
{
    CMqttFrameQueue queue;
    for (DWORD i = 0; i < 3; ++i) {
        MqttFrameNode n;
        memset(&n, 0, sizeof(n));
        n.pBuffer = new CBuffer(4 + i);
        n.dwHeaderLen = i;
        ASSERT_TRUE(queue.Enqueue(n));
    }
    EXPECT_EQ(queue.GetCount(), 3u);
    MqttFrameNode out;
    ASSERT_TRUE(queue.Dequeue(&out));
    EXPECT_EQ(out.dwHeaderLen, 0u);
    EXPECT_EQ(out.pBuffer->GetSize(), 4u);
    delete out.pBuffer;
    queue.Clear();  // frees the two buffers left (checked by the sanitizer build)
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_FALSE(queue.Dequeue(&out));
    // Usable after clearing.
    MqttFrameNode n;
    memset(&n, 0, sizeof(n));
    n.pBuffer = new CBuffer(1);
    ASSERT_TRUE(queue.Enqueue(n));
    EXPECT_EQ(queue.GetCount(), 1u);
}

// ---------------------------------------------------------------------------
// Log lines print bounded texts

class MqttParserLog : public CoreFixture {};

TEST_F(MqttParserLog, TopicLineIsBoundedAndTerminated)
{
    // A 255-byte topic followed directly by payload bytes: the line must carry
    // exactly the topic.
    const std::string topic(255, 'T');
    OneFrame f(PublishFrame(topic, B("PAYLOADPAYLOAD"), 1, 2));
    ASSERT_TRUE(f.m_parser.ParsePackage(&f.m_node));
    ASSERT_TRUE(m_sink.WaitCount("CMqttParser::ParserPublish, wMessageID[0x2]", 1));
    auto lines = m_sink.Lines("CMqttParser::ParserPublish, wMessageID[0x2]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("szTopic[" + topic + "]"), std::string::npos);
    EXPECT_EQ(lines[0].find("PAYLOAD"), std::string::npos);
}
