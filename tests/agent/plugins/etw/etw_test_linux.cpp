// The ETW stand-in on Linux: records of real processes, the callback
// contract, a burst of execs at full speed, and a process that only forks
// once the pids have wrapped.
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/etw.h"

extern char** environ;

namespace {

struct seen_record {
  uint32_t ppid;
  uint32_t session_id;
  std::string image;
  std::u16string cmd;
};

// The stand-in's delivery thread outlives main(): everything the callbacks
// touch is never destroyed, so a late callback during exit stays harmless.
std::mutex& g_mutex = *new std::mutex;
std::map<uint32_t, seen_record>& g_first = *new std::map<uint32_t, seen_record>;   // seen by first_cb, by pid
std::map<uint32_t, seen_record>& g_second = *new std::map<uint32_t, seen_record>;  // seen by second_cb
std::vector<std::pair<uint32_t, seen_record>>& g_order = *new std::vector<std::pair<uint32_t, seen_record>>;  // every record, in order
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_callback_us{0};  // how long each callback takes

int32_t record_into(std::map<uint32_t, seen_record>* into, const etw_record* r) {
  if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  if (int us = g_callback_us.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
  EXPECT_EQ(r->kind, 0u);
  seen_record s{r->ppid, r->session_id, r->image_name != nullptr ? r->image_name : "<null>",
                r->command_line != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(r->command_line))
                                           : u"<null>"};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_order.emplace_back(r->pid, s);
    into->emplace(r->pid, std::move(s));
  }
  g_inside.fetch_sub(1);
  return 0;
}

int32_t first_cb(void*, const etw_record* r) { return record_into(&g_first, r); }
int32_t second_cb(void*, const etw_record* r) { return record_into(&g_second, r); }

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

template <typename Pred>
bool wait_for(Pred pred, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

bool seen_in(const std::map<uint32_t, seen_record>& map, pid_t pid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return map.count(static_cast<uint32_t>(pid)) != 0;
}

// Reaps `pids` and waits (up to `ms`) until first_cb has seen each: how many it saw.
int reap_and_count_seen(const std::vector<pid_t>& pids, int ms) {
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  auto count_seen = [&] {
    int n = 0;
    for (pid_t pid : pids) n += seen_in(g_first, pid) ? 1 : 0;
    return n;
  };
  wait_for([&] { return count_seen() == static_cast<int>(pids.size()); }, ms);
  return count_seen();
}

// True when this process may open the process connector, as the stand-in does.
bool connector_available() {
  const char* forced = std::getenv("MUR_ETW_SOURCE");
  if (forced != nullptr && std::string(forced) == "scan") return false;
  int sock = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (sock < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  bool ok = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && geteuid() == 0;
  close(sock);
  return ok;
}

class EtwStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(etw_set_cb(ETW_FLAG_PROCESS, first_cb), 0); }
};

TEST_F(EtwStandIn, RejectsOtherFlagsAndNullCallback) {
  EXPECT_EQ(etw_set_cb(0, first_cb), -1);
  EXPECT_EQ(etw_set_cb(ETW_FLAG_PROCESS, nullptr), -1);
}

TEST_F(EtwStandIn, ReportsANewProcessWithItsFields) {
  pid_t child = spawn({"/bin/sleep", "3"});
  ASSERT_GT(child, 0);
  bool seen = wait_for([&] { return seen_in(g_first, child); }, 5000);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(seen);
  std::lock_guard<std::mutex> lock(g_mutex);
  const seen_record& r = g_first.at(static_cast<uint32_t>(child));
  EXPECT_EQ(r.ppid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(r.image, "sleep");
  EXPECT_EQ(r.cmd, u"/bin/sleep 3");
}

// File names and arguments are bytes on Linux; the records carry valid
// text, each byte that is not part of a valid UTF-8 sequence shown as U+FFFD.
TEST_F(EtwStandIn, NamesAndArgumentsThatAreNotUtf8ArriveAsValidText) {
  const std::string dir = "/tmp/rt_etw_utf8_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  struct text_case {
    std::string bytes;
    std::string image;    // as the record must carry it
    std::u16string wide;  // the same in the command line
  };
  const text_case cases[] = {
      {"rt\xff\xfe_\xc3s", "rt\xEF\xBF\xBD\xEF\xBF\xBD_\xEF\xBF\xBDs", u"rt\uFFFD\uFFFD_\uFFFDs"},
      {"rt_\xe6\x97\xa5\xed\xa0\x80", "rt_\xe6\x97\xa5\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       u"rt_\u65e5\uFFFD\uFFFD\uFFFD"},  // a valid letter kept; an encoded surrogate is not text
  };
  for (const text_case& c : cases) {
    // A shell under that name, given the bytes as its $0 too; it stays
    // while its command runs.
    const std::string program = dir + "/" + c.bytes;
    std::filesystem::copy_file("/bin/sh", program, std::filesystem::copy_options::overwrite_existing);
    pid_t child = spawn({program, "-c", "sleep 3; :", "x" + c.bytes});
    ASSERT_GT(child, 0);
    bool seen = wait_for([&] { return seen_in(g_first, child); }, 5000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(seen) << c.image;
    std::lock_guard<std::mutex> lock(g_mutex);
    const seen_record& r = g_first.at(static_cast<uint32_t>(child));
    EXPECT_EQ(r.image, c.image);
    const std::u16string wide_dir(dir.begin(), dir.end());
    EXPECT_TRUE(r.cmd == wide_dir + u"/" + c.wide + u" -c \"sleep 3; :\" x" + c.wide) << c.image;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(EtwStandIn, SecondCallReplacesTheCallback) {
  ASSERT_EQ(etw_set_cb(ETW_FLAG_PROCESS, second_cb), 0);
  pid_t child = spawn({"/bin/sleep", "2"});
  ASSERT_GT(child, 0);
  bool seen = wait_for([&] { return seen_in(g_second, child); }, 5000);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(seen_in(g_first, child));
  ASSERT_EQ(etw_set_cb(ETW_FLAG_PROCESS, first_cb), 0);
}

// The port ids of this process's process-connector sockets, found through
// the socket inodes of its descriptors.
std::vector<uint32_t> own_connector_ports() {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<uint32_t> ports;
  std::ifstream table("/proc/net/netlink");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char sk[32] = {};
    int protocol = -1;
    unsigned port = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%31s %d %u %*s %*s %*s %*s %*s %*s %lu", sk, &protocol, &port, &inode) == 4 &&
        protocol == NETLINK_CONNECTOR && inodes.count(std::to_string(inode)) != 0) {
      ports.push_back(port);
    }
  }
  return ports;
}

// Any local process may send a datagram to the stand-in's netlink socket;
// only the kernel's messages are process events.
TEST_F(EtwStandIn, IgnoresConnectorMessagesNotFromTheKernel) {
  if (!connector_available()) GTEST_SKIP() << "needs root for the process connector";
  const std::vector<uint32_t> ports = own_connector_ports();
  ASSERT_FALSE(ports.empty());
  const int sock = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  ASSERT_GE(sock, 0);
  // An exec event of pid 1, which never execs while the test runs.
  alignas(nlmsghdr) unsigned char forged[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))] = {};
  nlmsghdr header{};
  header.nlmsg_len = sizeof(forged);
  header.nlmsg_type = NLMSG_DONE;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(proc_event);
  proc_event event{};
  event.what = proc_event::PROC_EVENT_EXEC;
  event.event_data.exec.process_pid = 1;
  event.event_data.exec.process_tgid = 1;
  std::memcpy(forged, &header, sizeof(header));
  std::memcpy(forged + NLMSG_HDRLEN, &message, sizeof(message));
  std::memcpy(forged + NLMSG_HDRLEN + sizeof(cn_msg), &event, sizeof(event));
  for (uint32_t port : ports) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    EXPECT_EQ(sendto(sock, forged, sizeof(forged), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(forged)));
  }
  close(sock);
  // Events arrive in order: once a later real process is seen, the forged
  // one has been dealt with.
  pid_t child = spawn({"/bin/true"});
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(wait_for([&] { return seen_in(g_first, child); }, 5000));
  EXPECT_FALSE(seen_in(g_first, 1));
}

// A burst of execs at full speed reaches the callback without loss, each
// with its parent even when the process has exited before it was read.
TEST_F(EtwStandIn, BurstOfExecsArrivesWithoutLoss) {
  if (!connector_available()) GTEST_SKIP() << "needs root for the process connector";
  constexpr int kBurst = 2000;
  std::vector<pid_t> pids;
  pids.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    pid_t pid = spawn({"/bin/true"});
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  const int seen = reap_and_count_seen(pids, 30000);
  std::printf("burst of %d execs: %d reached the callback, %d lost\n", kBurst, seen, kBurst - seen);
  EXPECT_EQ(seen, kBurst);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (pid_t pid : pids) {
    auto it = g_first.find(static_cast<uint32_t>(pid));
    if (it != g_first.end()) {
      EXPECT_EQ(it->second.ppid, static_cast<uint32_t>(getpid())) << pid;
    }
  }
  EXPECT_EQ(g_overlaps.load(), 0);
}

// A slow callback: records pile up behind it, so the stand-in hands them
// from the connector's own thread to its delivery thread and back as the
// pile grows and drains. Every record still arrives once, one call at a
// time, each with its parent.
TEST_F(EtwStandIn, ASlowCallbackStillGetsEveryRecordOneAtATime) {
  if (!connector_available()) GTEST_SKIP() << "needs root for the process connector";
  g_callback_us.store(2000);
  const int overlaps_before = g_overlaps.load();
  std::vector<pid_t> pids;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) {
      pid_t pid = spawn({"/bin/true"});
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    for (int i = 0; i < 20; ++i) {  // and some alone, each after the pile drained
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pid_t pid = spawn({"/bin/true"});
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
  }
  const int seen = reap_and_count_seen(pids, 60000);
  g_callback_us.store(0);
  EXPECT_EQ(seen, static_cast<int>(pids.size()));
  EXPECT_EQ(g_overlaps.load(), overlaps_before) << "two callbacks ran at once";
  std::lock_guard<std::mutex> lock(g_mutex);
  for (pid_t pid : pids) {
    auto it = g_first.find(static_cast<uint32_t>(pid));
    if (it != g_first.end()) {
      EXPECT_EQ(it->second.ppid, static_cast<uint32_t>(getpid())) << pid;
    }
  }
}

uint32_t pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  uint32_t value = 0;
  in >> value;
  return value;
}

// After the pids wrap, every pid may have had an earlier owner. A child of
// this test forks and never execs; its own child execs: the forked child is
// reported as itself (image and parent) before the exec that names it as
// parent, so no relation of an earlier process with its pid stands.
TEST_F(EtwStandIn, AProcessThatOnlyForkedIsReportedBeforeItsChildAfterThePidsWrap) {
  if (!connector_available()) GTEST_SKIP() << "needs root for the process connector";
  const uint32_t max = pid_max();
  if (max == 0 || max > 65536) GTEST_SKIP() << "pid_max is " << max << ": wrapping the pids would take too long";
  pid_t last = 0;
  bool wrapped = false;
  int spawned = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!wrapped && std::chrono::steady_clock::now() < until) {
    pid_t pid = spawn({"/bin/true"});
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    wrapped = pid < last;
    last = pid;
    ++spawned;
  }
  ASSERT_TRUE(wrapped) << "the pids did not wrap within 300 s (" << spawned << " spawned)";
  std::printf("pids wrapped after %d spawns\n", spawned);

  size_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    mark = g_order.size();
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t forked = fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
      _exit(127);
    }
    ssize_t ignored = write(fds[1], &grandchild, sizeof grandchild);
    (void)ignored;
    int status = 0;
    waitpid(grandchild, &status, 0);
    _exit(0);
  }
  close(fds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);
  waitpid(forked, nullptr, 0);

  const std::string own_image = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  // The positions (after the mark) of the forked child's and the exec's records.
  auto positions = [&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::pair<long, long> at{-1, -1};
    for (size_t i = mark; i < g_order.size(); ++i) {
      const auto& [pid, r] = g_order[i];
      if (pid == static_cast<uint32_t>(forked) && at.first < 0) at.first = static_cast<long>(i);
      if (pid == static_cast<uint32_t>(grandchild) && r.image == "sleep" && at.second < 0) at.second = static_cast<long>(i);
    }
    return at;
  };
  wait_for([&] { return positions().second >= 0; }, 10000);
  const auto [forked_at, exec_at] = positions();
  ASSERT_GE(exec_at, 0) << "the exec of the grandchild was never reported";
  ASSERT_GE(forked_at, 0) << "the process that only forked was never reported";
  EXPECT_LT(forked_at, exec_at) << "reported before the exec that names it as parent";
  std::lock_guard<std::mutex> lock(g_mutex);
  const seen_record& f = g_order[static_cast<size_t>(forked_at)].second;
  EXPECT_EQ(f.ppid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(f.image, own_image);
  EXPECT_NE(std::string(f.cmd.begin(), f.cmd.end()).find(own_image), std::string::npos);
  EXPECT_EQ(g_order[static_cast<size_t>(exec_at)].second.ppid, static_cast<uint32_t>(forked));
}

}  // namespace
