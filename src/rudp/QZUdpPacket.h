// The RUDP wire format: every datagram starts with a 12-byte control header
// ("RUDP", header length, type and version or fragment bits, session id, code or
// sequence); DATA adds the acknowledged sequence and, from version 1, the sender's
// id and version, from version 2 the recognize code. All fields big-endian.
// Pure functions: nothing here touches a socket, a clock or a lock.
#ifndef RUDP_QZUDP_PACKET_H
#define RUDP_QZUDP_PACKET_H

#include <stdint.h>

#include "QMT.h"

namespace Kavrin {

#define QZUDP_CTRL_HEAD_LEN 12
#define QZUDP_INIT_ACK_LEN 14
#define QZUDP_ACK_LEN 20
#define QZUDP_DATA_HEAD_V0 16
#define QZUDP_DATA_HEAD_V1 20
#define QZUDP_DATA_HEAD_V2 28
#define QZUDP_DATA_HEAD_MAX QZUDP_DATA_HEAD_V2
#define QZUDP_LOCAL_VERSION 2
#define QZUDP_DEFAULT_MTU 1500
#define QZUDP_MTU_OVERHEAD 62
#define QZUDP_DEFAULT_UNIT (QZUDP_DEFAULT_MTU - QZUDP_MTU_OVERHEAD)
// Codes of INVALID answers to version-1 DATA, which carries no code of its own.
#define QZUDP_CODE_NONE 0xFFFFFFFFu
#define QZUDP_SESSION_NONE 65535

enum QZUDP_PACKET_TYPE : BYTE {
    QZUDP_DATA_PACKET = 0,
    QZUDP_INIT_PACKET = 1,
    QZUDP_INIT_ACK_PACKET = 2,
    QZUDP_RESERVED_PACKET = 3,
    QZUDP_ACK_PACKET = 4,
    QZUDP_FIN_PACKET = 5,
    QZUDP_FIN_RET_PACKET = 6,
    QZUDP_HEART_PACKET = 7,
    QZUDP_HEART_RET_PACKET = 8,
    QZUDP_INVALID_PACKET = 9,
    QZUDP_PACKET_TYPE_MAX = 9,
};

enum QZUDP_FRAG : BYTE {
    QZUDP_FRAG_FIRST = 0,
    QZUDP_FRAG_MIDDLE = 1,
    QZUDP_FRAG_LAST = 2,
    QZUDP_FRAG_WHOLE = 3,
};

// The fields every reader looks at first.
struct QZUDP_HEAD_VIEW {
    BYTE byHeadLength;
    BYTE byPacketType;  // bits 0-5 of byte 5
    BYTE byHighBits;    // bits 6-7 of byte 5: version (control) or fragment position (DATA)
    WORD wSessionId;
    DWORD dwCodeOrSeq;  // bytes 8-11
};

namespace QZUdpPacket {

inline void PutU16(BYTE* p, WORD v)
{
    p[0] = (BYTE)(v >> 8);
    p[1] = (BYTE)v;
}
inline void PutU32(BYTE* p, DWORD v)
{
    p[0] = (BYTE)(v >> 24);
    p[1] = (BYTE)(v >> 16);
    p[2] = (BYTE)(v >> 8);
    p[3] = (BYTE)v;
}
inline WORD GetU16(const BYTE* p) { return (WORD)((p[0] << 8) | p[1]); }
inline DWORD GetU32(const BYTE* p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | (DWORD)p[3];
}
// Sequence order: the difference as a signed 32-bit value.
inline int32_t SeqDiff(DWORD a, DWORD b) { return (int32_t)(a - b); }

// At least a control header and the magic.
bool IsRUDP(const BYTE* pData, DWORD dwLen);
// FALSE for fewer than 12 bytes; the magic is not checked.
bool ReadHead(const BYTE* pData, DWORD dwLen, QZUDP_HEAD_VIEW* pView);
// The DATA header length of a protocol version; 0 for a version without a form (3).
DWORD DataHeadLength(BYTE byVersion);

// Control packets; each returns the bytes written (the buffer holds at least 20).
DWORD WriteCtrl(BYTE* pOut, BYTE byType, BYTE byVersion, WORD wSessionId, DWORD dwCode);
DWORD WriteInitAck(BYTE* pOut, BYTE byVersion, WORD wSessionId, DWORD dwCode, WORD wOwnHandle);
DWORD WriteAck(BYTE* pOut, BYTE byVersion, WORD wSessionId, DWORD dwCode, DWORD dwHighest, DWORD dwCumulative);
// The DATA header of the version's form; its length (0 for a version without a form).
DWORD WriteDataHead(BYTE* pOut, BYTE byVersion, BYTE byFrag, WORD wPeerId, DWORD dwSequence, DWORD dwAckSeq,
                    WORD wOwnId, DWORD dwCode);
// The INVALID answer to a DATA packet no session can take; 0 when it gets none
// (header of 16 bytes or less, or a datagram shorter than its header claims).
DWORD WriteInvalidFor(const BYTE* pData, DWORD dwLen, BYTE* pOut);

}  // namespace QZUdpPacket

}  // namespace Kavrin

#endif
