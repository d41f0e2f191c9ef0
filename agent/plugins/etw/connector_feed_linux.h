// Turns what the kernel's process connector says (fork and exec messages)
// into process records: one for each exec and, before it, one for each
// ancestor that forked and never exec'd (a subshell, a forking daemon),
// oldest first and once each. So every process a record names as its parent
// has been reported as itself, as on Windows, where every new process is an
// event; otherwise, after the pids wrap, the consumer would trust a relation
// left by an earlier process with the same pid. Such an ancestor that has
// ended is reported with what is known: the parent it forked from.
//
// The fork table has one slot per pid below its size (the system's pid_max
// when the source starts): a fork fills the slot of its child, overwriting
// whatever an earlier process with that pid left, so the table needs no
// other bound (4 bytes a pid, pages touched only as pids are used). Exits
// are not followed: a slot is only ever reached through a live process's
// parent (a pid in use is the child of its own fork, or older than the
// feed), so an ended process's slot needs no clearing, and an exit message
// would wake the connector once more for every process. A pid at or above
// the size (pid_max raised later) is not tracked: it gets no record for
// having forked, and the first such pid is logged.
//
// The kernel drops messages when the socket's buffer overflows (ENOBUFS):
// each overrun is counted and logged, limited, since a system starting
// processes faster than the stand-in reads can overflow it without end.
//
// The socket filter (connector_filter) lets through only the messages a
// feed acts on, so the kernel wakes the connector for nothing else: exits,
// a thread that starts, a changed name or uid, and the like are dropped
// before they reach the socket.
//
// One thread (the connector's) uses a feed; it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "etw_source.h"
#include "line_limit.h"

namespace etw {

class connector_feed {
 public:
  // Fills what the system still shows of `pid` into `record`; a field it
  // cannot read keeps its value (record->ppid: the parent the feed knew).
  using read_fn = std::function<void(uint32_t pid, proc_record* record)>;
  using report_fn = std::function<void(proc_record&& record)>;

  connector_feed(uint32_t table_size, read_fn read, report_fn report);

  // One datagram from the kernel: any number of netlink messages; whatever
  // is not a whole process-connector fork or exec message is skipped.
  void on_datagram(const unsigned char* data, size_t len);

  void on_fork(uint32_t parent_tgid, uint32_t child_pid, uint32_t child_tgid);
  void on_exec(uint32_t tgid);
  // The receive failed with ENOBUFS: messages were lost. The first overrun
  // is logged, then at most one line a second, starting with how many were
  // left out since the last and giving the total.
  void on_overrun();

 private:
  struct free_deleter {
    void operator()(uint32_t* p) const { std::free(p); }
  };

  uint32_t* slot(uint32_t pid);
  void report_forked_ancestors(uint32_t parent);

  const uint32_t size_;
  std::unique_ptr<uint32_t[], free_deleter> slots_;  // 0: nothing known of the pid
  read_fn read_;
  report_fn report_;
  bool beyond_logged_ = false;
  uint64_t overruns_ = 0;
  kiv_stand_in::line_limit overrun_lines_;
};

// Attaches to `sock` a filter that passes the process connector's fork of
// a process (not of a thread) and its exec; every other message is dropped
// in the kernel. False when the kernel refuses it: every message then
// arrives, and the feed skips the others itself.
bool connector_filter(int sock);

// The system's pid_max (at most the kernel's limit, 4194304); that limit
// when it cannot be read.
uint32_t system_pid_max();

}  // namespace etw
