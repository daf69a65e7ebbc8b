// Private part of a table member: its slot index. Lives in the member-private
// pool (kind 0), whose unit size is taken from this class.
#ifndef MEMBER_BASE_PRIVATE_H
#define MEMBER_BASE_PRIVATE_H

#include <atomic>

#include "kavrin/ObjectBase.h"

namespace Kavrin {

class CMemberBasePrivate : public CObjectBasePrivate {
public:
    CMemberBasePrivate() : m_iIndex(-1) {}
    ~CMemberBasePrivate() override = default;

    // Set by the table while the slot is write-locked, read by any thread that
    // prints the member's handle.
    std::atomic<int32_t> m_iIndex;
};

}  // namespace Kavrin

#endif
