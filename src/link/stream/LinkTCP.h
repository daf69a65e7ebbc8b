// The TCP client link, also the server-mode link around an accepted socket.
#ifndef LINK_TCP_H
#define LINK_TCP_H

#include "link/stream/LinkBase.h"

namespace Kavrin {

class CLinkTCP : public CLinkBase {
public:
    CLinkTCP();
    ~CLinkTCP() override;

    int32_t SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout) override;
    BOOL OpenLink() override;
    // A session link gives the peer up to its close wait to close or send first.
    BOOL WaitPeerClose() override;
};

}  // namespace Kavrin

#endif
