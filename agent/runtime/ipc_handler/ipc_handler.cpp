// The IPC endpoint: one accepting thread per registered name, and one thread
// per connection, at most kMaxConnections at once (a connection beyond that
// is answered "1 busy" and closed), so a client that is slow to send its
// request delays only itself. A request is one line, "status" (optionally
// "status <tag>") or "cmd <n>"; anything else is answered "1 bad request"
// without calling the handler. A status request's tag goes into the status
// file written while it is handled, so a reader can tell a file that answers
// its request from one an earlier request left.
// Handler calls of one endpoint still come one at a time (handler_mutex):
// the module's handlers need not be reentrant.
//
// The names in use are kept in one process-wide set (names_mutex). An
// endpoint's `active` count is raised by its accepting thread and lowered by
// its connection threads; the refusal limiters belong to the accepting
// thread, the request limiters lock themselves.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "endpoint_os.h"
#include "ipc_handler.h"
#include "ipc_request.h"
#include "kivbase.h"
#include "line_limit.h"
#include "private_dirs.h"
#include "stand_in_lock.h"

namespace {

constexpr const char* kSource = "ipc_handler";
constexpr uint32_t kMaxLine = 64;             // request line, newline included
constexpr uint32_t kRequestTimeoutMs = 2000;  // a whole request must arrive within this
constexpr size_t kMaxName = 64;
constexpr uint32_t kMaxConnections = 32;      // served at once, per endpoint
constexpr size_t kMaxTag = 32;                // characters of a status request's tag

// The tag of the status request this thread is handling, null when none:
// status_output is called by the handler on the connection's own thread.
// A plain pointer: a thread-local with a destructor would register one for
// every connection thread that touches it, and a leak checker that looks
// while such a thread ends takes the registration for a leak.
thread_local const std::string* t_status_tag = nullptr;

struct name_registry {
  kiv_stand_in::checked_mutex mutex;
  std::set<std::string> names KIV_GUARDED_BY(mutex);
};

// Never destroyed: endpoint threads outlive static destruction at exit.
name_registry& registry() {
  static name_registry* r = new name_registry;
  return *r;
}

// A name becomes part of a path and a pipe name: letters, digits, '_', '-'
// and '.', not starting with '.'.
bool valid_name(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t n = 0;
  for (const char* p = name; *p != '\0'; ++p, ++n) {
    const char ch = *p;
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '_' || ch == '-' || ch == '.';
    if (!ok || n >= kMaxName) return false;
  }
  return true;
}

struct endpoint {
  endpoint(const char* n, ipc_handler_ops* o, ipc_os::listener* l) : name(n), ops(o), listener(l) {}

  const std::string name;
  ipc_handler_ops* const ops;
  ipc_os::listener* const listener;
  std::mutex handler_mutex;           // held for each handler call
  std::atomic<uint32_t> active{0};    // connections being served
  uint32_t sequence = 0;              // accepting thread only
  kiv_stand_in::line_limit refusals;  // accepting thread only: connections turned away busy
  kiv_stand_in::line_limit peer_refusals;  // accepting thread only: peers of another user
  // Connection threads: any local client of this user can repeat these.
  kiv_stand_in::shared_line_limit unfinished_requests;
  kiv_stand_in::shared_line_limit bad_requests;
};

int32_t send_on_connection(kiv_ipc_request* request, const char* data, uint32_t len) {
  return ipc_os::write_all(static_cast<ipc_os::connection*>(request->connection), data, len);
}

void reply(ipc_os::connection* c, const char* line) {
  (void)ipc_os::write_all(c, line, static_cast<uint32_t>(strlen(line)));
}

// The request line without its line end; false when the peer went away or
// fell silent before the line was complete. An over-long line yields true
// with `overlong` set.
bool read_request(ipc_os::connection* c, std::string& line, bool& overlong) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  char buf[kMaxLine];
  uint32_t have = 0;
  overlong = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    const int32_t n = ipc_os::read(c, buf + have, kMaxLine - have, static_cast<uint32_t>(left));
    if (n <= 0) return false;
    const uint32_t start = have;
    have += static_cast<uint32_t>(n);
    for (uint32_t i = start; i < have; ++i) {
      if (buf[i] == '\n') {
        uint32_t end = i;
        if (end > 0 && buf[end - 1] == '\r') --end;
        line.assign(buf, end);
        return true;
      }
    }
    if (have == kMaxLine) {
      overlong = true;
      return true;
    }
  }
}

// "cmd " followed by 1 to 10 decimal digits whose value fits 32 bits.
bool parse_command(const std::string& line, uint32_t& command) {
  static const char kPrefix[] = "cmd ";
  const size_t plen = sizeof(kPrefix) - 1;
  if (line.size() <= plen || line.compare(0, plen, kPrefix) != 0) return false;
  const size_t digits = line.size() - plen;
  if (digits > 10) return false;
  uint64_t value = 0;
  for (size_t i = plen; i < line.size(); ++i) {
    const char ch = line[i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (value > 0xffffffffu) return false;
  command = static_cast<uint32_t>(value);
  return true;
}

// "status", or "status " followed by a tag of 1 to kMaxTag letters, digits,
// '_' or '-' (kept in `tag`).
bool parse_status(const std::string& line, std::string& tag) {
  static const char kPrefix[] = "status ";
  const size_t plen = sizeof(kPrefix) - 1;
  tag.clear();
  if (line == "status") return true;
  if (line.size() <= plen || line.size() > plen + kMaxTag || line.compare(0, plen, kPrefix) != 0) return false;
  for (size_t i = plen; i < line.size(); ++i) {
    const char ch = line[i];
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return false;
  }
  tag = line.substr(plen);
  return true;
}

void serve_one(endpoint& ep, ipc_os::connection* c, uint32_t sequence) {
  std::string line;
  bool overlong = false;
  if (!read_request(c, line, overlong)) {
    KIV_LINE_LIMITED(ep.unfinished_requests, 3, kSource, "%s: client left before a whole request\n", ep.name.c_str());
    return;
  }
  kiv_ipc_request req{KIV_IPC_REQUEST_MAGIC, 0, send_on_connection, c};
  uint32_t command = 0;
  const ipc_handler_ops* ops = ep.ops;
  std::string tag;
  const bool is_status = !overlong && parse_status(line, tag) && ops->on_recv != nullptr;
  const bool is_command = !is_status && !overlong && parse_command(line, command) && ops->on_msg != nullptr;
  if (!is_status && !is_command) {
    KIV_LINE_LIMITED(ep.bad_requests, 1, kSource, "%s: bad request\n", ep.name.c_str());
    reply(c, "1 bad request\n");
    return;
  }
  std::lock_guard<std::mutex> lock(ep.handler_mutex);
  if (is_status) {
    t_status_tag = &tag;
    ops->on_recv(&req, nullptr, sequence);
    t_status_tag = nullptr;
  } else {
    ops->on_msg(&req, nullptr, sequence, command);
  }
  if (req.replies == 0) reply(c, "1 no reply\n");
}

// One refusal line at first, then at most one a second with the number of
// refusals left out in between: a flood of clients cannot flood the log.
void note_refusal(endpoint& ep, const char* why) {
  uint64_t left_out = 0;
  if (!ep.refusals.pass(&left_out)) return;
  error_output(1, kSource, __LINE__, "%s: connection refused, %s (%llu more refused since the last line)\n",
               ep.name.c_str(), why, static_cast<unsigned long long>(left_out));
}

// Likewise for peers of another user, which any local process can send.
void note_peer_refusal(endpoint& ep, const char* refusal) {
  uint64_t left_out = 0;
  if (!ep.peer_refusals.pass(&left_out)) return;
  error_output(1, kSource, __LINE__, "%s: %s (%llu more refused since the last line)\n", ep.name.c_str(), refusal,
               static_cast<unsigned long long>(left_out));
}

void serve_connection(endpoint* ep, ipc_os::connection* c, uint32_t sequence) {
  serve_one(*ep, c, sequence);
  ipc_os::close(c);
  ep->active.fetch_sub(1, std::memory_order_release);
}

void serve(endpoint* ep) {
  for (;;) {
    char refusal[64];
    ipc_os::connection* c = ipc_os::accept(ep->listener, refusal, sizeof refusal);
    if (c == nullptr) {
      if (refusal[0] != '\0') note_peer_refusal(*ep, refusal);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const uint32_t sequence = ++ep->sequence;
    if (ep->active.load(std::memory_order_acquire) >= kMaxConnections) {
      note_refusal(*ep, "all connections are in use");
      ipc_os::refuse(c, "1 busy\n");
      continue;
    }
    ep->active.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread(serve_connection, ep, c, sequence).detach();
    } catch (...) {
      ep->active.fetch_sub(1, std::memory_order_relaxed);
      note_refusal(*ep, "no thread for it");
      ipc_os::refuse(c, "1 busy\n");
    }
  }
}

bool valid_module(const char* module) { return valid_name(module); }

int32_t write_status_file(const char* module, const std::string& text) {
  char rel[128];
  char path[4096];
  str_snprintf(rel, sizeof rel, "@/../var/run/%s.status", module);
  if (dirutils_path_transform(rel, path, sizeof path) != 0) return -1;
  std::error_code ec;
  kivbase_shared::make_private_dirs(std::filesystem::path(path).parent_path(), ec);
  // Writers in this process take turns, so the last call's text is the one
  // that stays.
  static std::mutex write_mutex;
  std::lock_guard<std::mutex> lock(write_mutex);
  if (ipc_os::write_file_replacing(path, text.data(), static_cast<uint32_t>(text.size())) != 0) return -1;
  return 0;
}

}  // namespace

KIV_BEGIN_DECLS

IPC_HANDLER_API int32_t reg_ipc_handler(const char* name, ipc_handler_ops* ops) {
  if (!valid_name(name) || ops == nullptr) {
    error_output(0, kSource, __LINE__, "reg_ipc_handler: bad name or ops\n");
    return -1;
  }
  try {
    name_registry& r = registry();
    {
      kiv_stand_in::checked_lock lock(r.mutex);
      if (!r.names.insert(name).second) {
        error_output(0, kSource, __LINE__, "reg_ipc_handler: %s is already served\n", name);
        return -1;
      }
    }
    auto forget = [&] {
      kiv_stand_in::checked_lock lock(r.mutex);
      r.names.erase(name);
    };
    ipc_os::listener* l = ipc_os::listen(name);
    if (l == nullptr) {
      forget();
      return -1;
    }
    // The endpoint and its listener live as long as the process.
    auto* ep = new endpoint(name, ops, l);
    std::thread(serve, ep).detach();
    error_output(2, kSource, __LINE__, "ipc endpoint %s served\n", name);
    return 0;
  } catch (...) {
    error_output(0, kSource, __LINE__, "reg_ipc_handler: out of resources\n");
    return -1;
  }
}

IPC_HANDLER_API int32_t handle_kiv_status_change_default(void* request, void* message, uint32_t sequence,
                                                         uint32_t status) {
  (void)request;
  (void)message;
  (void)sequence;
  (void)status;
  return 0;
}

IPC_HANDLER_API int32_t status_output(const char* module, const char* format, ...) {
  if (!valid_module(module) || format == nullptr) {
    error_output(1, kSource, __LINE__, "status_output: bad module name or format\n");
    return -1;
  }
  try {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    const int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) {
      va_end(ap2);
      return -1;
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, ap2);
    va_end(ap2);
    text.resize(static_cast<size_t>(n));
    const size_t length = text.size();
    // Written while a tagged status request is handled: the tag follows the
    // text as its last line, "request: <tag>".
    if (t_status_tag != nullptr && !t_status_tag->empty()) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += "request: " + *t_status_tag + "\n";
    }
    error_output(2, module, __LINE__, "%s", text.c_str());
    if (write_status_file(module, text) < 0) return -1;
    return static_cast<int32_t>(length);
  } catch (...) {
    return -1;
  }
}

KIV_END_DECLS
