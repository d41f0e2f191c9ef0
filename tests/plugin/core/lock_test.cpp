// The scoped lock over the base library's locks: what a failure writes, what
// it reports, and that a lock taken is held for the scope and given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lock.h"
#include "core/log.h"
#include "kivbase.h"
#include "test_support.h"

namespace {

constexpr int32_t kNullLock = 22;  // the base library's code for a null handle

using Entry = kivtest::LogCapture::Entry;

void expect_lines(const kivtest::LogCapture& log, const std::vector<Entry>& want) {
  const std::vector<Entry> got = log.entries();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].level, want[i].level) << i;
    EXPECT_EQ(got[i].source, want[i].source) << i;
    EXPECT_EQ(got[i].line, want[i].line) << i;
    EXPECT_EQ(got[i].message, want[i].message) << i;
  }
}

TEST(ScopedLock, FailureWritesTheSitesLineAndHoldsNothing) {
  kivtest::LogCapture log;
  cp_mutex mutex;  // never made: every lock call fails
  cp_rwlock rwlock;

  const int plain_line = __LINE__ + 1;
  cp_mutex_lock plain(mutex, LOCK_FAILURE_LINE(LOG_MILESTONE, SRC_CAP_PROCESS_IMPL, "try lock failed.\n"));
  EXPECT_FALSE(plain.held());
  EXPECT_EQ(plain.code(), kNullLock);

  const int step_line = __LINE__ + 1;
  cp_write_lock step(rwlock, LOCK_FAILURE_STEP(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "th_mutex_lock"));
  EXPECT_FALSE(step.held());
  EXPECT_EQ(step.code(), kNullLock);

  cp_mutex_lock silent(mutex, LOCK_FAILURE_NO_LINE);
  EXPECT_FALSE(silent.held());

  expect_lines(log, {{LOG_MILESTONE, SRC_CAP_PROCESS_IMPL, plain_line, "try lock failed.\n"},
                     {LOG_TRACE, SRC_PROC_PIPE_BUILDING, step_line, "th_mutex_lock fail, ACTION_RETURN, ret: 22"}});
}

TEST(ScopedLock, HeldForTheScopeThenGivenBack) {
  kivtest::LogCapture log;
  cp_mutex mutex;
  cp_rwlock rwlock;
  ASSERT_EQ(th_mutex_init(&mutex.native()), 0);
  ASSERT_EQ(th_rwlock_init(&rwlock.native()), 0);
  {
    cp_mutex_lock m(mutex, LOCK_FAILURE_LINE(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "mutex"));
    ASSERT_TRUE(m.held());
    EXPECT_EQ(m.code(), 0);
    // This thread holds the mutex: it can give it back (and takes it again).
    EXPECT_EQ(th_mutex_unlock(mutex.native()), 0);
    EXPECT_EQ(th_mutex_lock(mutex.native()), 0);
  }
  EXPECT_NE(th_mutex_unlock(mutex.native()), 0);  // no longer held
  {
    cp_write_lock w(rwlock, LOCK_FAILURE_LINE(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "rwlock"));
    ASSERT_TRUE(w.held());
    EXPECT_NE(th_rwlock_wrlock(rwlock.native()), 0);  // held, and not re-entrant
  }
  EXPECT_EQ(th_rwlock_wrlock(rwlock.native()), 0);
  EXPECT_EQ(th_rwlock_wrunlock(rwlock.native()), 0);

  {
    // Unchecked: held when it could be taken, and given back all the same.
    cp_mutex_lock m(mutex, lock_unchecked);
    EXPECT_EQ(m.code(), 0);
    EXPECT_EQ(th_mutex_unlock(mutex.native()), 0);
    EXPECT_EQ(th_mutex_lock(mutex.native()), 0);
  }
  EXPECT_NE(th_mutex_unlock(mutex.native()), 0);
  EXPECT_TRUE(log.entries().empty());
}

TEST(ScopedLock, UnlockGivesBackOnceAndWritesItsLineOnFailure) {
  kivtest::LogCapture log;
  cp_rwlock rwlock;
  ASSERT_EQ(th_rwlock_init(&rwlock.native()), 0);
  {
    cp_write_lock w(rwlock, LOCK_FAILURE_NO_LINE);
    ASSERT_TRUE(w.held());
    EXPECT_EQ(w.unlock(LOCK_FAILURE_LINE(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "unlock failed.\n")), 0);
    // Given back: another taker gets it while the scope still runs.
    EXPECT_EQ(th_rwlock_wrlock(rwlock.native()), 0);
    EXPECT_EQ(th_rwlock_wrunlock(rwlock.native()), 0);
  }
  EXPECT_TRUE(log.entries().empty());

  int32_t rc = 0;
  int unlock_line = 0;
  {
    cp_write_lock w(rwlock, LOCK_FAILURE_NO_LINE);
    ASSERT_TRUE(w.held());
    ASSERT_EQ(th_rwlock_wrunlock(rwlock.native()), 0);  // given back behind its back
    unlock_line = __LINE__ + 1;
    rc = w.unlock(LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "th_mutex_unlock"));
    EXPECT_NE(rc, 0);
    // Taken by another now: the end of the scope must not give it back.
    ASSERT_EQ(th_rwlock_wrlock(rwlock.native()), 0);
  }
  EXPECT_NE(th_rwlock_wrlock(rwlock.native()), 0);  // still held by that other taker
  EXPECT_EQ(th_rwlock_wrunlock(rwlock.native()), 0);
  expect_lines(log, {{LOG_TRACE, SRC_CAP_PROCESS_IMPL, unlock_line,
                      "th_mutex_unlock fail, ACTION_RETURN, ret: " + std::to_string(rc)}});
}

}  // namespace
