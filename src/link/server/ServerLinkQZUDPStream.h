// Server link of kind 10: a listening handle of the reliable-UDP transport's stream
// protocol. The transport reports new streams, stream data, stream ends and plain
// datagrams; each becomes a message to the owner, with one owner handle kept per
// accepted stream. No threads of its own.
#ifndef LINK_SERVER_LINK_QZUDP_STREAM_H
#define LINK_SERVER_LINK_QZUDP_STREAM_H

#include <atomic>

#include "link/server/ServerLinkBase.h"
#include "rudp/QZUdpDef.h"

namespace Kavrin {

class CServerLinkQZUDPStream : public CServerLinkBase {
public:
    CServerLinkQZUDPStream();
    ~CServerLinkQZUDPStream() override;

    int32_t CloseAcceptHandle(int32_t iAcceptHandle) override;
    int32_t SendData(const SERVER_LINK_SEND_PARAM* pParam) override;
    BOOL StartSever() override;
    BOOL OpenLink() override;
    BOOL CloseLink() override;
    BOOL CreateSocket() override { return TRUE; }
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;
    // The transport's callbacks end before the link's slot is write-locked.
    void PrepareDestroy() override { CloseLink(); }

    // Stores an owner handle for a stream; a QZ handle outside the table is ignored.
    int32_t SetStreamHandle(int32_t iQZHandle, int32_t iStreamHandle);
    static void RecvQZUDPDataCB(void* pUser, QZUDP_RECV_DATA* pData);

private:
    BOOL CreateQZUDPLink();
    int32_t ProcessRecvedData(QZUDP_RECV_DATA* pData);
    static bool InTable(int32_t iQZHandle) { return iQZHandle >= 0 && iQZHandle < QZUDP_MAX_HANDLES; }

    std::atomic<int32_t> m_iHandle;
    std::atomic<int32_t> m_iStreamHandle[QZUDP_MAX_HANDLES];
};

}  // namespace Kavrin

#endif
