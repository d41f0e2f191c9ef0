// The Linux ETW stand-in's handling of process-connector messages, fed by
// hand: which records fork and exec messages give (and that exits change
// nothing), with pids reused, the fork table's bound, the lines of socket
// overruns, and the socket filter that lets only those messages through.
// Processes are served from a table in memory.
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "connector_feed_linux.h"
#include "kiv_testing.h"
#include "test_support.h"

namespace {

using etw::proc_record;

// What "/proc" shows now: pid -> (parent, image). A pid missing is gone.
struct fake_system {
  std::map<uint32_t, std::pair<uint32_t, std::string>> live;
  void read(uint32_t pid, proc_record* r) const {
    auto it = live.find(pid);
    if (it == live.end()) return;
    r->ppid = it->second.first;
    r->image_name = it->second.second;
    r->command_line = u"cmd of " + std::u16string(it->second.second.begin(), it->second.second.end());
  }
};

struct seen {
  uint32_t pid;
  uint32_t ppid;
  std::string image;
  bool operator==(const seen& o) const { return pid == o.pid && ppid == o.ppid && image == o.image; }
};

std::ostream& operator<<(std::ostream& os, const seen& s) {
  return os << "{" << s.pid << ", " << s.ppid << ", " << s.image << "}";
}

// A kernel datagram holding the given process events, each in its own
// netlink message, as the connector sends them.
std::vector<unsigned char> datagram(const std::vector<proc_event>& events) {
  std::vector<unsigned char> out;
  for (const proc_event& ev : events) {
    const size_t len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event));
    const size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(len));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(len);
    header.nlmsg_type = NLMSG_DONE;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.len = sizeof(proc_event);
    std::memcpy(out.data() + at, &header, sizeof(header));
    std::memcpy(out.data() + at + NLMSG_HDRLEN, &message, sizeof(message));
    std::memcpy(out.data() + at + NLMSG_HDRLEN + sizeof(cn_msg), &ev, sizeof(ev));
  }
  return out;
}

proc_event fork_of(uint32_t parent, uint32_t child, uint32_t child_tgid = 0) {
  proc_event ev{};
  ev.what = proc_event::PROC_EVENT_FORK;
  ev.event_data.fork.parent_pid = static_cast<__kernel_pid_t>(parent);
  ev.event_data.fork.parent_tgid = static_cast<__kernel_pid_t>(parent);
  ev.event_data.fork.child_pid = static_cast<__kernel_pid_t>(child);
  ev.event_data.fork.child_tgid = static_cast<__kernel_pid_t>(child_tgid == 0 ? child : child_tgid);
  return ev;
}

proc_event exec_of(uint32_t pid) {
  proc_event ev{};
  ev.what = proc_event::PROC_EVENT_EXEC;
  ev.event_data.exec.process_pid = static_cast<__kernel_pid_t>(pid);
  ev.event_data.exec.process_tgid = static_cast<__kernel_pid_t>(pid);
  return ev;
}

proc_event exit_of(uint32_t pid, uint32_t tgid = 0) {
  proc_event ev{};
  ev.what = proc_event::PROC_EVENT_EXIT;
  ev.event_data.exit.process_pid = static_cast<__kernel_pid_t>(pid);
  ev.event_data.exit.process_tgid = static_cast<__kernel_pid_t>(tgid == 0 ? pid : tgid);
  return ev;
}

class ConnectorFeed : public ::testing::Test {
 protected:
  fake_system sys;
  std::vector<seen> reported;
  etw::connector_feed feed{1000, [this](uint32_t pid, proc_record* r) { sys.read(pid, r); },
                           [this](proc_record&& r) { reported.push_back({r.pid, r.ppid, r.image_name}); }};

  void feed_events(const std::vector<proc_event>& events) {
    const std::vector<unsigned char> d = datagram(events);
    feed.on_datagram(d.data(), d.size());
  }
  std::vector<seen> take() { return std::exchange(reported, {}); }
};

TEST_F(ConnectorFeed, AnExecIsReportedWithWhatTheSystemShows) {
  sys.live[10] = {1, "init"};
  sys.live[20] = {10, "ls"};
  feed_events({fork_of(10, 20), exec_of(20)});
  EXPECT_EQ(take(), (std::vector<seen>{{20, 10, "ls"}}));
}

TEST_F(ConnectorFeed, AParentThatOnlyForkedIsReportedOnceBeforeItsChildren) {
  // 100 (bash) forks a subshell 101 that never execs; the subshell runs
  // two commands. 101 shows bash's image, inherited at the fork.
  sys.live[100] = {1, "bash"};
  sys.live[101] = {100, "bash"};
  sys.live[102] = {101, "ls"};
  sys.live[103] = {101, "cat"};
  feed_events({fork_of(100, 101), fork_of(101, 102), exec_of(102)});
  EXPECT_EQ(take(), (std::vector<seen>{{101, 100, "bash"}, {102, 101, "ls"}}));
  feed_events({fork_of(101, 103), exec_of(103)});
  EXPECT_EQ(take(), (std::vector<seen>{{103, 101, "cat"}})) << "once per process";
}

TEST_F(ConnectorFeed, AChainOfForksIsReportedOldestFirst) {
  sys.live[200] = {1, "daemon"};
  sys.live[201] = {200, "daemon"};
  sys.live[202] = {201, "daemon"};
  sys.live[203] = {202, "worker"};
  feed_events({fork_of(200, 201), fork_of(201, 202), fork_of(202, 203), exec_of(203)});
  EXPECT_EQ(take(), (std::vector<seen>{{201, 200, "daemon"}, {202, 201, "daemon"}, {203, 202, "worker"}}))
      << "200 was there before the feed began: nothing is known of it";
}

TEST_F(ConnectorFeed, AParentThatExecedIsNotReportedAgain) {
  sys.live[300] = {1, "make"};
  sys.live[301] = {300, "cc"};
  sys.live[302] = {301, "as"};
  feed_events({fork_of(300, 301), exec_of(301), fork_of(301, 302), exec_of(302)});
  EXPECT_EQ(take(), (std::vector<seen>{{301, 300, "cc"}, {302, 301, "as"}}));
}

TEST_F(ConnectorFeed, AReusedPidStartsAfresh) {
  // 400 forks without exec, is reported through its child, and exits.
  sys.live[400] = {1, "sh"};
  sys.live[401] = {400, "true"};
  feed_events({fork_of(1, 400), fork_of(400, 401), exec_of(401), exit_of(401), exit_of(400)});
  EXPECT_EQ(take(), (std::vector<seen>{{400, 1, "sh"}, {401, 400, "true"}}));
  // The pid comes back as a new process under another parent, which again
  // only forks: it is reported as the new process, not taken as already known.
  sys.live[50] = {1, "cron"};
  sys.live[400] = {50, "cron"};
  sys.live[402] = {400, "job"};
  feed_events({fork_of(50, 400), fork_of(400, 402), exec_of(402)});
  EXPECT_EQ(take(), (std::vector<seen>{{400, 50, "cron"}, {402, 400, "job"}}));
  // Once it has ended, a process claiming it as parent does not report it again.
  sys.live.erase(400);
  sys.live[403] = {400, "late"};
  feed_events({exit_of(400), exec_of(403)});
  EXPECT_EQ(take(), (std::vector<seen>{{403, 400, "late"}}));
}

// A daemon's middle process forks the worker and ends before the worker's
// exec is read: the worker names it as parent, so it is reported, as gone,
// with the parent it forked from; its exit changes nothing.
TEST_F(ConnectorFeed, AForkedParentThatEndedBeforeItsChildExecIsReportedAsGone) {
  sys.live[450] = {1, "launcher"};
  sys.live[452] = {451, "worker"};
  feed_events({fork_of(450, 451), fork_of(451, 452), exit_of(451), exec_of(452)});
  EXPECT_EQ(take(), (std::vector<seen>{{451, 450, ""}, {452, 451, "worker"}}));
}

TEST_F(ConnectorFeed, ThreadsNeitherForkNorEndAProcess) {
  sys.live[500] = {1, "server"};
  sys.live[600] = {500, "helper"};
  // 501 is a thread of 500: no fork of a process, and its end is no exit.
  feed_events({fork_of(1, 500), fork_of(500, 501, 500), exit_of(501, 500), fork_of(500, 600), exec_of(600)});
  EXPECT_EQ(take(), (std::vector<seen>{{500, 1, "server"}, {600, 500, "helper"}}));
}

TEST_F(ConnectorFeed, AGoneProcessKeepsTheParentItForkedFrom) {
  feed_events({fork_of(700, 701), exec_of(701)});
  EXPECT_EQ(take(), (std::vector<seen>{{701, 700, ""}}));
}

TEST_F(ConnectorFeed, PidsBeyondTheTableAreNotFollowed) {
  sys.live[1500] = {1, "big"};
  sys.live[900] = {1500, "small"};
  sys.live[1501] = {1500, "beyond"};
  feed_events({fork_of(1, 1500), fork_of(1500, 900), exec_of(900), fork_of(1500, 1501), exec_of(1501)});
  EXPECT_EQ(take(), (std::vector<seen>{{900, 1500, "small"}, {1501, 1500, "beyond"}}));
}

TEST_F(ConnectorFeed, SlotsOfEndedProcessesCannotLoop) {
  // Slots of processes that ended and whose pids came back, naming each
  // other as parents.
  sys.live[801] = {802, "a"};
  sys.live[802] = {801, "b"};
  sys.live[803] = {801, "c"};
  feed_events({fork_of(802, 801), fork_of(801, 802), fork_of(801, 803), exec_of(803)});
  EXPECT_EQ(take(), (std::vector<seen>{{802, 801, "b"}, {801, 802, "a"}, {803, 801, "c"}}));
}

TEST_F(ConnectorFeed, SkipsWhatIsNotAWholeProcessMessage) {
  sys.live[900] = {1, "x"};
  std::vector<unsigned char> d = datagram({exec_of(900)});
  feed.on_datagram(d.data(), d.size() - 4);  // cut short
  std::vector<unsigned char> other = d;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC + 1;  // another connector
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(proc_event);
  std::memcpy(other.data() + NLMSG_HDRLEN, &message, sizeof(message));
  feed.on_datagram(other.data(), other.size());
  EXPECT_TRUE(take().empty());
  feed.on_datagram(d.data(), d.size());
  EXPECT_EQ(take(), (std::vector<seen>{{900, 1, "x"}}));
}

// The socket filter, run by the kernel on a datagram socket pair: only a
// process's fork and exec get through, in order, each whole; the rest
// never wakes the reader.
TEST(ConnectorFilter, PassesTheForkOfAProcessAndAnExecOnly) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  if (!etw::connector_filter(pair[1])) {
    close(pair[0]);
    close(pair[1]);
    GTEST_SKIP() << "the kernel refuses socket filters here";
  }
  proc_event comm{};
  comm.what = proc_event::PROC_EVENT_COMM;
  proc_event uid{};
  uid.what = proc_event::PROC_EVENT_UID;
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool passes;
  };
  std::vector<unsigned char> short_exec = datagram({exec_of(7)});
  short_exec.resize(NLMSG_HDRLEN + sizeof(cn_msg) + 2);  // cut inside `what`
  const std::vector<Case> cases = {
      {"fork of a process", datagram({fork_of(10, 11)}), true},
      {"fork of a thread", datagram({fork_of(10, 12, 10)}), false},
      {"exec", datagram({exec_of(11)}), true},
      {"exit of a process", datagram({exit_of(11)}), false},
      {"exit of a thread", datagram({exit_of(12, 10)}), false},
      {"name changed", datagram({comm}), false},
      {"uid changed", datagram({uid}), false},
      {"cut short", short_exec, false},
      {"exec after the rest", datagram({exec_of(13)}), true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(send(pair[0], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size())) << c.what;
  }
  std::vector<std::vector<unsigned char>> got;
  unsigned char buffer[4096];
  for (;;) {
    const ssize_t n = recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) break;
    got.emplace_back(buffer, buffer + n);
  }
  close(pair[0]);
  close(pair[1]);
  std::vector<std::vector<unsigned char>> expect;
  for (const Case& c : cases) {
    if (c.passes) expect.push_back(c.bytes);
  }
  EXPECT_EQ(got, expect);
}

// The kernel's buffer can overflow at every receive while processes start
// faster than they are read: every overrun is counted, and the log gets the
// first line, then one a second saying how many it left out.
TEST_F(ConnectorFeed, OverrunsAreCountedAndTheirLinesLimited) {
  kiv_test_clock_set_msec(1'000'000);
  kivtest::LogCapture log;
  for (int i = 0; i < 1000; ++i) feed.on_overrun();
  kiv_test_clock_advance_msec(1000);
  feed.on_overrun();
  std::vector<std::string> lines;
  for (const std::string& m : log.messages("mur_etw")) {
    if (m.find("process connector overrun") != std::string::npos) lines.push_back(m);
  }
  kiv_test_clock_use_real();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "process connector overrun (ENOBUFS): events lost, overruns: 1",
                       "(999 like this left out) process connector overrun (ENOBUFS): events lost, overruns: 1001"}));
}

}  // namespace
