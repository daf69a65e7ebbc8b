// The bytes one connection has handed to asynchronous IO and that the socket has not
// taken yet. Shared by the connection and every send it posted: the last of them to
// let go frees it, so a send completing after its connection ended is still counted
// safely.
#ifndef LINK_SEND_ACCOUNT_H
#define LINK_SEND_ACCOUNT_H

#include <atomic>

#include "QMT.h"

namespace Kavrin {

class CSendAccount {
public:
    // NULL when out of memory. The caller holds the first reference.
    static CSendAccount* Create();
    void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // Counts dwLen more bytes unless that takes the total past ullCap.
    BOOL Reserve(DWORD dwLen, uint64_t ullCap);
    // dwLen bytes of a posted send left (written or dropped).
    void Done(DWORD dwLen);
    uint64_t Queued() const { return m_ullQueued.load(std::memory_order_acquire); }

    // Bytes queued by all connections together. For checks and figures.
    static uint64_t GetQueuedTotal();

private:
    CSendAccount() = default;
    ~CSendAccount() = default;

    std::atomic<int32_t> m_nRefs{1};
    std::atomic<uint64_t> m_ullQueued{0};
};

}  // namespace Kavrin

#endif
