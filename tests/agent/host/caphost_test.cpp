// caphost's command line as a test drives it: exit codes, and the ctl client
// against an endpoint "cprc_hdl" served by this test process with a handler
// that answers as the plug-in does.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_handler.h"
#include "kivipc.h"
#include "runtime_env.h"
#include "runtime_test_os.h"

namespace {

std::string caphost() { return rt::exe_dir() + rt::separator() + "caphost" + rt::program_suffix(); }

using args_t = std::vector<std::string>;

// caphost's output with Windows text-mode line ends made plain.
int run_caphost(const args_t& args, std::string& out) {
  std::string raw;
  const int rc = rt::run_program(caphost(), args, &raw);
  out.clear();
  for (char ch : raw) {
    if (ch != '\r') out += ch;
  }
  return rc;
}

TEST(Caphost, UnknownArgumentsPrintUsageAndExit2) {
  const std::vector<args_t> cases = {{"--bogus"},     {"--follow", "extra"},      {"ctl"},
                                     {"ctl", "frob"}, {"ctl", "cmd"},             {"ctl", "cmd", "x1"},
                                     {"ctl", "cmd", "4294967296"}, {"ctl", "dump", "tables"},
                                     {"ctl", "status", "now"}, {"--pretty"}, {"--pretty", "--follow"},
                                     {"selftest", "--count"}, {"selftest", "--count", "0"},
                                     {"selftest", "--linger", "-1"}, {"selftest", "--often", "1"},
                                     {"check-config", "a.ini", "b.ini"}};
  for (const auto& args : cases) {
    std::string out;
    EXPECT_EQ(rt::run_program(caphost(), args, &out), 2) << args[0];
    EXPECT_NE(out.find("usage: caphost"), std::string::npos) << out;
  }
}

TEST(Caphost, HelpExits0) {
  std::string out;
  EXPECT_EQ(rt::run_program(caphost(), {"--help"}, &out), 0);
  EXPECT_NE(out.find("caphost ctl status"), std::string::npos);
}

TEST(Caphost, ClientsWithoutAHostExit1) {
  // A program directory (and pipe scope) that nothing serves.
  const std::string empty = rt::make_temp_dir();
  const std::string bin = empty + rt::separator() + "bin";
  rt::set_env("KIV_PROGRAM_DIR", bin.c_str());
  rt::set_env("KIV_IPC_SCOPE", "rt_nobody_here");
  for (const auto& args :
       std::vector<args_t>{{"ctl", "status"}, {"ctl", "cmd", "4"}, {"ctl", "dump", "proc"}, {"selftest"}}) {
    std::string out;
    EXPECT_EQ(rt::run_program(caphost(), args, &out), 1) << args.back();
    EXPECT_NE(out.find(args[0] == "ctl" ? "caphost: " : "caphost selftest: no caphost runs in"), std::string::npos)
        << out;
  }
  rt::set_env("KIV_PROGRAM_DIR", rt::program_bin().c_str());
  rt::set_env("KIV_IPC_SCOPE", rt::ipc_scope().c_str());
  rt::remove_tree(empty);
}

std::mutex g_mutex;
std::vector<uint32_t> g_commands;
// The counter the handler reports; 0: it writes no status file at all, as a
// plug-in whose file cannot be written (a full disk) answers all the same.
std::atomic<uint32_t> g_exec_event{3};

int32_t plugin_recv(void* request, void* message, uint32_t sequence) {
  if (const uint32_t n = g_exec_event.load(); n != 0) status_output("cap_process", "====dump_run_status\nexec_event: %u\n", n);
  return kiv_ipc_response(request, message, sequence, 0, "recv_succ", 9);
}

int32_t plugin_msg(void* request, void* message, uint32_t sequence, uint32_t command) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_commands.push_back(command);
  }
  if (command > 4) return kiv_ipc_response(request, message, sequence, 1, "error cmd", 9);
  return kiv_ipc_response(request, message, sequence, 0, "recv_succ", 9);
}

ipc_handler_ops g_plugin_ops = {handle_kiv_status_change_default, plugin_recv, plugin_msg, nullptr};

TEST(Caphost, CtlTalksToTheEndpoint) {
  ASSERT_EQ(reg_ipc_handler("cprc_hdl", &g_plugin_ops), 0);
  std::string out;
  EXPECT_EQ(run_caphost({"ctl", "status"}, out), 0) << out;
  EXPECT_EQ(out, "0 recv_succ\n====dump_run_status\nexec_event: 3\n");

  EXPECT_EQ(run_caphost({"ctl", "dump", "md5"}, out), 0) << out;
  EXPECT_EQ(out.rfind("0 recv_succ\ndump written to ", 0), 0u) << out;
  EXPECT_NE(out.find("cap_process.log"), std::string::npos) << out;

  EXPECT_EQ(run_caphost({"ctl", "cmd", "5"}, out), 1) << out;
  EXPECT_EQ(out, "1 error cmd\n");

  for (const char* table : {"proc", "pipe", "vip"}) EXPECT_EQ(rt::run_program(caphost(), {"ctl", "dump", table}), 0);
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_commands, (std::vector<uint32_t>{1, 5, 0, 2, 3}));
}

// The file an earlier request left is no answer to this one: ctl says so
// and fails rather than print its counters as now.
TEST(Caphost, CtlStatusRefusesTheFileOfAnEarlierRequest) {
  // The endpoint stays served from the test before, or is served here.
  (void)reg_ipc_handler("cprc_hdl", &g_plugin_ops);
  std::string out;
  g_exec_event = 7;
  ASSERT_EQ(run_caphost({"ctl", "status"}, out), 0) << out;
  EXPECT_EQ(out, "0 recv_succ\n====dump_run_status\nexec_event: 7\n");
  // The file holds its request's tag, which ctl does not print.
  std::string file;
  {
    // Closed at once: Windows replaces no file a reader holds open.
    std::ifstream in(rt::under_root("/var/run/cap_process.status"), std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(file.rfind("====dump_run_status\nexec_event: 7\nrequest: ", 0), 0u) << file;

  g_exec_event = 0;
  EXPECT_EQ(run_caphost({"ctl", "status"}, out), 1) << out;
  EXPECT_EQ(out.find("exec_event"), std::string::npos) << out;
  EXPECT_NE(out.find("is stale: it does not answer this request"), std::string::npos) << out;

  g_exec_event = 8;
  EXPECT_EQ(run_caphost({"ctl", "status"}, out), 0) << out;
  EXPECT_EQ(out, "0 recv_succ\n====dump_run_status\nexec_event: 8\n");
  g_exec_event = 3;
}

}  // namespace
