/*
 * A fixed-size ring buffer of bytes under a mutex, offered to the host.
 *
 * Writers append whole runs, readers take runs out in the order written; a run is
 * never stored or taken in part. A run that wraps, or one written below the read
 * position, must leave at least one byte free, so the buffer fills completely
 * only by a write that ends at the end of the area while the read position is 0.
 */
#ifndef KAVRIN_CYCLE_BUFFER_H
#define KAVRIN_CYCLE_BUFFER_H

#include "kavrin/KavrinExport.h"
#include "kavrin/ObjectBase.h"

namespace Kavrin {

class CCycleBufferPrivate;

class KAVRIN_EXPORT CCycleBuffer : public CObjectBase {
public:
    explicit CCycleBuffer(DWORD dwBuffSize);
    virtual ~CCycleBuffer();
    /* Deep copies: the copy has the source's capacity and holds the same bytes in
     * the same order, in an area and under a mutex of its own. Assigning a buffer
     * to itself changes nothing; a failed allocation leaves the target as it was
     * (last error 41). */
    CCycleBuffer(const CCycleBuffer& other);
    CCycleBuffer& operator=(const CCycleBuffer& other);

    /* TRUE when the mutex and the area were made. */
    BOOL InitCheck();
    /* Bytes held when asked (taken under the lock). */
    DWORD GetDataLen();
    BOOL IsEmpty();
    /* TRUE when the whole run was stored; last error 43 when it does not fit. */
    BOOL Write(const void* pData, DWORD dwLen);
    /* TRUE when exactly dwLen bytes were taken out. */
    BOOL Read(void* pOut, DWORD dwLen);
    /* Takes out everything held: the count, 0 when empty, -1 on failure. pOut must
     * hold GetDataLen() bytes (at most the capacity). */
    LONG ReadAll(void* pOut);
    /* The same into a buffer of dwOutSize bytes: -1 with last error 43, nothing
     * taken, when more is held than fits. */
    LONG ReadAll(void* pOut, DWORD dwOutSize);
    /* Empties the buffer. */
    BOOL Reset();

private:
    CCycleBufferPrivate* m_pPrivate;
};

}  // namespace Kavrin

#endif /* KAVRIN_CYCLE_BUFFER_H */
