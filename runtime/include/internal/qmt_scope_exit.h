/*
 * Runs an undo step when a scope is left, unless the work it guards was completed
 * and the guard dismissed: one unwinding for every failed return of a set-up.
 * The undo step keeps errno as the failure left it. Internal to the runtime.
 */
#ifndef QMT_INTERNAL_SCOPE_EXIT_H
#define QMT_INTERNAL_SCOPE_EXIT_H

#include <cerrno>
#include <utility>

namespace qmt_internal {

template <typename Fn>
class ScopeExit {
public:
    explicit ScopeExit(Fn fn) : m_fn(std::move(fn)) {}
    ~ScopeExit()
    {
        if (!m_bActive) return;
        const int err = errno;
        m_fn();
        errno = err;
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void Dismiss() { m_bActive = false; }

private:
    Fn m_fn;
    bool m_bActive = true;
};

}  // namespace qmt_internal

#endif
