/*
 * Lays out outgoing RUDP headers in a buffer the caller owns and takes incoming ones apart.
 * WriteHead fills the first 12 bytes for all the writers; fields beyond them are put at fixed
 * offsets, and the returned length says how much to send. DataHeadLength decides the DATA form for
 * both the writer here and the send queue, so both place the payload at the same offset.
 */
#include "rudp/QZUdpPacket.h"

#include <string.h>

namespace Kavrin {
namespace QZUdpPacket {

namespace {

const BYTE s_byMagic[4] = {'R', 'U', 'D', 'P'};

void WriteHead(BYTE* pOut, BYTE byHeadLen, BYTE byType, BYTE byHigh, WORD wSessionId, DWORD dwCodeOrSeq)
{
    memcpy(pOut, s_byMagic, 4);
    pOut[4] = byHeadLen;
    // The low six bits hold the type, the top two the version or fragment position: an ACK (4) of
    // version 2 gives 0x84, an unfragmented DATA packet (0 with 3) gives 0xC0.
    pOut[5] = (BYTE)((byType & 0x3F) | ((byHigh & 0x03) << 6));
    PutU16(pOut + 6, wSessionId);
    PutU32(pOut + 8, dwCodeOrSeq);
}

}  // namespace

bool IsRUDP(const BYTE* pData, DWORD dwLen)
{
    return pData != nullptr && dwLen >= QZUDP_CTRL_HEAD_LEN && memcmp(pData, s_byMagic, 4) == 0;
}

bool ReadHead(const BYTE* pData, DWORD dwLen, QZUDP_HEAD_VIEW* pView)
{
    if (pData == nullptr || dwLen < QZUDP_CTRL_HEAD_LEN || pView == nullptr) return false;
    pView->byHeadLength = pData[4];
    pView->byPacketType = (BYTE)(pData[5] & 0x3F);
    pView->byHighBits = (BYTE)(pData[5] >> 6);
    pView->wSessionId = GetU16(pData + 6);
    pView->dwCodeOrSeq = GetU32(pData + 8);
    return true;
}

DWORD DataHeadLength(BYTE byVersion)
{
    switch (byVersion) {
    case 0: return QZUDP_DATA_HEAD_V0;
    case 1: return QZUDP_DATA_HEAD_V1;
    case 2: return QZUDP_DATA_HEAD_V2;
    default: return 0;
    }
}

DWORD WriteCtrl(BYTE* pOut, BYTE byType, BYTE byVersion, WORD wSessionId, DWORD dwCode)
{
    WriteHead(pOut, QZUDP_CTRL_HEAD_LEN, byType, byVersion, wSessionId, dwCode);
    return QZUDP_CTRL_HEAD_LEN;
}

DWORD WriteInitAck(BYTE* pOut, BYTE byVersion, WORD wSessionId, DWORD dwCode, WORD wOwnHandle)
{
    // Byte 4 still says 12: the handle follows the control header and is not counted in it, though
    // the returned length includes it.
    WriteHead(pOut, QZUDP_CTRL_HEAD_LEN, QZUDP_INIT_ACK_PACKET, byVersion, wSessionId, dwCode);
    PutU16(pOut + 12, wOwnHandle);
    return QZUDP_INIT_ACK_LEN;
}

DWORD WriteAck(BYTE* pOut, BYTE byVersion, WORD wSessionId, DWORD dwCode, DWORD dwHighest, DWORD dwCumulative)
{
    WriteHead(pOut, QZUDP_CTRL_HEAD_LEN, QZUDP_ACK_PACKET, byVersion, wSessionId, dwCode);
    PutU32(pOut + 12, dwHighest);
    PutU32(pOut + 16, dwCumulative);
    return QZUDP_ACK_LEN;
}

DWORD WriteDataHead(BYTE* pOut, BYTE byVersion, BYTE byFrag, WORD wPeerId, DWORD dwSequence, DWORD dwAckSeq,
                    WORD wOwnId, DWORD dwCode)
{
    const DWORD dwHead = DataHeadLength(byVersion);
    // Nothing has been written at this point, so a version without a form leaves the buffer as it
    // was.
    if (dwHead == 0) return 0;
    WriteHead(pOut, (BYTE)dwHead, QZUDP_DATA_PACKET, byFrag, wPeerId, dwSequence);
    PutU32(pOut + 12, dwAckSeq);
    if (byVersion >= 1) {
        PutU16(pOut + 16, wOwnId);
        pOut[18] = (BYTE)(byVersion & 0x0F);
        pOut[19] = 0;
    }
    if (byVersion >= 2) {
        PutU32(pOut + 20, dwCode);
        memset(pOut + 24, 0, 4);
    }
    return dwHead;
}

DWORD WriteInvalidFor(const BYTE* pData, DWORD dwLen, BYTE* pOut)
{
    if (pData == nullptr || dwLen < QZUDP_CTRL_HEAD_LEN) return 0;
    const BYTE byHead = pData[4];
    // The sender's id sits at bytes 16 and 17, past the end of a 16-byte header, so there would be
    // no session to address the answer to.
    if (byHead <= QZUDP_DATA_HEAD_V0) return 0;
    if (byHead != QZUDP_DATA_HEAD_V1 && byHead != QZUDP_DATA_HEAD_V2) {
        // A header form nobody speaks: an answer that names nothing.
        WriteHead(pOut, QZUDP_CTRL_HEAD_LEN, QZUDP_INVALID_PACKET, 0, 0, 0);
        return QZUDP_CTRL_HEAD_LEN;
    }
    // The fields copied from the packet must lie inside it.
    if (dwLen < byHead) return 0;
    // Only the 28-byte form has a code at offset 20; in the 20-byte form that offset is already
    // payload.
    const DWORD dwCode = byHead == QZUDP_DATA_HEAD_V2 ? GetU32(pData + 20) : QZUDP_CODE_NONE;
    WriteHead(pOut, QZUDP_CTRL_HEAD_LEN, QZUDP_INVALID_PACKET, (BYTE)(pData[18] & 0x03), GetU16(pData + 16), dwCode);
    return QZUDP_CTRL_HEAD_LEN;
}

}  // namespace QZUdpPacket
}  // namespace Kavrin
