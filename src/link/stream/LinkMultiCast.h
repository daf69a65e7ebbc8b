// The multicast link: a datagram socket bound to the group port that joined the group;
// it sends to the group.
#ifndef LINK_MULTICAST_H
#define LINK_MULTICAST_H

#include "link/stream/LinkUDP.h"

namespace Kavrin {

class CLinkMcast : public CLinkUDP {
public:
    CLinkMcast();
    ~CLinkMcast() override;

    // Leaves the group, then stops as every link does.
    BOOL Stop() override;
    int32_t SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout) override;
    BOOL OpenLink() override;

private:
    BOOL MakeGroupAddr(QMT_ADDR_T* pGroup);
    DWORD m_bJoined;
    // The interface address the group was joined on (and is left on).
    QMT_ADDR_T m_struJoinIf;
};

}  // namespace Kavrin

#endif
