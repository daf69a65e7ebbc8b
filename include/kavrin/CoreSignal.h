/*
 * Waiting and pausing primitives of the core's threads.
 *
 * CCoreSignal: a counting signal over a runtime semaphore; threads wait on it
 * with a time-out between cycles and are woken (or told to stop) by a post.
 * CMultiThreadControl: a pause handshake between one controlling thread and
 * one worker thread, with a running flag that releases every wait.
 */
#ifndef KAVRIN_CORE_SIGNAL_H
#define KAVRIN_CORE_SIGNAL_H

#include "kavrin/KavrinExport.h"

namespace Kavrin {

class CCoreSignalPrivate;
class CMultiThreadControlPrivate;

class KAVRIN_EXPORT CCoreSignal {
public:
    CCoreSignal();
    virtual ~CCoreSignal();
    /* A signal owns its semaphore: it is never copied. */
    CCoreSignal(const CCoreSignal&) = delete;
    CCoreSignal& operator=(const CCoreSignal&) = delete;

    /* Creates the semaphore with count 0. */
    BOOL Create();
    BOOL Destroy();
    BOOL Post();
    /* TRUE when the signal was taken within dwMilliseconds (0xFFFFFFFF: no limit). */
    BOOL TimedWait(DWORD dwMilliseconds);
    /* Waits without limit. */
    BOOL Wait();

private:
    CCoreSignalPrivate* m_pPrivate;
};

class KAVRIN_EXPORT CMultiThreadControl {
public:
    CMultiThreadControl();
    virtual ~CMultiThreadControl();
    CMultiThreadControl(const CMultiThreadControl&) = delete;
    CMultiThreadControl& operator=(const CMultiThreadControl&) = delete;

    BOOL CheckResource();
    /* Controller: asks the worker to pause and waits until it has. */
    void Pause();
    /* Controller: withdraws the pause and waits until the worker has left it. */
    void Resume();
    /* Worker, at its safe points: parks while a pause is requested. */
    void CheckPause();
    /* Controller: ends the running state; every wait returns. */
    void Stop();
    /* Controller: running again, with a pause pending for the worker's first CheckPause. */
    void StartPaused();

private:
    CMultiThreadControlPrivate* m_pPrivate;
};

}  // namespace Kavrin

#endif /* KAVRIN_CORE_SIGNAL_H */
