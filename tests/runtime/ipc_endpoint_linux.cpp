// What only the Unix-socket endpoint has: its file mode, the stale socket
// file left by a process that died, the files it must not touch, and the
// socket path's length limit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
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

}  // namespace
