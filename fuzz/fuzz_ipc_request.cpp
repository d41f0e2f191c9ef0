// The IPC endpoint stand-in's request handling: arbitrary bytes as what a
// client sends on one connection, arriving in pieces of any sizes, through
// the endpoint's own code (ipc_handler.cpp) with its OS side in memory.
//
// Oracle: the request line is what comes before the first line feed within
// the first 64 bytes (a carriage return before it dropped). "status", or
// "status " and a tag of 1 to 32 letters, digits, '_' or '-', calls the
// status handler, "cmd " and 1 to 10 digits of a value below 2^32 the
// command handler with that value; every other line, and 64 bytes without a
// line feed, is answered "1 bad request\n" without a handler call; a client
// that leaves before its line ends gets nothing. A handler that does not
// answer leaves "1 no reply\n". The connection is always closed.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ipc_handler.h"
#include "ipc_os_fake.h"
#include "ipc_request.h"

namespace {

// What the handlers saw and how they answer; set by the target between
// connections, read by the handlers on the connection thread (the fake's
// mutex orders the two).
std::atomic<int> g_status_calls{0};
std::atomic<int> g_command_calls{0};
std::atomic<uint32_t> g_command{0};
std::atomic<bool> g_answer{true};

int32_t answer(void* request, const char* text) {
  auto* req = static_cast<kiv_ipc_request*>(request);
  FUZZ_CHECK(req != nullptr && req->magic == KIV_IPC_REQUEST_MAGIC, "a handler call without a request");
  if (!g_answer.load()) return 0;
  req->replies++;
  return req->send(req, text, static_cast<uint32_t>(std::strlen(text)));
}

int32_t on_recv(void* request, void*, uint32_t) {
  g_status_calls++;
  return answer(request, "0 status\n");
}

int32_t on_msg(void* request, void*, uint32_t, uint32_t command) {
  g_command_calls++;
  g_command = command;
  return answer(request, "0 command\n");
}

ipc_handler_ops g_ops = {handle_kiv_status_change_default, on_recv, on_msg, nullptr};

enum class outcome { left, bad, status, command };

// The model of a request line.
outcome expected(const std::string& input, uint32_t* command) {
  const std::string window = input.substr(0, 64);
  const size_t lf = window.find('\n');
  if (lf == std::string::npos) return input.size() >= 64 ? outcome::bad : outcome::left;
  std::string line = window.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line == "status") return outcome::status;
  if (line.rfind("status ", 0) == 0) {
    const std::string tag = line.substr(7);
    const bool ok = !tag.empty() && tag.size() <= 32 &&
                    tag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                        std::string::npos;
    return ok ? outcome::status : outcome::bad;
  }
  if (line.rfind("cmd ", 0) != 0) return outcome::bad;
  const std::string digits = line.substr(4);
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return outcome::bad;
  }
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) return outcome::bad;
  *command = static_cast<uint32_t>(value);
  return outcome::command;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fuzz_init();
  if (reg_ipc_handler("fuzz_endpoint", &g_ops) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_answer = in.ConsumeBool();
  std::vector<size_t> pieces;
  for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) pieces.push_back(in.ConsumeIntegralInRange<size_t>(0, 70));
  const std::string input = in.ConsumeRemainingBytesAsString();
  g_status_calls = 0;
  g_command_calls = 0;

  std::string output;
  FUZZ_CHECK(fake_ipc_serve(input, pieces, &output, 10000), "the endpoint did not close the connection");
  uint32_t command = 0;
  const outcome want = expected(input, &command);
  const char* no_reply = "1 no reply\n";
  switch (want) {
    case outcome::left:
      FUZZ_CHECK(output.empty() && g_status_calls == 0 && g_command_calls == 0, "an answer to half a request");
      break;
    case outcome::bad:
      FUZZ_CHECK(output == "1 bad request\n" && g_status_calls == 0 && g_command_calls == 0,
                 "a bad request answered \"%s\"", output.c_str());
      break;
    case outcome::status:
      FUZZ_CHECK(g_status_calls == 1 && g_command_calls == 0, "status: %d status, %d command calls",
                 g_status_calls.load(), g_command_calls.load());
      FUZZ_CHECK(output == (g_answer ? "0 status\n" : no_reply), "status answered \"%s\"", output.c_str());
      break;
    case outcome::command:
      FUZZ_CHECK(g_command_calls == 1 && g_status_calls == 0 && g_command == command, "command %u: %d calls, got %u",
                 command, g_command_calls.load(), g_command.load());
      FUZZ_CHECK(output == (g_answer ? "0 command\n" : no_reply), "command answered \"%s\"", output.c_str());
      break;
  }
  return 0;
}
