#include "connector_feed_linux.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstddef>

#include <cstdio>
#include <cstring>
#include <utility>

#include "kivbase.h"

namespace etw {
namespace {

constexpr uint32_t kPidLimit = 4194304;  // the kernel's PID_MAX_LIMIT on 64-bit

// A slot: the parent pid in the low bits, and what became of the process.
constexpr uint32_t kTracked = 1u << 31;   // it forked from a known parent
constexpr uint32_t kExeced = 1u << 30;    // it exec'd, so it was reported as itself
constexpr uint32_t kReported = 1u << 29;  // reported once for having forked
// The low 29 bits; pids stay within 2^22, so a parent pid cannot touch the state bits.
constexpr uint32_t kParentMask = kReported - 1;

// Far deeper than any real chain of forks without exec; it only stops a
// loop through the slots of ended processes whose pids were used again.
constexpr int kMaxChain = 64;

}  // namespace

// A zeroed slot means "not tracked". Size 0 still allocates one element, because calloc may return
// null for 0, which would look like lack of memory.
connector_feed::connector_feed(uint32_t table_size, read_fn read, report_fn report)
    : size_(table_size),
      slots_(static_cast<uint32_t*>(std::calloc(table_size == 0 ? 1 : table_size, sizeof(uint32_t)))),
      read_(std::move(read)),
      report_(std::move(report)) {
  if (slots_ == nullptr) {
    error_output(0, kSource, __LINE__, "no memory for the fork table (%u pids): forks are not followed", size_);
  }
}

// Used by on_fork alone; the other handlers test the range themselves, so only a fork logs a pid
// beyond the table, and only once.
uint32_t* connector_feed::slot(uint32_t pid) {
  if (slots_ != nullptr && pid < size_) return &slots_[pid];
  if (slots_ != nullptr && !beyond_logged_) {
    beyond_logged_ = true;
    error_output(1, kSource, __LINE__,
                 "pid %u is beyond the fork table (%u pids, pid_max at start): such pids are not followed", pid,
                 size_);
  }
  return nullptr;
}

void connector_feed::on_fork(uint32_t parent_tgid, uint32_t child_pid, uint32_t child_tgid) {
  if (child_pid != child_tgid) return;  // a new thread, not a process
  uint32_t* s = slot(child_tgid);
  // Overwrites the whole slot, so a reused pid whose exit message was lost does not inherit old
  // state bits.
  if (s != nullptr) *s = kTracked | (parent_tgid & kParentMask);
}

void connector_feed::on_overrun() {
  ++overruns_;
  uint64_t left_out = 0;
  if (!overrun_lines_.pass(&left_out)) return;
  const auto total = static_cast<unsigned long long>(overruns_);
  if (left_out == 0) {
    error_output(0, kSource, __LINE__, "process connector overrun (ENOBUFS): events lost, overruns: %llu", total);
  } else {
    error_output(0, kSource, __LINE__,
                 "(%llu like this left out) process connector overrun (ENOBUFS): events lost, overruns: %llu",
                 static_cast<unsigned long long>(left_out), total);
  }
}

// Example: 100 exec'd, then 200 forked from 100, 300 from 200 and 400 from 300. When 400 execs,
// the walk collects 300 and 200, stops at 100, and reports 200 before 300.
void connector_feed::report_forked_ancestors(uint32_t parent) {
  uint32_t chain[kMaxChain];
  int depth = 0;
  for (uint32_t pid = parent; depth < kMaxChain && pid != 0 && pid < size_ && slots_ != nullptr;) {
    const uint32_t s = slots_[pid];
    if ((s & kTracked) == 0 || (s & (kExeced | kReported)) != 0) break;
    bool seen = false;
    for (int i = 0; i < depth; ++i) seen = seen || chain[i] == pid;
    if (seen) break;
    chain[depth++] = pid;
    pid = s & kParentMask;
  }
  for (int i = depth - 1; i >= 0; --i) {
    const uint32_t pid = chain[i];
    slots_[pid] |= kReported;
    proc_record record;
    record.pid = pid;
    record.ppid = slots_[pid] & kParentMask;
    read_(pid, &record);
    report_(std::move(record));
  }
}

void connector_feed::on_exec(uint32_t tgid) {
  proc_record record;
  record.pid = tgid;
  uint32_t* s = tgid < size_ && slots_ != nullptr ? &slots_[tgid] : nullptr;
  if (s != nullptr && (*s & kTracked) != 0) record.ppid = *s & kParentMask;
  read_(tgid, &record);
  if (s != nullptr && (*s & kTracked) != 0) *s |= kExeced;
  // Runs after read_, so the walk starts from the parent the record finally holds. kExeced is
  // already set, so a chain leading back to this process stops there.
  report_forked_ancestors(record.ppid);
  report_(std::move(record));
}

void connector_feed::on_datagram(const unsigned char* data, size_t len) {
  size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= len) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof(header));
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > len - offset) break;
    const size_t at = offset;
    offset += (header.nlmsg_len + NLMSG_ALIGNTO - 1) & ~static_cast<size_t>(NLMSG_ALIGNTO - 1);
    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_NOOP) continue;
    if (header.nlmsg_len < NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(proc_event)) continue;
    cn_msg message;
    std::memcpy(&message, data + at + NLMSG_HDRLEN, sizeof(message));
    if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC) continue;
    proc_event event;
    std::memcpy(&event, data + at + NLMSG_HDRLEN + sizeof(cn_msg), sizeof(event));
    switch (event.what) {
      case proc_event::PROC_EVENT_FORK: {
        const auto& fork = event.event_data.fork;
        on_fork(static_cast<uint32_t>(fork.parent_tgid), static_cast<uint32_t>(fork.child_pid),
                static_cast<uint32_t>(fork.child_tgid));
        break;
      }
      case proc_event::PROC_EVENT_EXEC:
        on_exec(static_cast<uint32_t>(event.event_data.exec.process_tgid));
        break;
      default:
        break;
    }
  }
}

bool connector_filter(int sock) {
  // Offsets into the datagram: the netlink header, the connector's header,
  // then the process event. A load beyond a short message drops it; the
  // feed skips such a message anyway.
  constexpr uint32_t kEvent = NLMSG_HDRLEN + sizeof(cn_msg);
  constexpr uint32_t kWhat = kEvent + offsetof(proc_event, what);
  constexpr uint32_t kForkChild = kEvent + offsetof(proc_event, event_data.fork.child_pid);
  constexpr uint32_t kForkChildTgid = kEvent + offsetof(proc_event, event_data.fork.child_tgid);
  // A word load takes network byte order: compare with the constants
  // turned the same way. Two fields compared with each other need no turn.
  const uint32_t fork = htonl(proc_event::PROC_EVENT_FORK);
  const uint32_t exec = htonl(proc_event::PROC_EVENT_EXEC);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),            // 0
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, exec, 6, 0),     // 1: an exec: pass
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fork, 0, 4),     // 2: not a fork: drop
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kForkChild),      // 3
      BPF_STMT(BPF_MISC | BPF_TAX, 0),                     // 4
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kForkChildTgid),  // 5
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 1, 0),        // 6: a process: pass; a thread: drop
      BPF_STMT(BPF_RET | BPF_K, 0),                        // 7: drop
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),              // 8: pass, whole
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  return setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) == 0;
}

// An unreadable, zero or larger value gives kPidLimit, so the result is always between 1 and
// 4194304.
uint32_t system_pid_max() {
  FILE* f = std::fopen("/proc/sys/kernel/pid_max", "re");
  unsigned long value = 0;
  const bool read = f != nullptr && std::fscanf(f, "%lu", &value) == 1;
  if (f != nullptr) std::fclose(f);
  if (!read || value == 0 || value > kPidLimit) return kPidLimit;
  return static_cast<uint32_t>(value);
}

}  // namespace etw
