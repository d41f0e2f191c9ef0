// Locks on slim reader/writer locks. SRW locks do not know their owner, so
// the owner is kept beside them. The mutex is re-entrant for its owner: the
// owner may lock again and the last matching unlock releases it. Unlocking a
// lock the thread does not hold gives EPERM, and relocking a held read-write
// lock EDEADLK, as the pthread version does, instead of a hang or a
// corrupted lock.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "kivbase.h"
#include "locks_common.h"

struct th_mutex {
  SRWLOCK l = SRWLOCK_INIT;
  std::atomic<DWORD> owner{0};  // thread id of the holder, 0 when free
  uint32_t depth = 0;           // the holder's lock count; only the holder touches it
};

struct th_rwlock {
  SRWLOCK l = SRWLOCK_INIT;
  std::atomic<DWORD> writer{0};
  std::atomic<uint32_t> readers{0};
};

KIV_EXTERN_C int32_t th_mutex_init(th_mutex_t** slot) {
  if (slot == nullptr) return EINVAL;
  auto* m = new (std::nothrow) th_mutex;
  if (m == nullptr) return ENOMEM;
  *slot = m;
  return 0;
}

KIV_EXTERN_C int32_t th_mutex_lock(th_mutex_t* m) {
  if (m == nullptr) return EINVAL;
  DWORD me = GetCurrentThreadId();
  // Only this thread ever stores its own id, so seeing it means we hold the lock.
  if (m->owner.load(std::memory_order_relaxed) == me) {
    if (m->depth == UINT32_MAX) return EAGAIN;
    ++m->depth;
    return 0;
  }
  AcquireSRWLockExclusive(&m->l);
  m->owner.store(me, std::memory_order_relaxed);
  m->depth = 1;
  return 0;
}

KIV_EXTERN_C int32_t th_mutex_unlock(th_mutex_t* m) {
  if (m == nullptr) return EINVAL;
  if (m->owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return EPERM;
  if (--m->depth > 0) return 0;
  m->owner.store(0, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&m->l);
  return 0;
}

KIV_EXTERN_C int32_t th_rwlock_init(th_rwlock_t** slot) {
  if (slot == nullptr) return EINVAL;
  auto* l = new (std::nothrow) th_rwlock;
  if (l == nullptr) return ENOMEM;
  *slot = l;
  return 0;
}

KIV_EXTERN_C int32_t th_rwlock_rdlock(th_rwlock_t* l) {
  if (l == nullptr) return EINVAL;
  if (l->writer.load() == GetCurrentThreadId()) return EDEADLK;
  AcquireSRWLockShared(&l->l);
  l->readers.fetch_add(1);
  return 0;
}

KIV_EXTERN_C int32_t th_rwlock_rdunlock(th_rwlock_t* l) {
  if (l == nullptr) return EINVAL;
  if (!reader_count_release(l->readers)) return EPERM;
  ReleaseSRWLockShared(&l->l);
  return 0;
}

KIV_EXTERN_C int32_t th_rwlock_wrlock(th_rwlock_t* l) {
  if (l == nullptr) return EINVAL;
  DWORD me = GetCurrentThreadId();
  if (l->writer.load() == me) return EDEADLK;
  AcquireSRWLockExclusive(&l->l);
  l->writer.store(me);
  return 0;
}

KIV_EXTERN_C int32_t th_rwlock_wrunlock(th_rwlock_t* l) {
  if (l == nullptr) return EINVAL;
  if (l->writer.load() != GetCurrentThreadId()) return EPERM;
  l->writer.store(0);
  ReleaseSRWLockExclusive(&l->l);
  return 0;
}
