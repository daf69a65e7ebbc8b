// Texts shared by the leak and overflow reports of the memory pools.
#ifndef QMT_MEMORY_POOL_TEXT_H
#define QMT_MEMORY_POOL_TEXT_H

#include <stdint.h>

#include <string>

namespace qmt {
namespace mempool_text {

// "0x" and sixteen upper-case hexadecimal digits, the pointer form of the reports.
std::string Pointer(const void* p);
// A QMT_GetClockMs stamp as a local calendar text (QMT_CTime).
std::string ClockStampTime(uint64_t stampMs);

}  // namespace mempool_text
}  // namespace qmt

#endif
