// Parent relations learnt from fork and status messages.
//
// fork_hash (context): pid -> fork_node. Writers (the two messages) take
// fork_rwlock and, within it, fork_read_lock's exclusive side for the
// change; readers (the ancestry walk) hold fork_read_lock's shared side
// while they search and follow parent links, many at once, and release it
// before calling status_msg_read; the whole table is cleared at
// fork_hash_max entries, so no entry may be used after the lock is released.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/thread_annotations.h"
#include "process/processes.h"

struct fork_node {
  uint32_t pid;
  uint32_t time;         // uptime second of creation or of the last fork message naming this pid
  uint32_t parent_time;  // the parent's time when this entry was last linked
  fork_node* parent;
};

// A child -> parent link is valid while the child's parent_time equals the
// parent's time and both pids are non-zero.
bool fork_link_valid(const fork_node* child) REQUIRES_SHARED(g_process_context.fork_read_lock);

// Record one message under fork_rwlock, which they take; no other lock is
// taken while it is held. fork_msg_receive (processes.h): its caller (the
// worker's intake) holds no plug-in lock; status_msg_read's, the ancestry
// walk, holds none or, for a tree query from a monitor callback, proc_mutex.
int32_t status_msg_read(uint32_t pid, uint32_t ppid)
    EXCLUDES(g_process_context.fork_rwlock, g_process_context.fork_read_lock, g_process_context.md5_mutex);
