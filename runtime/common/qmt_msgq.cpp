// Message queues: the table of priority queues of copied messages that the
// runtime's start prepares, and qmt::qmt_msgq, a FIFO of pointers.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "QMT_MsgQ.h"
#include "QMT_Time.h"
#include "internal/qmt_hooks.h"

namespace {

// A private copy of a sent message; its data follow the header.
struct QueuedMsg {
    QueuedMsg* next;
    uint32_t type;
    int32_t priority;
    int32_t length;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

}  // namespace

struct qmt_msgq_rec {
    std::atomic<uint32_t> inUse;
    QMT_MUTEX_T queueMutex ACQUIRED_BEFORE(spaceMutex, msgMutex);
    uint32_t count GUARDED_BY(queueMutex);
    QMT_MUTEX_T spaceMutex;
    QMT_MUTEX_T msgMutex;
    QMT_COND_T spaceCond;
    QMT_COND_T msgCond;
    QueuedMsg* first GUARDED_BY(queueMutex);
};

namespace {

qmt_msgq_rec g_queues[QMT_MSGQ_MAX_QUEUES];
QMT_MUTEX_T g_tableMutex;
std::atomic<bool> g_tableReady{false};

// Only handles that name a record of the table are used.
bool IsTableRecord(const qmt_msgq_rec* q)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(&g_queues[0]);
    uintptr_t p = reinterpret_cast<uintptr_t>(q);
    return p >= base && p < base + sizeof(g_queues) && (p - base) % sizeof(qmt_msgq_rec) == 0;
}

bool Usable(const qmt_msgq_rec* q) { return q != nullptr && IsTableRecord(q) && q->inUse.load() != 0; }

// The next two touch a record nobody else uses: one being made, or destroyed by its owner.
void EmptyRecord(qmt_msgq_rec* q) NO_THREAD_SAFETY_ANALYSIS
{
    q->first = nullptr;
    q->count = 0;
}

void FreeMessages(qmt_msgq_rec* q) NO_THREAD_SAFETY_ANALYSIS
{
    QueuedMsg* m = q->first;
    while (m != nullptr) {
        QueuedMsg* next = m->next;
        free(m);
        m = next;
    }
    EmptyRecord(q);
}

// What Create made, in reverse order; 'made' counts the objects created.
void DestroyObjects(qmt_msgq_rec* q, int made)
{
    if (made > 4) QMT_CondDestroy(&q->msgCond);
    if (made > 3) QMT_CondDestroy(&q->spaceCond);
    if (made > 2) QMT_MutexDestroy(&q->msgMutex);
    if (made > 1) QMT_MutexDestroy(&q->spaceMutex);
    if (made > 0) QMT_MutexDestroy(&q->queueMutex);
}

void DestroyQueue(qmt_msgq_rec* q)
{
    FreeMessages(q);
    DestroyObjects(q, 5);
    q->inUse.store(0);
}

}  // namespace

int QMT_MsgQTableInit(void)
{
    if (g_tableReady.load()) return QMT_OK;
    if (QMT_MutexCreate(&g_tableMutex, 0) != QMT_OK) return QMT_ERROR;
    for (qmt_msgq_rec& q : g_queues) {
        q.inUse.store(0);
        EmptyRecord(&q);
    }
    g_tableReady.store(true);
    return QMT_OK;
}

void QMT_MsgQTableFini(void)
{
    if (!g_tableReady.load()) return;
    {
        qmt::qmt_lock_guard lock(&g_tableMutex);
        for (qmt_msgq_rec& q : g_queues)
            if (q.inUse.load() != 0) DestroyQueue(&q);
        g_tableReady.store(false);
    }
    QMT_MutexDestroy(&g_tableMutex);
}

int qmt_msgq_table_init(void) { return QMT_MsgQTableInit(); }
void qmt_msgq_table_fini(void) { QMT_MsgQTableFini(); }

int QMT_MsgQCreate(QMT_MSGQ_T* queue)
{
    if (queue == nullptr || !g_tableReady.load()) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    qmt::qmt_lock_guard lock(&g_tableMutex);
    qmt_msgq_rec* q = nullptr;
    for (qmt_msgq_rec& r : g_queues) {
        if (r.inUse.load() == 0) {
            q = &r;
            break;
        }
    }
    if (q == nullptr) {
        errno = EMFILE;
        return QMT_ERROR;
    }
    int made = 0;
    if (QMT_MutexCreate(&q->queueMutex, 0) == QMT_OK) made = 1;
    if (made == 1 && QMT_MutexCreate(&q->spaceMutex, 0) == QMT_OK) made = 2;
    if (made == 2 && QMT_MutexCreate(&q->msgMutex, 0) == QMT_OK) made = 3;
    if (made == 3 && QMT_CondCreate(&q->spaceCond) == QMT_OK) made = 4;
    if (made == 4 && QMT_CondCreate(&q->msgCond) == QMT_OK) made = 5;
    if (made != 5) {
        int err = errno;
        DestroyObjects(q, made);
        errno = err;
        return QMT_ERROR;
    }
    EmptyRecord(q);
    q->inUse.store(1);
    lock.release();
    *queue = q;
    return QMT_OK;
}

int QMT_MsgQDestroy(QMT_MSGQ_T queue)
{
    if (queue == nullptr || !IsTableRecord(queue) || !g_tableReady.load()) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    qmt::qmt_lock_guard lock(&g_tableMutex);
    if (queue->inUse.load() == 0) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    DestroyQueue(queue);
    return QMT_OK;
}

int QMT_MsgQSend(QMT_MSGQ_T queue, const QMT_MSG_T* msg)
{
    if (!Usable(queue) || msg == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // The length is signed: a negative one would become a huge copy.
    if (msg->iLength < 0 || msg->iLength > QMT_MSGQ_MAX_DATA) {
        errno = EMSGSIZE;
        return QMT_ERROR;
    }
    QueuedMsg* copy = static_cast<QueuedMsg*>(malloc(sizeof(QueuedMsg) + (size_t)msg->iLength));
    if (copy == nullptr) {
        errno = ENOMEM;
        return QMT_ERROR;
    }
    copy->next = nullptr;
    copy->type = msg->dwType;
    copy->priority = msg->iPriority;
    copy->length = msg->iLength;
    memcpy(copy->data(), msg->data, (size_t)msg->iLength);

    qmt::qmt_lock_guard lock(&queue->queueMutex);
    // Before the first message of lower priority: equal priorities keep their order.
    QueuedMsg** at = &queue->first;
    while (*at != nullptr && (*at)->priority >= copy->priority) at = &(*at)->next;
    copy->next = *at;
    *at = copy;
    queue->count++;
    qmt::qmt_lock_guard wake(&queue->msgMutex);
    QMT_CondSignal(&queue->msgCond);
    return QMT_OK;
}

int QMT_MsgQRecv(QMT_MSGQ_T queue, QMT_MSG_T* msg, uint32_t timeoutMs)
{
    if (!Usable(queue) || msg == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    const bool forever = timeoutMs == QMT_INFINITE;
    uint32_t left = timeoutMs;
    uint32_t last = QMT_GetTimeTick();
    for (;;) {
        qmt::qmt_lock_guard lock(&queue->queueMutex);
        QueuedMsg* m = queue->first;
        if (m != nullptr) {
            msg->dwType = m->type;
            msg->iPriority = m->priority;
            int result = QMT_ERROR;
            if (msg->iLength >= m->length) {
                queue->first = m->next;
                queue->count--;
                msg->iLength = m->length;
                memcpy(msg->data, m->data(), (size_t)m->length);
                free(m);
                qmt::qmt_lock_guard wake(&queue->spaceMutex);
                QMT_CondSignal(&queue->spaceCond);
                result = QMT_OK;
            } else {
                // Too small a buffer: the message stays for a receiver that can take it.
                errno = ENOBUFS;
            }
            return result;
        }
        if (!forever && left == 0) {
            errno = ETIMEDOUT;
            return QMT_ERROR;
        }
        // Taken before the queue lock is left, so a sender's signal cannot be missed.
        qmt::qmt_lock_guard wait(&queue->msgMutex);
        lock.release();
        int rc = QMT_CondTimedWait(&queue->msgCond, &queue->msgMutex, forever ? QMT_INFINITE : left);
        int err = errno;
        wait.release();
        if (rc != QMT_OK && err != ETIMEDOUT) {
            errno = err;
            return QMT_ERROR;
        }
        if (!forever) {
            uint32_t now = QMT_GetTimeTick();
            uint32_t passed = now - last;
            last = now;
            left = passed >= left ? 0 : left - passed;
        }
        // Look once more even when the time is up: a message may have just come.
    }
}

namespace qmt {

qmt_msgq::qmt_msgq() : m_pList(new (std::nothrow) std::deque<void*>()) {}

qmt_msgq::~qmt_msgq()
{
    m_mutex.lock();
    delete m_pList;
    m_pList = nullptr;
    m_mutex.unlock();
}

int qmt_msgq::put(void* item)
{
    if (item == nullptr || m_pList == nullptr) return QMT_ERROR;
    m_mutex.lock();
    try {
        m_pList->push_back(item);
    } catch (const std::bad_alloc&) {
        m_mutex.unlock();
        errno = ENOMEM;
        return QMT_ERROR;
    }
    int rc = m_sem.post();
    if (rc != QMT_OK) m_pList->pop_back();  // nobody could be woken for it
    m_mutex.unlock();
    return rc;
}

int qmt_msgq::get(void** item, int32_t timeoutMs)
{
    if (item == nullptr || m_pList == nullptr) return QMT_ERROR;
    int32_t left = timeoutMs;
    uint64_t start = timeoutMs < 0 ? 0 : QMT_GetClockMs();
    for (;;) {
        if (m_sem.wait(left) != QMT_OK) return QMT_ERROR;
        m_mutex.lock();
        if (!m_pList->empty()) {
            *item = m_pList->front();
            m_pList->pop_front();
            m_mutex.unlock();
            return QMT_OK;
        }
        m_mutex.unlock();
        // The count was for a pointer that clear() dropped: wait on for the rest.
        if (timeoutMs < 0) continue;
        uint64_t passed = QMT_GetClockMs() - start;
        if (passed >= (uint64_t)timeoutMs) {
            errno = ETIMEDOUT;
            return QMT_ERROR;
        }
        left = timeoutMs - (int32_t)passed;
    }
}

void qmt_msgq::clear()
{
    m_mutex.lock();
    if (m_pList != nullptr) m_pList->clear();
    m_mutex.unlock();
}

}  // namespace qmt
