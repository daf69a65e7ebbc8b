// The UDP client link: a datagram socket whose default peer is fixed by connect.
#ifndef LINK_UDP_H
#define LINK_UDP_H

#include "link/stream/LinkBase.h"

namespace Kavrin {

class CLinkUDP : public CLinkBase {
public:
    CLinkUDP();
    ~CLinkUDP() override;

    // One datagram; the time-out plays no part.
    int32_t SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout) override;
    BOOL OpenLink() override;
};

}  // namespace Kavrin

#endif
