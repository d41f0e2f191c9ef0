// Locks on pthreads. The mutex is re-entrant for its owner: the owner may
// lock again and the last matching unlock releases it; unlocking a mutex the
// thread does not hold gives EPERM. The owner and depth are kept beside the
// pthread mutex, so a refused unlock never reaches it. The read-write lock
// prefers writers and checks the writer on unlock and the reader count on
// read-unlock, as the Windows version does.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <new>

#include "kivbase.h"
#include "locks_common.h"

struct th_mutex {
  pthread_mutex_t m;
  std::atomic<const void*> owner{nullptr};  // owner_tag() of the holder, null when free
  uint32_t depth = 0;                       // the holder's lock count; only the holder touches it
  th_mutex* next_made = nullptr;
};

struct th_rwlock {
  pthread_rwlock_t l;
  std::atomic<pthread_t> writer{};    // valid while has_writer
  std::atomic<bool> has_writer{false};
  std::atomic<uint32_t> readers{0};
  th_rwlock* next_made = nullptr;
};

namespace {

// Locks are never destroyed (there is no call for it): every lock made stays
// on a list for the life of the process, so that a leak checker sees it owned.
std::atomic<th_mutex*> g_mutexes{nullptr};
std::atomic<th_rwlock*> g_rwlocks{nullptr};

// One address per live thread, the identity stored as a mutex's owner.
const void* owner_tag() {
  static thread_local char tag;
  return &tag;
}

template <class T>
void keep(std::atomic<T*>& head, T* lock) {
  lock->next_made = head.load();
  while (!head.compare_exchange_weak(lock->next_made, lock)) {
  }
}

}  // namespace

KIV_EXTERN_C int32_t th_mutex_init(th_mutex_t** slot) {
  if (slot == nullptr) return EINVAL;
  auto* m = new (std::nothrow) th_mutex;
  if (m == nullptr) return ENOMEM;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The owner and depth above make the checks: the pthread mutex only has
  // to be quick when threads meet on it, so it spins a little before it
  // sleeps (the critical sections of the plug-in are short).
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  int rc = pthread_mutex_init(&m->m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    delete m;
    return rc;
  }
  keep(g_mutexes, m);
  *slot = m;
  return 0;
}

KIV_EXTERN_C int32_t th_mutex_lock(th_mutex_t* m) {
  if (m == nullptr) return EINVAL;
  const void* me = owner_tag();
  // Only this thread ever stores its own tag, so seeing it means we hold the lock.
  if (m->owner.load(std::memory_order_relaxed) == me) {
    if (m->depth == UINT32_MAX) return EAGAIN;
    ++m->depth;
    return 0;
  }
  int rc = pthread_mutex_lock(&m->m);
  if (rc != 0) return rc;
  m->owner.store(me, std::memory_order_relaxed);
  m->depth = 1;
  return 0;
}

KIV_EXTERN_C int32_t th_mutex_unlock(th_mutex_t* m) {
  if (m == nullptr) return EINVAL;
  if (m->owner.load(std::memory_order_relaxed) != owner_tag()) return EPERM;
  if (--m->depth > 0) return 0;
  m->owner.store(nullptr, std::memory_order_relaxed);
  return pthread_mutex_unlock(&m->m);
}

KIV_EXTERN_C int32_t th_rwlock_init(th_rwlock_t** slot) {
  if (slot == nullptr) return EINVAL;
  auto* l = new (std::nothrow) th_rwlock;
  if (l == nullptr) return ENOMEM;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&l->l, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) {
    delete l;
    return rc;
  }
  keep(g_rwlocks, l);
  *slot = l;
  return 0;
}

KIV_EXTERN_C int32_t th_rwlock_rdlock(th_rwlock_t* l) {
  if (l == nullptr) return EINVAL;
  if (l->has_writer.load() && pthread_equal(l->writer.load(), pthread_self())) return EDEADLK;
  int rc = pthread_rwlock_rdlock(&l->l);
  if (rc == 0) l->readers.fetch_add(1);
  return rc;
}

KIV_EXTERN_C int32_t th_rwlock_rdunlock(th_rwlock_t* l) {
  if (l == nullptr) return EINVAL;
  if (!reader_count_release(l->readers)) return EPERM;
  return pthread_rwlock_unlock(&l->l);
}

KIV_EXTERN_C int32_t th_rwlock_wrlock(th_rwlock_t* l) {
  if (l == nullptr) return EINVAL;
  if (l->has_writer.load() && pthread_equal(l->writer.load(), pthread_self())) return EDEADLK;
  int rc = pthread_rwlock_wrlock(&l->l);
  if (rc == 0) {
    l->writer.store(pthread_self());
    l->has_writer.store(true);
  }
  return rc;
}

KIV_EXTERN_C int32_t th_rwlock_wrunlock(th_rwlock_t* l) {
  if (l == nullptr) return EINVAL;
  if (!l->has_writer.load() || !pthread_equal(l->writer.load(), pthread_self())) return EPERM;
  l->has_writer.store(false);
  return pthread_rwlock_unlock(&l->l);
}
