/*
 * Builds and parses the packets of the QZ stream format in buffers owned by the caller, keeping no
 * state between calls. A builder writes the common head through PutHead, adds the fields of its
 * type and returns the number of bytes to send. A parser tests the packet's pointer, length and
 * type before it reads the fields behind them. DataSeq, AckCode, AckCount and SetResend test
 * nothing, so the length must be known beforehand. AckWithinSent adds the check that needs the
 * sender's next sequence number.
 */
#include "rudp/QZStreamPacket.h"

#include <string.h>

#include "rudp/QZUdpPacket.h"

namespace Kavrin {
namespace QZStreamPacket {

using QZUdpPacket::GetU16;
using QZUdpPacket::GetU32;
using QZUdpPacket::PutU16;
using QZUdpPacket::PutU32;
using QZUdpPacket::SeqDiff;

namespace {

// Fills bytes 0-5 only; a builder owns everything from byte 6 on. headLen is not always the packet
// size: CONNECT writes 16 into a packet of 24 bytes, and DATA writes 16 whatever its payload.
void PutHead(BYTE* out, WORD headLen, BYTE type, BYTE flag, WORD link)
{
    PutU16(out, headLen);
    out[2] = type;
    out[3] = flag;
    PutU16(out + 4, link);
}

}  // namespace

// The header length comes first and is big-endian, so a built packet starts with its high byte: 16
// is sent as 00 10 and passes.
bool IsQZPacket(const BYTE* p, DWORD len) { return p != nullptr && len >= 3 && p[0] < 0x80; }

int32_t GetType(const BYTE* p, DWORD len, DWORD* type)
{
    if (p == nullptr || len < 3 || type == nullptr) return -1;
    *type = p[2];
    return 0;
}

int32_t GetLink(const BYTE* p, DWORD len, WORD* link)
{
    if (p == nullptr || len < 6 || link == nullptr) return -1;
    *link = GetU16(p + 4);
    return 0;
}

void SetResend(BYTE* p) { p[3] = 1; }

DWORD DataSeq(const BYTE* p) { return GetU32(p + 8); }

DWORD AckCode(const BYTE* p) { return GetU32(p + 6); }

WORD AckCount(const BYTE* p) { return GetU16(p + 10); }

DWORD BuildHeart(BYTE* out, BYTE type, WORD link, DWORD code)
{
    // Clears bytes 6-7, which no field of a heartbeat covers; without this, old stack content
    // would be sent.
    memset(out, 0, QZSTREAM_HEART_LEN);
    PutHead(out, QZSTREAM_HEART_LEN, type, 0, link);
    PutU32(out + 8, code);
    return QZSTREAM_HEART_LEN;
}

// The sequence number goes out twice, in bytes 8-11 and 12-15; ParseData reads the first copy. A
// payload of 100 bytes gives a header length of 16, a payload field of 100 and a return value of
// 116.
DWORD BuildData(BYTE* out, WORD link, DWORD seq, const BYTE* payload, WORD len, bool resend)
{
    PutHead(out, QZSTREAM_DATA_HEAD_LEN, QZSTREAM_DATA, resend ? 1 : 0, link);
    PutU16(out + 6, len);
    PutU32(out + 8, seq);
    PutU32(out + 12, seq);
    if (len != 0) memcpy(out + QZSTREAM_DATA_HEAD_LEN, payload, len);
    return QZSTREAM_DATA_HEAD_LEN + len;
}

DWORD BuildAck(BYTE* out, WORD link, DWORD code, const DWORD* seqs, WORD n)
{
    // Clamped before the size is computed, so that size, header length and count agree: n = 12
    // becomes 10 and gives 12 + 40 = 52 bytes.
    if (n > QZSTREAM_ACK_MAX_SEQ) n = QZSTREAM_ACK_MAX_SEQ;
    const DWORD total = QZSTREAM_ACK_HEAD_LEN + 4u * n;
    PutHead(out, (WORD)total, QZSTREAM_ACK, 0, link);
    PutU32(out + 6, code);
    PutU16(out + 10, n);
    for (WORD i = 0; i < n; ++i) PutU32(out + QZSTREAM_ACK_HEAD_LEN + 4u * i, seqs[i]);
    return total;
}

DWORD BuildConnect(BYTE* out, WORD clientLink, DWORD code, DWORD window)
{
    // Bytes 6-11 carry no field and stay zero.
    memset(out, 0, QZSTREAM_CONNECT_LEN);
    PutHead(out, QZSTREAM_CONNECT_HEAD_FIELD, QZSTREAM_CONNECT, 0, clientLink);
    PutU32(out + 12, QZSTREAM_CONNECT_CONST);
    PutU32(out + 16, code);
    PutU32(out + 20, window);
    return QZSTREAM_CONNECT_LEN;
}

DWORD BuildSynRet(BYTE* out, WORD childLink, WORD clientLink, DWORD code)
{
    memset(out, 0, QZSTREAM_SYN_RET_LEN);
    PutHead(out, 16, QZSTREAM_SYN_RET, 0, childLink);
    PutU16(out + 6, clientLink);
    PutU32(out + 16, code);
    return QZSTREAM_SYN_RET_LEN;
}

DWORD BuildFin(BYTE* out, BYTE type, WORD link, DWORD code)
{
    memset(out, 0, QZSTREAM_FIN_LEN);
    PutHead(out, QZSTREAM_FIN_LEN, type, 0, link);
    PutU32(out + 12, code);
    return QZSTREAM_FIN_LEN;
}

DWORD BuildUpper(BYTE* out, WORD link, DWORD code, const BYTE* payload, DWORD len)
{
    // UPPER has no payload length field; ParseUpper derives the length from the datagram size.
    if (len > QZSTREAM_UPPER_MAX) return 0;
    PutHead(out, QZSTREAM_UPPER_HEAD_LEN, QZSTREAM_UPPER, 0, link);
    PutU32(out + 6, code);
    if (len != 0) memcpy(out + QZSTREAM_UPPER_HEAD_LEN, payload, len);
    return QZSTREAM_UPPER_HEAD_LEN + len;
}

bool ParseData(const BYTE* p, DWORD len, QZSTREAM_DATA_VIEW* v)
{
    if (p == nullptr || v == nullptr || len < QZSTREAM_DATA_HEAD_LEN) return false;
    if (GetU16(p) != QZSTREAM_DATA_HEAD_LEN || p[2] != QZSTREAM_DATA) return false;
    const WORD payloadLen = GetU16(p + 6);
    // Refuses both a cut datagram and trailing bytes: a length of 116 needs a payload field of
    // exactly 100. The subtraction cannot wrap, since len is at least 16 here.
    if (payloadLen != len - QZSTREAM_DATA_HEAD_LEN) return false;
    v->wLink = GetU16(p + 4);
    v->wPayloadLen = payloadLen;
    v->dwSeq = GetU32(p + 8);
    v->bResend = p[3];
    // Points into the caller's packet, so the view is valid only as long as that buffer is
    // unchanged.
    v->pPayload = p + QZSTREAM_DATA_HEAD_LEN;
    return true;
}

bool ParseAck(const BYTE* p, DWORD len, QZSTREAM_ACK_VIEW* v)
{
    if (p == nullptr || v == nullptr || len < QZSTREAM_ACK_HEAD_LEN || p[2] != QZSTREAM_ACK) return false;
    const WORD n = AckCount(p);
    // Measured with the count as sent, before the clamp: a count of 12 needs 60 bytes although
    // only 10 numbers are kept.
    if (len < QZSTREAM_ACK_HEAD_LEN + 4u * n) return false;
    v->wLink = GetU16(p + 4);
    v->dwRecognizeCode = AckCode(p);
    v->wCount = n > QZSTREAM_ACK_MAX_SEQ ? (WORD)QZSTREAM_ACK_MAX_SEQ : n;
    for (WORD i = 0; i < v->wCount; ++i) v->adwSeq[i] = GetU32(p + QZSTREAM_ACK_HEAD_LEN + 4u * i);
    return true;
}

bool ParseConnect(const BYTE* p, DWORD len, QZSTREAM_CONNECT_VIEW* v)
{
    if (p == nullptr || v == nullptr || len < 6 || p[2] != QZSTREAM_CONNECT) return false;
    v->wClientLink = GetU16(p + 4);
    v->dwRecognizeCode = len >= 20 ? GetU32(p + 16) : 0;
    const DWORD wnd = len >= QZSTREAM_CONNECT_LEN ? GetU32(p + 20) : 0;
    v->dwWindow = wnd > QZSTREAM_WND_MAX ? QZSTREAM_WND_MAX : wnd;
    return true;
}

bool ParseSynRet(const BYTE* p, DWORD len, WORD* childLink, WORD* clientLink, DWORD* code)
{
    if (p == nullptr || len < QZSTREAM_SYN_RET_LEN || p[2] != QZSTREAM_SYN_RET) return false;
    *childLink = GetU16(p + 4);
    *clientLink = GetU16(p + 6);
    *code = GetU32(p + 16);
    return true;
}

bool ParseFinCode(const BYTE* p, DWORD len, DWORD* code)
{
    if (p == nullptr || len < QZSTREAM_FIN_LEN || (p[2] != QZSTREAM_FIN && p[2] != QZSTREAM_FIN_RET)) return false;
    *code = GetU32(p + 12);
    return true;
}

bool ParseUpper(const BYTE* p, DWORD len, DWORD* code, const BYTE** payload, DWORD* payloadLen)
{
    // The payload must hold at least one byte, and the outputs stay untouched when the packet is
    // refused.
    if (p == nullptr || len <= QZSTREAM_UPPER_HEAD_LEN || len > QZSTREAM_UPPER_HEAD_LEN + QZSTREAM_UPPER_MAX ||
        p[2] != QZSTREAM_UPPER)
        return false;
    *code = GetU32(p + 6);
    *payload = p + QZSTREAM_UPPER_HEAD_LEN;
    *payloadLen = len - QZSTREAM_UPPER_HEAD_LEN;
    return true;
}

bool ParseHeartCode(const BYTE* p, DWORD len, DWORD* code)
{
    if (p == nullptr || len < QZSTREAM_HEART_LEN || (p[2] != QZSTREAM_HEART && p[2] != QZSTREAM_HEART_RET))
        return false;
    *code = GetU32(p + 8);
    return true;
}

// With dwNextSeq 100, the numbers 98, 100, 99 pass because 100 stands second; 100 in first place
// or 101 in second place fails the whole ACK.
bool AckWithinSent(const QZSTREAM_ACK_VIEW& v, DWORD dwNextSeq)
{
    for (WORD i = 0; i < v.wCount; ++i) {
        const int32_t d = SeqDiff(v.adwSeq[i], dwNextSeq);
        if (i == 1 ? d > 0 : d >= 0) return false;
    }
    return true;
}

}  // namespace QZStreamPacket
}  // namespace Kavrin
