// The Linux source of new processes: the kernel's process connector (fork,
// exec and exit events over netlink, see connector_feed_linux.h; it needs
// CAP_NET_ADMIN), or, when it cannot be opened (or MUR_ETW_SOURCE=scan asks
// for it), a scan of /proc every 100 ms. Each new process is read from /proc
// at once; one that is already gone is reported with what is known (its
// parent from the fork event, an empty image name and command line).
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>

#include "connector_feed_linux.h"
#include "etw_source.h"
#include "kivbase.h"
#include "line_limit.h"

namespace etw {
namespace {

constexpr int kReceiveBuffer = 32 * 1024 * 1024;
constexpr uint32_t kUnsetSession = 4294967295u;

// `one_record`: a file that the kernel hands out whole up to the size asked
// (stat, sessionid, cmdline), so a read shorter than asked reached its end.
// `dir`: the process's directory in /proc, or AT_FDCWD for a full path.
bool read_file(int dir, const char* path, std::string* out, bool one_record = false) {
  int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    out->append(chunk, static_cast<size_t>(n));
    if (out->size() > (1u << 20)) break;
    if (one_record && static_cast<size_t>(n) < sizeof(chunk)) break;
  }
  close(fd);
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; }

// Arguments joined by spaces, quoted as Windows command lines quote them.
std::string join_arguments(std::string raw) {
  while (!raw.empty() && raw.back() == 0) raw.pop_back();
  std::string out;
  if (raw.empty()) return out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(start, end - start);
    if (start > 0) out.push_back(' ');
    bool plain = !arg.empty();
    for (char c : arg) plain = plain && !is_space(c) && c != '"';
    if (plain) {
      out += arg;
    } else {
      out.push_back('"');
      size_t slashes = 0;
      for (char c : arg) {
        if (c == '\\') {
          ++slashes;
          continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out.push_back(c);
      }
      out.append(slashes * 2, '\\');
      out.push_back('"');
    }
    start = end + 1;
  }
  return out;
}

// The bytes as valid UTF-8, by the rule the command line follows through
// widen_utf8: each byte that is not part of a valid sequence becomes U+FFFD.
std::string valid_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0, n = 0; i < bytes.size(); i += n) {
    if (next_utf8(bytes, i, &n) == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, i, n);
    }
  }
  return out;
}

// Fills what /proc still shows of `pid`, every text in valid UTF-8;
// `record.ppid` keeps what the caller knew (read only when it knew none). The
// command line first: a short-lived process may be gone before the last
// read, and the command line is what tells its event from another.
// The files are opened under the process's directory, looked up once.
void read_process(uint32_t pid, proc_record* record) {
  const std::string base = "/proc/" + std::to_string(pid);
  const int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;  // gone: nothing of it can be read
  std::string text;
  if (read_file(dir, "cmdline", &text, true)) record->command_line = widen_utf8(join_arguments(text));
  // The parent the fork named is the process that made this one (as on
  // Windows, where the parent pid is the creator's): only a process whose
  // fork was not seen needs the system's word for it.
  if (record->ppid == 0 && read_file(dir, "stat", &text, true)) {
    size_t paren = text.rfind(')');
    char state = 0;
    int parent = -1;
    if (paren != std::string::npos && std::sscanf(text.c_str() + paren + 1, " %c %d", &state, &parent) == 2 &&
        parent >= 0) {
      record->ppid = static_cast<uint32_t>(parent);
    }
  }
  char target[4096];
  ssize_t n = readlinkat(dir, "exe", target, sizeof(target) - 1);
  if (n > 0) {
    target[n] = 0;
    const char* slash = std::strrchr(target, '/');
    record->image_name = valid_utf8(slash != nullptr ? slash + 1 : target);
  } else if (read_file(dir, "comm", &text)) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    record->image_name = valid_utf8(text);
  }
  if (read_file(dir, "sessionid", &text, true)) {
    unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value < kUnsetSession) record->session_id = static_cast<uint32_t>(value);
  }
  close(dir);
}

void report(uint32_t pid) {
  proc_record record;
  record.pid = pid;
  read_process(pid, &record);
  push(std::move(record));
}

// `*filter_refused`: the errno of a kernel that refused the socket filter
// (0 when it took it).
int open_connector(int* filter_refused) {
  int sock = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (sock < 0) return -1;
  // Before the bind, so that nothing unfiltered is queued.
  *filter_refused = connector_filter(sock) ? 0 : errno;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  int size = kReceiveBuffer;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(sock);
    return -1;
  }
  // nlmsghdr, cn_msg, then the operation, laid out by hand (cn_msg ends in
  // a flexible array).
  alignas(nlmsghdr) unsigned char request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t))] = {};
  nlmsghdr header{};
  header.nlmsg_len = sizeof(request);
  header.nlmsg_type = NLMSG_DONE;
  header.nlmsg_pid = 0;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(uint32_t);
  uint32_t op = PROC_CN_MCAST_LISTEN;
  std::memcpy(request, &header, sizeof(header));
  std::memcpy(request + NLMSG_HDRLEN, &message, sizeof(message));
  std::memcpy(request + NLMSG_HDRLEN + sizeof(cn_msg), &op, sizeof(op));
  if (send(sock, request, sizeof(request), 0) != static_cast<ssize_t>(sizeof(request))) {
    close(sock);
    return -1;
  }
  return sock;
}

// Set by the connector thread for each wake-up, read by it alone: the
// wake-up found so few datagrams waiting that the connector keeps up and
// may call the callback itself (offer). When more wait, the records go to
// the delivery thread, so that the callback's time does not delay reading
// the /proc files of the processes behind them, which may end any moment.
constexpr int kCallHereMost = 4;  // a fork and an exec of two processes
bool g_connector_keeps_up = false;

void report_from_connector(proc_record&& record) {
  if (g_connector_keeps_up) {
    offer(std::move(record));
  } else {
    push(std::move(record));
  }
}

// Reads every datagram that waits at each wake-up (up to kBatch in one
// call): a busy system queues several between two reads, and sleeping and
// waking for each costs more than reading it.
void run_connector(int sock, connector_feed* feed) {
  constexpr size_t kBatch = 64;
  constexpr size_t kDatagram = 4096;  // a connector message is some 100 bytes
  // One connector thread per process.
  static unsigned char buffers[kBatch][kDatagram];
  static sockaddr_nl from[kBatch];
  static iovec parts[kBatch];
  static mmsghdr messages[kBatch];
  kiv_stand_in::line_limit receive_failures;  // a failure that lasts repeats every 100 ms
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) {
      parts[i] = iovec{buffers[i], kDatagram};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof(from[i]);
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first datagram only, then takes what waits.
    const int n = recvmmsg(sock, messages, kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        feed->on_overrun();
        continue;
      }
      KIV_LINE_LIMITED(receive_failures, 0, kSource, "process connector receive failed, errno: %d", errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    g_connector_keeps_up = n <= kCallHereMost;
    for (int i = 0; i < n; ++i) {
      // Any local process may send to this socket: only the kernel (port 0)
      // speaks for the process connector.
      const msghdr& header = messages[i].msg_hdr;
      if (header.msg_namelen < sizeof(sockaddr_nl) || from[i].nl_family != AF_NETLINK || from[i].nl_pid != 0) {
        continue;
      }
      feed->on_datagram(buffers[i], messages[i].msg_len);
    }
  }
}

void scan_pids(std::unordered_set<uint32_t>* out) {
  out->clear();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == 0 && pid != 0) out->insert(static_cast<uint32_t>(pid));
  }
  closedir(dir);
}

// `previous`: the processes that were there when the source started.
void run_scan(std::unordered_set<uint32_t> previous) {
  std::unordered_set<uint32_t> current;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scan_pids(&current);
    for (uint32_t pid : current) {
      if (previous.count(pid) == 0) report(pid);
    }
    previous.swap(current);
  }
}

}  // namespace

bool source_start() {
  // MUR_ETW_SOURCE=scan picks the /proc scan even where the connector works.
  const char* forced = std::getenv("MUR_ETW_SOURCE");
  const bool scan_asked = forced != nullptr && std::strcmp(forced, "scan") == 0;
  int filter_refused = 0;
  int sock = scan_asked ? -1 : open_connector(&filter_refused);
  try {
    if (sock >= 0) {
      // Lives as long as the connector thread, which runs until the process ends.
      auto* feed = new connector_feed(system_pid_max(), read_process, report_from_connector);
      std::thread(run_connector, sock, feed).detach();
      if (filter_refused == 0) {
        error_output(2, kSource, __LINE__, "process source: netlink process connector");
      } else {
        error_output(1, kSource, __LINE__,
                     "process source: netlink process connector, unfiltered (socket filter refused, errno: %d)",
                     filter_refused);
      }
    } else {
      int cause = errno;
      if (scan_asked) {
        error_output(2, kSource, __LINE__, "process source: /proc scan every 100 ms (asked for)");
      } else {
        error_output(2, kSource, __LINE__, "process source: /proc scan every 100 ms (connector unavailable, errno: %d)",
                     cause);
      }
      // The baseline is taken before returning, so that every process
      // started after etw_set_cb has returned counts as new.
      std::unordered_set<uint32_t> baseline;
      scan_pids(&baseline);
      std::thread(run_scan, std::move(baseline)).detach();
    }
  } catch (...) {
    if (sock >= 0) close(sock);
    error_output(0, kSource, __LINE__, "cannot start the process source thread");
    return false;
  }
  return true;
}

}  // namespace etw
