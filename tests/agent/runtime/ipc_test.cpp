// The IPC endpoint through a real client: the request grammar, the replies
// of kiv_ipc_response, clients that misbehave, and status_output's file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ipc_handler.h"
#include "ipc_request.h"
#include "kivbase.h"
#include "kivipc.h"
#include "runtime_env.h"
#include "runtime_test_os.h"

namespace {

using namespace std::chrono_literals;

// What the handlers saw; the handlers run on the endpoint's threads.
struct handler_log {
  std::mutex mutex;
  int recv_calls = 0;
  std::vector<uint32_t> commands;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
};

handler_log g_log;

int32_t on_recv(void* request, void* message, uint32_t sequence) {
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    n = ++g_log.recv_calls;
  }
  status_output("rt_ipc", "calls: %d\n", n);
  return kiv_ipc_response(request, message, sequence, 0, "recv_succ", 9);
}

// Commands 100 and up exercise the reply itself; 200 sleeps, to show that
// handler calls come one at a time; 300 answers nothing.
int32_t on_msg(void* request, void* message, uint32_t sequence, uint32_t command) {
  {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    g_log.commands.push_back(command);
  }
  switch (command) {
    case 100:
      return kiv_ipc_response(request, message, sequence, 0, "abc\ndef", 5);
    case 101:
      return kiv_ipc_response(request, message, sequence, 7, "xy", 50);
    case 102:
      return kiv_ipc_response(request, message, sequence, -3, nullptr, 0);
    case 200: {
      const int now = ++g_log.in_flight;
      int seen = g_log.max_in_flight;
      while (now > seen && !g_log.max_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(150ms);
      --g_log.in_flight;
      return kiv_ipc_response(request, message, sequence, 0, "slept", 5);
    }
    case 300:
      return 0;
    default:
      return kiv_ipc_response(request, message, sequence, 0, "recv_succ", 9);
  }
}

ipc_handler_ops g_ops = {handle_kiv_status_change_default, on_recv, on_msg, nullptr};
constexpr const char* kName = "rt_ipc";

class Endpoint : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(reg_ipc_handler(kName, &g_ops), 0); }
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    g_log.recv_calls = 0;
    g_log.commands.clear();
  }
  static int recv_calls() {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    return g_log.recv_calls;
  }
  static std::vector<uint32_t> commands() {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    return g_log.commands;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A status request's tag ends the status file written while it is handled,
// and only that one.
TEST_F(Endpoint, StatusCallsOnRecvAndTagsTheFileItWrites) {
  const std::string file = rt::under_root("/var/run/rt_ipc.status");
  EXPECT_EQ(rt::request(kName, "status\n"), "0 recv_succ\n");
  EXPECT_EQ(slurp(file), "calls: 1\n");
  const std::string tag = "Tag_09-" + std::string(25, 'z');  // 32 characters
  EXPECT_EQ(rt::request(kName, "status " + tag + "\r\n"), "0 recv_succ\n");
  EXPECT_EQ(slurp(file), "calls: 2\nrequest: " + tag + "\n");
  EXPECT_EQ(status_output("rt_ipc", "%s", "outside\n"), 8);
  EXPECT_EQ(slurp(file), "outside\n");
  EXPECT_EQ(recv_calls(), 2);
  EXPECT_TRUE(commands().empty());
}

TEST_F(Endpoint, CommandNumbersReachOnMsg) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"cmd 0\n", 0}, {"cmd 4\n", 4}, {"cmd 4294967295\n", 4294967295u}, {"cmd 007\r\n", 7}};
  std::vector<uint32_t> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(rt::request(kName, c.first), "0 recv_succ\n") << c.first;
    expected.push_back(c.second);
  }
  EXPECT_EQ(commands(), expected);
  EXPECT_EQ(recv_calls(), 0);
}

TEST_F(Endpoint, MalformedRequestsGetBadRequestAndCallNothing) {
  const std::string cases[] = {"stat\n",          "STATUS\n",         "status \n",  "status ex tra\n",
                               "status ../x\n",   "status " + std::string(33, 'a') + "\n",  "statusx\n",
                               "cmd\n",           "cmd \n",           "cmd  1\n",   "cmd -1\n",
                               "cmd +1\n",        "cmd 1x\n",         "cmd 0x10\n", "cmd 4294967296\n",
                               "cmd 99999999999\n", "\n",             std::string(200, 'a') + "\n",
                               "status" + std::string(100, ' ') + "\n", std::string("st\0atus\n", 8)};
  for (const auto& c : cases) EXPECT_EQ(rt::request(kName, c), "1 bad request\n") << c;
  EXPECT_EQ(recv_calls(), 0);
  EXPECT_TRUE(commands().empty());
}

TEST_F(Endpoint, ReplyTextIsCutToLenAndNeverReadPastItsEnd) {
  EXPECT_EQ(rt::request(kName, "cmd 100\n"), "0 abc d\n") << "5 bytes, the line break made a space";
  EXPECT_EQ(rt::request(kName, "cmd 101\n"), "7 xy\n") << "len beyond the terminator";
  EXPECT_EQ(rt::request(kName, "cmd 102\n"), "-3 \n");
}

TEST_F(Endpoint, AnUnansweredRequestStillGetsALine) {
  EXPECT_EQ(rt::request(kName, "cmd 300\n"), "1 no reply\n");
}

TEST_F(Endpoint, SurvivesClientsThatLeaveEarly) {
  {
    rt::client c(kName);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(c.send("sta"));  // half a request, then gone
  }
  {
    rt::client c(kName);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(c.send("status\n"));  // gone before the reply is written
  }
  {
    rt::client c(kName);  // connected, never a byte
  }
  EXPECT_EQ(rt::request(kName, "cmd 9\n"), "0 recv_succ\n");
  EXPECT_LE(recv_calls(), 1);
  EXPECT_EQ(commands().back(), 9u);
}

// The endpoint gives each client up to 2 s for its request line.
constexpr auto kRequestTimeout = 2s;

TEST_F(Endpoint, SilentClientsDelayOnlyThemselves) {
  std::vector<std::unique_ptr<rt::client>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<rt::client>(kName));
    ASSERT_TRUE(silent.back()->valid()) << i;
  }
  // Timed from the request: setting up the silent connections is not the
  // endpoint's waiting.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::request(kName, "status\n"), "0 recv_succ\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRequestTimeout)
      << "answered only after a silent client's time ran out";
  for (auto& c : silent) EXPECT_EQ(c->read_reply(0), "") << "a silent client got no answer";
}
TEST_F(Endpoint, ServesOneRequestAtATime) {
  g_log.max_in_flight = 0;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      if (rt::request(kName, "cmd 200\n") == "0 slept\n") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(g_log.max_in_flight, 1);
}

// Holds every handler call of command 400 until opened; the handlers are
// called one at a time, so the other requests wait their turn meanwhile.
struct gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<int> entered{0};
};
gate g_gate;

int32_t gated_msg(void* request, void* message, uint32_t sequence, uint32_t command) {
  if (command == 400) {
    ++g_gate.entered;
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    g_gate.opened_cv.wait(lock, [] { return g_gate.opened; });
  }
  return kiv_ipc_response(request, message, sequence, 0, "gated", 5);
}

TEST(IpcConnections, BeyondThirtyTwoAtOnceANewOneIsRefused) {
  static ipc_handler_ops ops = {handle_kiv_status_change_default, on_recv, gated_msg, nullptr};
  ASSERT_EQ(reg_ipc_handler("rt_cap", &ops), 0);
  std::vector<std::unique_ptr<rt::client>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<rt::client>("rt_cap"));
    ASSERT_TRUE(held.back()->valid()) << i;
    ASSERT_TRUE(held.back()->send("cmd 400\n")) << i;
  }
  for (int i = 0; i < 500 && g_gate.entered == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(g_gate.entered, 1);
  EXPECT_EQ(rt::request("rt_cap", "status\n"), "1 busy\n");
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.opened = true;
  }
  g_gate.opened_cv.notify_all();
  for (auto& c : held) EXPECT_EQ(c->read_reply(), "0 gated\n");
  EXPECT_EQ(g_gate.entered, 32);
  held.clear();
  // The connection threads end as their clients leave: soon a request is
  // served again. Until they have, a new one is refused (at once, or told
  // busy), the later the busier the machine.
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    answer = rt::request("rt_cap", "status\n");
    if (answer != "1 busy\n" && answer != "(no connection)") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, "0 recv_succ\n");
}

TEST(IpcRegistration, RefusesASecondRegistrationAndBadArguments) {
  static ipc_handler_ops ops = {handle_kiv_status_change_default, on_recv, on_msg, nullptr};
  ASSERT_EQ(reg_ipc_handler("rt_twice", &ops), 0);
  EXPECT_NE(reg_ipc_handler("rt_twice", &ops), 0);
  EXPECT_EQ(rt::request("rt_twice", "status\n"), "0 recv_succ\n") << "the first stays served";
  EXPECT_NE(reg_ipc_handler(nullptr, &ops), 0);
  EXPECT_NE(reg_ipc_handler("rt_noops", nullptr), 0);
  for (const char* bad : {"", "../rt_up", "rt/sub", "rt\\sub", ".hidden", "rt name"}) {
    EXPECT_NE(reg_ipc_handler(bad, &ops), 0) << bad;
  }
  EXPECT_EQ(handle_kiv_status_change_default(nullptr, nullptr, 0, 0), 0);
}

TEST(IpcResponse, RefusesWhatIsNotARequest) {
  EXPECT_EQ(kiv_ipc_response(nullptr, nullptr, 0, 0, "x", 1), -1);
  kiv_ipc_request fake{0, 0, nullptr, nullptr};
  EXPECT_EQ(kiv_ipc_response(&fake, nullptr, 0, 0, "x", 1), -1);
}


TEST(StatusOutput, WritesTheFormattedTextAndReplacesTheOldOne) {
  const std::string path = rt::under_root("/var/run/rt_mod.status");
  const std::string first = "a: 7\nb: -2\nname: long enough text\n";
  EXPECT_EQ(status_output("rt_mod", "a: %u\nb: %d\nname: %s\n", 7u, -2, "long enough text"),
            static_cast<int32_t>(first.size()));
  EXPECT_EQ(slurp(path), first);
  EXPECT_EQ(status_output("rt_mod", "%s", "short\n"), 6);
  EXPECT_EQ(slurp(path), "short\n");
  // No temporary file stays behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(rt::under_root("/var/run"))) {
    if (e.path().filename().string().rfind("rt_mod.status", 0) == 0) ++files;
  }
  EXPECT_EQ(files, 1);
}

// A reader of the status file (ctl, a monitoring script) may hold it open
// just when the plug-in replaces it; Windows refuses to replace an open
// file, so the replacement must wait for the reader rather than fail.
TEST(StatusOutput, ReplacesTheFileWhileAReaderBrieflyHoldsItOpen) {
  const std::string path = rt::under_root("/var/run/rt_held.status");
  ASSERT_EQ(status_output("rt_held", "%s", "first\n"), 6);
  auto reader = std::make_unique<std::ifstream>(path, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::thread closer([&reader] {
    std::this_thread::sleep_for(100ms);
    reader.reset();
  });
  const int32_t written = status_output("rt_held", "%s", "second\n");
  closer.join();
  EXPECT_EQ(written, 7);
  EXPECT_EQ(slurp(path), "second\n");
}

// The status file is written by root: a file planted where a temporary name
// could be guessed is neither written through nor swallowed.
TEST(StatusOutput, LeavesAFilePlantedAtAPredictableTemporaryNameAlone) {
  const std::string path = rt::under_root("/var/run/rt_plant.status");
  ASSERT_EQ(status_output("rt_plant", "%s", "first\n"), 6);
  const std::string planted = path + "." + std::to_string(rt::process_id()) + ".tmp";
  { std::ofstream(planted, std::ios::binary) << "planted"; }
  EXPECT_EQ(status_output("rt_plant", "%s", "second\n"), 7);
  EXPECT_EQ(slurp(path), "second\n");
  EXPECT_EQ(slurp(planted), "planted");
}

TEST(StatusOutput, RefusesModuleNamesThatLeaveTheDirectory) {
  EXPECT_EQ(status_output("../rt_escape", "x"), -1);
  EXPECT_EQ(status_output(nullptr, "x"), -1);
  EXPECT_EQ(status_output("rt_mod2", nullptr), -1);
  EXPECT_FALSE(std::filesystem::exists(rt::under_root("/var/rt_escape.status")));
}

}  // namespace
