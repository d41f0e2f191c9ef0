// What only the Unix-socket endpoint has: its file mode, peers of another
// user, the stale socket file left by a process that died, the files it
// must not touch, and the socket path's length limit. Also the status
// file's links and mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc_handler.h"
#include "kivipc.h"
#include "runtime_env.h"
#include "runtime_test_os.h"
#include "stderr_capture_linux.h"

namespace {

int32_t answer(void* request, void* message, uint32_t sequence) {
  return kiv_ipc_response(request, message, sequence, 0, "recv_succ", 9);
}

ipc_handler_ops g_ops = {handle_kiv_status_change_default, answer, nullptr, nullptr};

std::string socket_path(const char* name) { return rt::under_root("/var/run/") + name + ".sock"; }

TEST(UnixEndpoint, SocketIsPrivateToItsUser) {
  ASSERT_EQ(reg_ipc_handler("rt_mode", &g_ops), 0);
  struct stat st {};
  ASSERT_EQ(lstat(socket_path("rt_mode").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UnixEndpoint, ReplacesAStaleSocketFile) {
  // A socket file nobody accepts on, as a crashed process leaves it.
  const std::string path = socket_path("rt_stale");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_EQ(access(path.c_str(), F_OK), 0);

  ASSERT_EQ(reg_ipc_handler("rt_stale", &g_ops), 0);
  EXPECT_EQ(rt::request("rt_stale", "status\n"), "0 recv_succ\n");
}

TEST(UnixEndpoint, LeavesOtherFilesAlone) {
  const std::string path = socket_path("rt_file");
  { std::ofstream(path) << "keep me"; }
  EXPECT_NE(reg_ipc_handler("rt_file", &g_ops), 0);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(UnixEndpoint, FailsCleanlyWhenThePathIsTooLong) {
  const std::string bin = rt::program_bin();
  const std::string deep = rt::program_root() + "/" + std::string(120, 'd') + "/bin";
  rt::set_env("KIV_PROGRAM_DIR", deep.c_str());
  EXPECT_NE(reg_ipc_handler("rt_long", &g_ops), 0);
  rt::set_env("KIV_PROGRAM_DIR", bin.c_str());
  // The name stays free for a registration that can succeed.
  EXPECT_EQ(reg_ipc_handler("rt_long", &g_ops), 0);
}

// Connects `count` times to the socket at `path` as uid 65534, each time
// until the endpoint closes the connection. The child keeps root's file
// access (fsuid 0), as the socket's mode asks, under another effective uid,
// which is what the endpoint sees of its peer. False when it failed.
bool connect_as_other_user(const std::string& path, int count) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (seteuid(65534) != 0) _exit(2);
    setfsuid(0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      char byte;
      while (read(fd, &byte, 1) > 0) {
      }
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using kivtest::stderr_capture;

// Peers of another user are turned away with a line naming the endpoint; a
// flood of them writes the first line, then at most one a second with how
// many were refused since the one before, so every refusal is accounted for.
TEST(UnixEndpoint, RefusedPeersAreNamedWithTheEndpointAndTheirLinesLimited) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(reg_ipc_handler("rt_peer", &g_ops), 0);
  stderr_capture log(rt::under_root("/peer.err"));
  const std::string marker = "rt_peer: peer refused (uid 65534) (";
  constexpr int kFlood = 25;
  ASSERT_TRUE(connect_as_other_user(socket_path("rt_peer"), kFlood));
  // A refusal well over a second after the flood's last line is written,
  // with how many of the flood's end were left out before it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t flood_lines = log.lines_with(marker).size();
  ASSERT_TRUE(connect_as_other_user(socket_path("rt_peer"), 1));
  for (int i = 0; i < 300 && log.lines_with(marker).size() == flood_lines; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<std::string> lines = log.lines_with(marker);
  ASSERT_EQ(lines.size(), flood_lines + 1);
  EXPECT_GE(flood_lines, 1u);
  EXPECT_LT(flood_lines, static_cast<size_t>(kFlood / 2));
  uint64_t accounted = 0;
  for (const std::string& line : lines) {
    unsigned long long left_out = 0;
    const size_t at = line.find(marker);
    ASSERT_EQ(sscanf(line.c_str() + at + marker.size(), "%llu more refused since the last line)", &left_out), 1)
        << line;
    accounted += 1 + left_out;
  }
  EXPECT_EQ(accounted, static_cast<uint64_t>(kFlood + 1));
  EXPECT_EQ(rt::request("rt_peer", "status\n"), "0 recv_succ\n") << "this user is still served";
}

// Any client of this user can send bad requests without end: the first is
// logged, then at most one a second with how many were left out before it.
TEST(UnixEndpoint, BadRequestLinesAreLimited) {
  ASSERT_EQ(reg_ipc_handler("rt_bad", &g_ops), 0);
  stderr_capture log(rt::under_root("/bad.err"));
  const std::string marker = "rt_bad: bad request";
  constexpr int kFlood = 40;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) ASSERT_EQ(rt::request("rt_bad", "nonsense\n"), "1 bad request\n");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const size_t flood_lines = log.lines_with(marker).size();
  EXPECT_GE(flood_lines, 1u);
  EXPECT_LE(flood_lines, static_cast<size_t>(seconds.count()) + 2);
  // Bad requests until one is logged with the count of those before it.
  int sent = kFlood;
  for (int i = 0; i < 300 && log.lines_with("like this left out) " + marker).empty(); ++i, ++sent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(rt::request("rt_bad", "nonsense\n"), "1 bad request\n");
  }
  uint64_t accounted = 0;
  for (const std::string& line : log.lines_with(marker)) {
    unsigned long long left_out = 0;
    const size_t at = line.find(" (");
    if (at != std::string::npos) sscanf(line.c_str() + at, " (%llu like this left out)", &left_out);
    accounted += 1 + left_out;
  }
  EXPECT_EQ(accounted, static_cast<uint64_t>(sent));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Links planted at the old temporary name and at the status file itself
// point at a file the writer must never touch; the status file comes out a
// regular file of this user's only.
TEST(StatusFile, FollowsNoPlantedLinkAndIsPrivate) {
  const std::string path = rt::under_root("/var/run/rt_link.status");
  const std::string victim = rt::under_root("/victim");
  std::filesystem::create_directories(rt::under_root("/var/run"));
  { std::ofstream(victim, std::ios::binary) << "untouched"; }
  const std::string predictable = path + "." + std::to_string(getpid()) + ".tmp";
  ASSERT_EQ(symlink(victim.c_str(), predictable.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  const std::string dangling = rt::under_root("/var/run/rt_link_dangling");
  const std::string dangling_tmp = path + "." + std::to_string(getpid() + 1) + ".tmp";
  ASSERT_EQ(symlink(dangling.c_str(), dangling_tmp.c_str()), 0);

  const mode_t old_mask = umask(0);  // the mode must not depend on the caller's umask
  EXPECT_EQ(status_output("rt_link", "%s", "status text\n"), 12);
  umask(old_mask);

  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_FALSE(std::filesystem::exists(dangling));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path), "status text\n");
  ASSERT_EQ(lstat(predictable.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link is left as it was";
}

}  // namespace
