/*
 * Joins a multicast group on a datagram socket, sends to that group and leaves it on stopping.
 * OpenLink creates and binds the socket, joins, and only then sets m_bJoined, which Stop reads to
 * decide whether a leave is due. The group address is rebuilt from the link's text and port at
 * each use, while the interface address is stored, because the leave has to name the one used for
 * the join.
 */
#include "link/stream/LinkMultiCast.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

CLinkMcast::CLinkMcast() : m_bJoined(0)
{
    m_enumTransType = LINK_TRANS_MCAST;
    memset(&m_struJoinIf, 0, sizeof(m_struJoinIf));
}

CLinkMcast::~CLinkMcast() = default;

// FALSE means the group text did not convert for the link's address family; the output is then no
// usable address.
BOOL CLinkMcast::MakeGroupAddr(QMT_ADDR_T* pGroup)
{
    memset(pGroup, 0, sizeof(*pGroup));
    return Utils_MakeAddr(m_bIPv6 ? QMT_AF_INET6 : QMT_AF_INET, GroupIP(), m_wGroupPort, pGroup) == 0;
}

BOOL CLinkMcast::Stop()
{
    const QMT_SOCKET sock = m_socket.load();
    // The leave needs the open socket, so it comes before the base Stop. After a failed OpenLink
    // the flag is still 0 and no leave is tried.
    if (m_bJoined && sock != QMT_INVALID_SOCKET) {
        QMT_ADDR_T struGroup;
        // Left on the interface it was joined on.
        if (MakeGroupAddr(&struGroup)) QMT_LeaveMultiCastGroup(sock, &m_struJoinIf, &struGroup);
    }
    // Cleared even if the leave was skipped, so a second Stop does not leave again.
    m_bJoined = 0;
    return CLinkBase::Stop();
}

BOOL CLinkMcast::OpenLink()
{
    GetLocalSockAddr();
    if (!CreateSocket()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkMcast::OpenLink, CreateSocket Failed", Id());
        Stop();
        return FALSE;
    }
    const QMT_SOCKET sock = m_socket.load();

    // Bound to the group port on every address of the family. The group is joined on the
    // interface of the fixed local address when one is configured, else on the one the
    // system picks for the group.
    QMT_ADDR_T struBind, struGroup;
    memset(&struBind, 0, sizeof(struBind));
    QMT_MakeAddrByString(m_iAf, nullptr, m_wGroupPort, &struBind);
    m_struJoinIf = LinkCore().IsUseValidIP() ? m_struLocalAddr : struBind;
    const BOOL bGroup = MakeGroupAddr(&struGroup);
    char szBind[QMT_ADDR_STRING_SIZE] = {0};
    QMT_GetAddrStringEx(&struBind, szBind, sizeof(szBind));
    LogModule_Print(LOG_LEVEL_INF, "[0x%X]CLinkMcast::OpenLink, m_socket[%d], Addr[%s:%d][%s:%d]", Id(), (int)sock,
                    GroupIP(), m_wGroupPort, szBind, QMT_GetAddrPort(&struBind));

    if (QMT_Bind(sock, &struBind) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkMcast::OpenLink, QMT_Bind Failed, m_socket[%d], Addr[%s:%d][%s:%d], syserror[%d]",
                        Id(), (int)sock, GroupIP(), m_wGroupPort, szBind, QMT_GetAddrPort(&struBind),
                        (int)CoreBase_GetSysLastError());
        Stop();
        // Set after Stop, so that no code left by the stopping replaces this one.
        CoreBase_SetLastError(LINK_ERR_BIND);
        return FALSE;
    }
    // A group text that did not convert is noticed only here, after the bind, and reports the same
    // LINK_ERR_JOIN_GROUP as a refused join.
    if (!bGroup || QMT_JoinMultiCastGroup(sock, &m_struJoinIf, &struGroup) != 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkMcast::OpenLink, QMT_JoinMultiCastGroup Failed, m_socket[%d], Addr[%s:%d][%s:%d], syserror[%d]",
            Id(), (int)sock, GroupIP(), m_wGroupPort, szBind, QMT_GetAddrPort(&struBind),
            (int)CoreBase_GetSysLastError());
        Stop();
        CoreBase_SetLastError(LINK_ERR_JOIN_GROUP);
        return FALSE;
    }
    m_bJoined = 1;
    return TRUE;
}

int32_t CLinkMcast::SendData(const BYTE* pData, DWORD dwLen, DWORD /*dwTimeout*/)
{
    const QMT_SOCKET sock = m_socket.load();
    QMT_ADDR_T struGroup;
    int32_t iSent = -1;
    // If the address does not convert, iSent keeps -1 and takes the same failure path as a failed
    // send.
    if (MakeGroupAddr(&struGroup)) iSent = QMT_SendTo(sock, pData, dwLen, &struGroup);
    if (iSent < 0 || (DWORD)iSent != dwLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkMcast::SendData, QMT_SendTo Failed, m_socket[%d], uiSendLen[%u], syserror[%d]",
                        Id(), (int)sock, dwLen, (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(LINK_ERR_SEND);
    }
    return iSent;
}

}  // namespace Kavrin
