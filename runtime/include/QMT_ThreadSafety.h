/*
 * Lock annotations checked by clang's -Wthread-safety; they expand to nothing
 * for other compilers. The analysis sees one function at a time: a function
 * that needs a lock held says so with REQUIRES, one that must not be entered
 * with it held with EXCLUDES, and a field names its lock with GUARDED_BY.
 * Our mutexes are recursive, the analysis treats them as plain ones: taking a
 * held lock again in the same function is reported, through calls it is not.
 */
#ifndef QMT_THREAD_SAFETY_H
#define QMT_THREAD_SAFETY_H

#if defined(__clang__)
#define QMT_TSA(x) __attribute__((x))
#else
#define QMT_TSA(x)
#endif

#define CAPABILITY(x) QMT_TSA(capability(x))
#define SCOPED_CAPABILITY QMT_TSA(scoped_lockable)
#define GUARDED_BY(x) QMT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QMT_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QMT_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QMT_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QMT_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QMT_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QMT_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QMT_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QMT_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QMT_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QMT_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QMT_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QMT_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QMT_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QMT_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) QMT_TSA(lock_returned(x))
/* For the few functions whose locking the analysis cannot follow (a lock
 * chosen at run time, a lock handed to the caller); each use says why. */
#define NO_THREAD_SAFETY_ANALYSIS QMT_TSA(no_thread_safety_analysis)

#endif /* QMT_THREAD_SAFETY_H */
