// What only the Unix-socket endpoint has: its file mode, the stale socket
// file left by a process that died, the files it must not touch, and the
// socket path's length limit. Also the status file's links and mode.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ipc_handler.h"
#include "kivipc.h"
#include "runtime_env.h"
#include "runtime_test_os.h"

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
