// The process context: the one process-wide record of sizes, tables, the
// database connection, locks, list heads, the entry stage and the run-status
// counters.
//
// Static, zero-filled at load, never freed. initialize_resource (worker
// thread, start-up) makes the tables and locks; initialize_config sets the
// sizes and lists; proc_ring_create sets fork_hash_max and proc_ready. Until
// then every handle is null and the list heads are not yet lists: code that
// can run earlier (the exports) must check context_ready() first, which
// start-up marks only after all three steps, so that nothing the exports
// read is written after they may read it (proc_ready and the counters are
// atomic and may change later).
//
// Locks: proc_mutex guards process_info_hash, node_list, every process node
// (reached only through those two) and the monitor registry; md5_mutex
// guards md5_hash and the database; fork_rwlock guards fork_hash. Beside
// each table a read lock (core/read_lock.h) lets lookups read it at once on
// many threads: the writers of the process table hold proc_read_lock's
// exclusive side within proc_mutex for as long as their change must look
// whole, those of md5_hash md5_read_lock within md5_mutex, those of
// fork_hash fork_read_lock within fork_rwlock; readers hold the shared side
// alone and take nothing else meanwhile. The order:
// proc_mutex before md5_mutex (the save stage and the lookup hash images
// under proc_mutex); proc_mutex before fork_rwlock only where a monitor
// callback, which runs under proc_mutex, makes a tree query; never the
// reverse: nothing takes proc_mutex or md5_mutex while holding fork_rwlock,
// nor proc_mutex while holding md5_mutex. The compiler checks what the
// annotations say (core/thread_annotations.h): the guarded members here, the
// registry in process/monitor.cpp; the order through EXCLUDES on the
// functions that take a lock (ACQUIRED_BEFORE is checked only by the beta
// analysis, so the order itself lives in this comment).
// events_hash has no lock: only the worker thread's pipeline uses it. The
// lists, sizes and proc_entry are written once at start-up, then only read.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/list.h"
#include "core/lock.h"
#include "core/read_lock.h"
#include "core/thread_annotations.h"
#include "kivbase.h"

struct sqlite3;
struct stream_pipe;

// A run-status counter: raised by 1 from any thread, read without a lock.
struct run_counter {
  std::atomic<uint32_t> value;

  void raise() { value.fetch_add(1, std::memory_order_relaxed); }
  uint32_t get() const { return value.load(std::memory_order_relaxed); }
  void reset() { value.store(0, std::memory_order_relaxed); }
};

// The run-status counters, one line each, in the order of the status dump:
// X(member, the dump's label). TABLES() marks where the dump puts the table
// sizes, which are no counters. The members, the reset and the dump all
// come from this list.
#define CAP_RUN_COUNTERS(X, TABLES)                                       \
  X(exec_event, "exec_event: ")                                          \
  X(exec_upload, "exec_upload: ")                                        \
  X(exec_upload_err, "exec_upload_err: ")                                \
  X(cmd_miss, "cmd_miss: ")                                              \
  X(exe_miss, "exe_miss: ")                   /* never raised */         \
  X(status_miss, "status_miss: ")             /* never raised */         \
  X(black_list_events, "black_list_events: ")                            \
  X(white_list_events, "white_list_events: ")                            \
  X(vip_list_events, "vip_list_events: ")                                \
  X(self_events, "self_events:")  /* never raised; no space, as always */ \
  X(redo_events, "redo_events: ")                                        \
  TABLES()                                                               \
  X(ring_full_events, "ring_full_events: ")  /* events the ring had no room for */  \
  X(intake_drop_events, "intake_drop_events: ")  /* lost before the pipeline otherwise */ \
  X(image_md5_unverified, "image_md5_unverified: ")  /* images sent without an MD5: none of that file */ \
  X(md5_db_skipped, "md5_db_skipped: ")  /* database lookups and stores not made for a passing fault */ \
  X(no_header_events, "no_header_events: ")  /* events the host-state module gave no header for */

// An entry of the vip and command-line lists: one heap block owned by its
// list for the life of the plug-in.
struct filter_list {
  char name[33];
  struct link link;
};

// The worker's throttle: by default it rests to the next whole second after
// this many iterations that took less than a second.
constexpr uint32_t kThrottleIterations = 500;
// process_context::throttle_iterations: the configuration turned it off.
constexpr uint32_t kThrottleOff = 0xFFFFFFFFu;

struct process_context {
  std::atomic<uint32_t> proc_ready;  // 1 once the event ring exists
  uint32_t process_hash_size;
  uint32_t md5_hash_size;
  uint32_t md5_db_max;
  uint32_t redo_hash_size;
  uint32_t proc_ring_size;  // slots of the event ring; 0 (not configured) means 1024
  // Worker-loop iterations between the throttle's checks; 0 (not configured)
  // means 500; kThrottleOff: the worker never rests.
  uint32_t throttle_iterations;
  // 1: lost events are told upstream (pipeline/pipeline.h); 0 by default.
  uint32_t loss_notice;
  // The guarded handles are made once at start-up; guarding the handle
  // stands for guarding the table or connection it names.
  xhash_t* md5_hash GUARDED_BY(md5_read_lock);    // path -> md5_info (released with free)
  // pid -> process_node; only process/process_table uses it
  xhash_t* process_info_hash GUARDED_BY(proc_read_lock);
  xhash_t* events_hash;         // event key -> uptime second
  xhash_t* fork_hash GUARDED_BY(fork_read_lock);  // pid -> fork_node (released with free)
  xhash_t* black_list;          // name + terminator -> 0
  xhash_t* white_list;          // name + terminator -> 0
  sqlite3* md5_db GUARDED_BY(md5_mutex);      // null when there is no usable database
  cp_mutex proc_mutex;
  cp_mutex md5_mutex;
  cp_rwlock fork_rwlock;
  cp_read_lock proc_read_lock;
  cp_read_lock md5_read_lock;
  cp_read_lock fork_read_lock;
  struct link vip_list;                // filter_list entries of "nofilter_process"
  struct link cmdline_list;            // filter_list entries of "cmdline_process"
  // Every process node: free ones first, then least to most recently used.
  struct link node_list GUARDED_BY(proc_mutex);
#define CAP_COUNTER_MEMBER(member, label) run_counter member;
#define CAP_NO_MEMBER()
  CAP_RUN_COUNTERS(CAP_COUNTER_MEMBER, CAP_NO_MEMBER)
#undef CAP_COUNTER_MEMBER
#undef CAP_NO_MEMBER
  std::atomic<stream_pipe*> proc_entry;
  uint32_t fork_hash_max;
};

extern process_context g_process_context;

// True once start-up has made the tables, the locks and node_list and set
// the sizes, lists and limits (marked at the end of the worker thread's
// start-up steps when initialize_resource got past its lock steps, whatever
// failed after them), read by code on other threads before touching any
// of them.
bool context_ready();
void context_mark_ready();

// Zeroes every run-status counter (the main loop does this when it starts).
void context_reset_counters(process_context* ctx);
