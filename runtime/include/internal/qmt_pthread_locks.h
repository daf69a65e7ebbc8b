/*
 * The pthread lock functions declared again with their lock annotations, for the
 * runtime files that lock pthread mutexes and reader-writer locks directly: clang's
 * -Wthread-safety then checks those files' fields and lock pairs as it checks the
 * QMT_Sync.h users. Nothing changes for other compilers.
 */
#ifndef QMT_PTHREAD_LOCKS_H
#define QMT_PTHREAD_LOCKS_H

#include <pthread.h>

#include "QMT_ThreadSafety.h"

#if defined(__clang__)
/* The attribute check does not see the plain pthread types as capabilities; the
 * analysis follows the lock expressions all the same. A file that includes this
 * header leaves the warning off for its own GUARDED_BY fields too. */
#pragma clang diagnostic ignored "-Wthread-safety-attributes"

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) __THROW ACQUIRE(m);
int pthread_mutex_trylock(pthread_mutex_t* m) __THROW TRY_ACQUIRE(0, m);
int pthread_mutex_unlock(pthread_mutex_t* m) __THROW RELEASE(m);
int pthread_rwlock_rdlock(pthread_rwlock_t* l) __THROW ACQUIRE_SHARED(l);
int pthread_rwlock_wrlock(pthread_rwlock_t* l) __THROW ACQUIRE(l);
int pthread_rwlock_unlock(pthread_rwlock_t* l) __THROW RELEASE_GENERIC(l);
}
#endif

#endif /* QMT_PTHREAD_LOCKS_H */
