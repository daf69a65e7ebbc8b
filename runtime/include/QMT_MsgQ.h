/*
 * Message queues (a table of priority queues of copied messages, and a FIFO
 * of pointers) and system statistics (processor times, memory, interface
 * counters).
 */
#ifndef QMT_MSGQ_H
#define QMT_MSGQ_H

#include "QMT_Sync.h"
#include "QMT_Types.h"

/* ---- Priority queues of copied messages ---- */

#define QMT_MSGQ_MAX_QUEUES 100
#define QMT_MSGQ_MAX_DATA 8096

/* The caller's message. A sender's record needs only iLength data bytes;
 * a receiver's iLength gives the capacity of its data. */
typedef struct QMT_MSG_T {
    uint32_t dwType;
    int32_t iPriority;
    int32_t iLength;
    char data[QMT_MSGQ_MAX_DATA];
} QMT_MSG_T;

typedef struct qmt_msgq_rec* QMT_MSGQ_T;

#ifdef __cplusplus
static_assert(sizeof(QMT_MSG_T) == 8108, "message record is 8108 bytes");
#endif

int QMT_MsgQTableInit(void);
void QMT_MsgQTableFini(void);

int QMT_MsgQCreate(QMT_MSGQ_T* queue);
int QMT_MsgQDestroy(QMT_MSGQ_T queue);
/* Highest priority first, first in first out among equal priorities. A length
 * below 0 or above QMT_MSGQ_MAX_DATA is refused. */
int QMT_MsgQSend(QMT_MSGQ_T queue, const QMT_MSG_T* msg);
/* Waits at most timeoutMs (QMT_INFINITE: without limit; 0: does not wait).
 * A message longer than the receiver's capacity is not taken: -1, the message
 * stays queued, and only its type and priority are copied out. */
int QMT_MsgQRecv(QMT_MSGQ_T queue, QMT_MSG_T* msg, uint32_t timeoutMs);

#ifdef __cplusplus
#include <deque>

namespace qmt {

/* FIFO of pointers; the queue never owns what they point to. */
class qmt_msgq {
public:
    qmt_msgq();
    virtual ~qmt_msgq();
    qmt_msgq(const qmt_msgq&) = delete;
    qmt_msgq& operator=(const qmt_msgq&) = delete;

    int put(void* item);
    /* timeoutMs < 0 waits without limit, 0 does not wait. */
    int get(void** item, int32_t timeoutMs);
    void clear();

private:
    qmt_recursive_mutex m_mutex;
    qmt_sem m_sem;
    std::deque<void*>* m_pList;
};

}  // namespace qmt
#endif

/* ---- System statistics ---- */

/* Per logical processor, in 100 ns units. Kernel time includes idle time,
 * as on the original platform. */
typedef struct QMT_CPU_TIMES_T {
    uint64_t ullIdleTime;
    uint64_t ullKernelTime;
    uint64_t ullUserTime;
    uint64_t ullDpcTime;
    uint64_t ullInterruptTime;
    uint64_t ullReserved[2];
} QMT_CPU_TIMES_T;

/* Bytes. */
typedef struct QMT_MEMORY_STATUS_T {
    uint64_t ullTotalPhys;
    uint64_t ullAvailPhys;
    uint64_t ullTotalPageFile;
    uint64_t ullAvailPageFile;
    uint64_t ullTotalVirtual;
    uint64_t ullAvailVirtual;
} QMT_MEMORY_STATUS_T;

/* dwIndex is the input; packet counts cover unicast and non-unicast. */
typedef struct QMT_IF_STATISTICS_T {
    uint8_t byReserved[260];
    uint32_t dwIndex;
    uint32_t dwSpeed; /* bits per second */
    uint32_t dwInOctets;
    uint32_t dwInPackets;
    uint32_t dwOutOctets;
    uint32_t dwOutPackets;
} QMT_IF_STATISTICS_T;

typedef struct QMT_IF_STATISTICS64_T {
    uint8_t byReserved[260];
    uint32_t dwIndex;
    uint64_t ullSpeed; /* transmit link speed, bits per second */
    uint64_t ullInOctets;
    uint64_t ullInPackets;
    uint64_t ullOutOctets;
    uint64_t ullOutPackets;
} QMT_IF_STATISTICS64_T;

#ifdef __cplusplus
static_assert(sizeof(QMT_CPU_TIMES_T) == 56, "processor-time record is 56 bytes");
static_assert(sizeof(QMT_MEMORY_STATUS_T) == 48, "memory record is 48 bytes");
static_assert(sizeof(QMT_IF_STATISTICS_T) == 284, "interface-counter record is 284 bytes");
static_assert(sizeof(QMT_IF_STATISTICS64_T) == 304, "64-bit interface-counter record is 304 bytes");
#endif

/* *size gives the array's bytes and returns processors x 56. */
int QMT_GetCPUTimes(QMT_CPU_TIMES_T* times, uint32_t* size);
int QMT_GetMemoryStatus(QMT_MEMORY_STATUS_T* status);
int QMT_GetIfStatistics(QMT_IF_STATISTICS_T* stats);
int QMT_GetIfStatistics64(QMT_IF_STATISTICS64_T* stats);

#endif /* QMT_MSGQ_H */
