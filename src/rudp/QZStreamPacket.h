// The QZ stream wire format: a 4-byte common head (u16 header length, type,
// resend flag), a u16 link handle in bytes 4-5, then per-type fields. All
// fields big-endian. Pure functions: no socket, clock or lock here.
#ifndef RUDP_QZSTREAM_PACKET_H
#define RUDP_QZSTREAM_PACKET_H

#include <stdint.h>

#include "QMT.h"

namespace Kavrin {

enum QZSTREAM_PACKET_TYPE : BYTE {
    QZSTREAM_HEART = 0,
    QZSTREAM_HEART_RET = 1,
    QZSTREAM_RESERVED = 2,
    QZSTREAM_DATA = 3,
    QZSTREAM_ACK = 4,
    QZSTREAM_CONNECT = 5,
    QZSTREAM_SYN_RET = 6,
    QZSTREAM_FIN = 7,
    QZSTREAM_FIN_RET = 8,
    QZSTREAM_UPPER = 9,
};

#define QZSTREAM_HEART_LEN 12
#define QZSTREAM_DATA_HEAD_LEN 16
#define QZSTREAM_ACK_HEAD_LEN 12
#define QZSTREAM_ACK_MAX_SEQ 10
#define QZSTREAM_CONNECT_LEN 24
#define QZSTREAM_CONNECT_HEAD_FIELD 16
#define QZSTREAM_CONNECT_CONST 0x100000u
#define QZSTREAM_SYN_RET_LEN 20
#define QZSTREAM_FIN_LEN 16
#define QZSTREAM_UPPER_HEAD_LEN 10
#define QZSTREAM_UPPER_MAX 1500
// Largest payload the sender stores: its 10000-byte staging buffer less the
// DATA header and two spare bytes.
#define QZSTREAM_DATA_PAYLOAD_MAX 9982
// A peer's window sizes the receiver's node pool; beyond the sender's own
// largest window it would only cost memory.
#define QZSTREAM_WND_MAX 800

struct QZSTREAM_DATA_VIEW {
    WORD wLink;
    WORD wPayloadLen;
    DWORD dwSeq;
    BYTE bResend;
    const BYTE* pPayload;
};

struct QZSTREAM_ACK_VIEW {
    WORD wLink;
    DWORD dwRecognizeCode;
    WORD wCount;  // numbers carried, at most QZSTREAM_ACK_MAX_SEQ
    DWORD adwSeq[QZSTREAM_ACK_MAX_SEQ];
};

struct QZSTREAM_CONNECT_VIEW {
    WORD wClientLink;
    DWORD dwRecognizeCode;  // 0 when the packet is shorter than 20 bytes
    DWORD dwWindow;         // 0 when shorter than 24 bytes; clamped to QZSTREAM_WND_MAX
};

namespace QZStreamPacket {

// At least 3 bytes with a first byte below 0x80; anything else goes to the user raw.
bool IsQZPacket(const BYTE* p, DWORD len);
// Byte 2; -1 (and *type untouched) when shorter than 3 bytes.
int32_t GetType(const BYTE* p, DWORD len, DWORD* type);
// Bytes 4-5; -1 when shorter than 6 bytes.
int32_t GetLink(const BYTE* p, DWORD len, WORD* link);

// Fields of a packet whose length was checked: the resend flag of a built packet
// (byte 3), the sequence number of a built DATA (bytes 8-11), the recognize code and
// the count as sent, not clamped, of an ACK of at least QZSTREAM_ACK_HEAD_LEN bytes
// (6-9, 10-11).
void SetResend(BYTE* p);
DWORD DataSeq(const BYTE* p);
DWORD AckCode(const BYTE* p);
WORD AckCount(const BYTE* p);

// Sizes written; out must hold them.
DWORD BuildHeart(BYTE* out, BYTE type, WORD link, DWORD code);  // HEART or HEART_RET
DWORD BuildData(BYTE* out, WORD link, DWORD seq, const BYTE* payload, WORD len, bool resend);
DWORD BuildAck(BYTE* out, WORD link, DWORD code, const DWORD* seqs, WORD n);  // n clamped to 10
DWORD BuildConnect(BYTE* out, WORD clientLink, DWORD code, DWORD window);
DWORD BuildSynRet(BYTE* out, WORD childLink, WORD clientLink, DWORD code);
DWORD BuildFin(BYTE* out, BYTE type, WORD link, DWORD code);  // FIN or FIN_RET
// 0 for a payload above 1500 bytes.
DWORD BuildUpper(BYTE* out, WORD link, DWORD code, const BYTE* payload, DWORD len);

// DATA is taken only with header length 16, inside the datagram, and a payload
// field equal to the bytes after the header.
bool ParseData(const BYTE* p, DWORD len, QZSTREAM_DATA_VIEW* v);
bool ParseAck(const BYTE* p, DWORD len, QZSTREAM_ACK_VIEW* v);
bool ParseConnect(const BYTE* p, DWORD len, QZSTREAM_CONNECT_VIEW* v);
// The recognize code of SYN_RET (bytes 16-19, needs 20 bytes), FIN/FIN_RET
// (12-15, needs 16), UPPER (6-9, needs more than 10 and at most 1510), HEART (8-11).
bool ParseSynRet(const BYTE* p, DWORD len, WORD* childLink, WORD* clientLink, DWORD* code);
bool ParseFinCode(const BYTE* p, DWORD len, DWORD* code);
bool ParseUpper(const BYTE* p, DWORD len, DWORD* code, const BYTE** payload, DWORD* payloadLen);
bool ParseHeartCode(const BYTE* p, DWORD len, DWORD* code);

// An ACK naming anything at or beyond dwNextSeq (the number the next new packet
// will carry) acknowledges what was never sent: the whole ACK is ignored. The
// second number (the first missing one) may equal dwNextSeq.
bool AckWithinSent(const QZSTREAM_ACK_VIEW& v, DWORD dwNextSeq);

}  // namespace QZStreamPacket
}  // namespace Kavrin

#endif
