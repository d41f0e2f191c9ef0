// caphost: the development agent host. Loads the plug-in from the program
// directory the way the agent does and runs until asked to stop; "ctl" is
// the operator's IPC client of the plug-in's endpoint "cprc_hdl"; --follow
// prints each message the upload stand-in spools, as it is written.
// Single-threaded itself; the plug-in brings its own threads.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "check_config.h"
#include "host_files.h"
#include "host_os.h"
#include "kivbase.h"
#include "plugins/etw.h"
#include "private_dirs.h"
#include "selftest.h"
#include "spool_follower.h"
#include "status_client.h"

namespace {

constexpr const char* kSource = "caphost";
constexpr const char* kPluginLog = "@/../var/log/agent/cap_process.log";
constexpr int kExitAlreadyRunning = 3;  // another host holds the program directory

void usage(FILE* to) {
  fputs(
      "usage: caphost [--follow [--pretty]] load cap_process and run until Ctrl-C / SIGTERM;\n"
      "                                     --follow also prints each uploaded message (one JSON\n"
      "                                     line; --pretty: indented, the inner message decoded);\n"
      "                                     exit 3 when a host runs in this program directory\n"
      "       caphost ctl status            print the plug-in's run-status counters\n"
      "       caphost ctl cmd <n>           send diagnostic command n (0..4294967295)\n"
      "       caphost ctl dump proc|md5|pipe|vip\n"
      "                                     write a table into the plug-in's log\n"
      "       caphost selftest [--count N] [--linger MS] [--timeout S]\n"
      "                                     start N canary processes (default 8, each living\n"
      "                                     300 ms), wait until S s (default 10) after the last\n"
      "                                     ended and check the running host's messages for\n"
      "                                     them; exit 0 when all were captured correctly\n"
      "       caphost check-config [FILE]   judge the plug-in's configuration (default: the one\n"
      "                                     it reads) by its rules; exit 0 when it takes all of it\n"
      "The program directory is the executable's, or $KIV_PROGRAM_DIR.\n",
      to);
}

bool parse_u32(const char* text, uint32_t& value) {
  if (text == nullptr || *text == '\0' || strlen(text) > 10) return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (v > 0xffffffffu) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Sends one request; the reply line (newline dropped) in `reply`. Returns
// kExitOk when the plug-in answered with status 0; otherwise says why on
// stderr when nothing answered, and returns kExitFailure.
int ctl_send(const std::string& line, std::string& reply, bool& answered) {
  answered = false;
  reply.clear();
  std::string error;
  switch (host_os::ipc_request(kEndpoint, line, reply, error)) {
    case host_os::ipc_result::ok:
      break;
    case host_os::ipc_result::no_endpoint:
      fprintf(stderr, "caphost: %s (is caphost running in this program directory?)\n", error.c_str());
      return kExitFailure;
    case host_os::ipc_result::io_error:
      fprintf(stderr, "caphost: %s\n", error.c_str());
      return kExitFailure;
  }
  answered = true;
  return reply.size() >= 2 && reply[0] == '0' && reply[1] == ' ' ? kExitOk : kExitFailure;
}

// Sends one request and prints the reply line; the reply's status decides
// the exit code.
int ctl_request(const std::string& line, bool& answered_ok) {
  std::string reply;
  bool answered = false;
  const int rc = ctl_send(line, reply, answered);
  if (answered) {
    printf("%s\n", reply.c_str());
    fflush(stdout);
  }
  answered_ok = rc == kExitOk;
  return rc;
}

// The plug-in writes its text into the status file while it handles the
// request; when it cannot (a full disk), the file still holds the text of
// an earlier request, which must not be shown as now.
int ctl_status() {
  const std::string path = program_path(kStatusFile);
  std::string reply;
  for (int attempt = 0; attempt < kStatusTries; ++attempt) {
    const std::string tag = status_client::new_tag();
    bool answered = false;
    if (const int rc = ctl_send("status " + tag + "\n", reply, answered); rc != kExitOk) {
      if (answered) printf("%s\n", reply.c_str());
      return rc;
    }
    std::string text;
    switch (status_client::read_status_file(path, tag, text)) {
      case status_client::status_file::current:
        printf("%s\n", reply.c_str());
        fputs(text.c_str(), stdout);
        return kExitOk;
      case status_client::status_file::missing:
        printf("%s\n", reply.c_str());
        fprintf(stderr, "caphost: no status text at %s\n", path.c_str());
        return kExitFailure;
      case status_client::status_file::stale:
        break;  // overtaken by another request, or not written: ask again
    }
  }
  printf("%s\n", reply.c_str());
  fprintf(stderr,
          "caphost: the status file %s is stale: it does not answer this request (the plug-in could not "
          "write it; its log says why)\n",
          path.c_str());
  return kExitFailure;
}

int run_ctl(int argc, char** argv) {
  if (argc < 3) {
    usage(stderr);
    return kExitUsage;
  }
  const std::string verb = argv[2];
  bool ok = false;
  if (verb == "status" && argc == 3) return ctl_status();
  if (verb == "cmd" && argc == 4) {
    uint32_t n = 0;
    if (!parse_u32(argv[3], n)) {
      fprintf(stderr, "caphost: not a command number: %s\n", argv[3]);
      usage(stderr);
      return kExitUsage;
    }
    return ctl_request("cmd " + std::to_string(n) + "\n", ok);
  }
  if (verb == "dump" && argc == 4) {
    static const char* const kTables[] = {"proc", "md5", "pipe", "vip"};
    for (uint32_t i = 0; i < 4; ++i) {
      if (strcmp(argv[3], kTables[i]) != 0) continue;
      const int rc = ctl_request("cmd " + std::to_string(i) + "\n", ok);
      if (ok) printf("dump written to %s\n", program_path(kPluginLog).c_str());
      return rc;
    }
  }
  usage(stderr);
  return kExitUsage;
}

// A spooled line for people: the object indented, its "message" string
// replaced by the object it holds. A line that is not such JSON is given
// back as it stands.
std::string pretty_line(const std::string& line) {
  cJSON* outer = cJSON_ParseWithLength(line.data(), line.size());
  if (outer == nullptr) return line;
  const cJSON* text = cJSON_GetObjectItemCaseSensitive(outer, "message");
  cJSON* inner = cJSON_IsString(text) ? cJSON_Parse(text->valuestring) : nullptr;
  if (inner == nullptr || !cJSON_ReplaceItemInObjectCaseSensitive(outer, "message", inner)) {
    cJSON_Delete(inner);
    cJSON_Delete(outer);
    return line;
  }
  char* printed = cJSON_Print(outer);
  cJSON_Delete(outer);
  if (printed == nullptr) return line;
  std::string out = printed;
  cJSON_free(printed);
  return out + '\n';
}

using init_fn = int32_t (*)(void);

// Set by the ETW stand-in, on the plug-in's worker thread, once the
// plug-in's subscription runs; the main loop announces it.
std::atomic<bool> g_subscribed{false};

void on_subscribed(void* /*arg*/) { g_subscribed.store(true, std::memory_order_release); }

// Asks the ETW stand-in (the very library the plug-in will load) to tell us
// when the plug-in subscribes. False when the library or its hook is missing;
// on success the library stays open, as the hook's callback lives in it.
bool watch_subscription() {
  void* etw = dll_open("mur_etw.2.dll");
  if (etw == nullptr) return false;
  auto on = reinterpret_cast<etw_stub_on_subscribed_fn>(dll_get_addr(etw, "etw_stub_on_subscribed"));
  if (on == nullptr) {
    dll_close(etw);
    return false;
  }
  on(on_subscribed, nullptr);
  return true;
}

// One host per program directory: two would both load the plug-in, both
// serve the endpoint and spool every event twice.
int lock_program_dir() {
  const std::string path = program_path(kLockFile);
  std::error_code ec;
  if (path.empty() || (kivbase_shared::make_private_dirs(std::filesystem::path(path).parent_path(), ec), ec)) {
    fprintf(stderr, "caphost: cannot make the directory of the lock file %s: %s\n", path.c_str(),
            ec.message().c_str());
    return kExitFailure;
  }
  std::string holder;
  std::string error;
  switch (host_os::lock_for_life(path.c_str(), holder, error)) {
    case host_os::lock_result::held:
      return kExitOk;
    case host_os::lock_result::busy:
      fprintf(stderr, "caphost: another caphost is already running in %s%s (it holds %s); not started\n",
              program_path("@").c_str(), holder.empty() ? "" : (" as pid " + holder).c_str(), path.c_str());
      return kExitAlreadyRunning;
    case host_os::lock_result::failed:
      break;
  }
  fprintf(stderr, "caphost: cannot lock the program directory: %s\n", error.c_str());
  return kExitFailure;
}

int run_host(bool follow, bool pretty) {
  if (const int locked = lock_program_dir(); locked != kExitOk) return locked;
  host_os::prepare_stop();
  const std::string own_log = program_path("@/../var/log/agent/caphost");
  if (!own_log.empty()) autolog_init(own_log.c_str(), 5);
  const std::string bin = program_path("@");
  error_output(2, kSource, __LINE__, "caphost start, program directory %s\n", bin.c_str());

  void* lib = dll_open("cap_process.dll");
  if (lib == nullptr) {
    fprintf(stderr, "caphost: cannot load cap_process from %s (error %u)\n", bin.c_str(), kiv_last_error());
    error_output(0, kSource, __LINE__, "load cap_process failed, errno: %u\n", kiv_last_error());
    return kExitFailure;
  }
  auto init = reinterpret_cast<init_fn>(dll_get_addr(lib, "mur_cap_process_init"));
  if (init == nullptr) {
    fprintf(stderr, "caphost: cap_process has no mur_cap_process_init\n");
    return kExitFailure;
  }
  const bool watching = watch_subscription();
  spool_follower* follower = nullptr;
  if (follow) {
    host_os::raw_stdout();
    follower = new spool_follower(program_path(kSpool), [pretty](const std::string& line) {
      if (pretty) {
        const std::string shown = pretty_line(line);
        fwrite(shown.data(), 1, shown.size(), stdout);
      } else {
        fwrite(line.data(), 1, line.size(), stdout);
      }
    });
  }
  const int32_t rc = init();
  if (rc != 0) {
    fprintf(stderr, "caphost: mur_cap_process_init returned %d\n", rc);
    return kExitFailure;
  }
  fprintf(stderr, "caphost: cap_process running in %s; Ctrl-C stops%s\n", bin.c_str(),
          follow ? "; uploaded messages follow" : "");
  fprintf(stderr, "caphost: logs in %s, spool %s\n", program_path("@/../var/log/agent").c_str(),
          program_path(kSpool).c_str());
  // The plug-in subscribes at its first periodic pass, a few seconds in;
  // processes started before that are not seen.
  fprintf(stderr, "caphost: capture starts at the plug-in's first periodic pass, about 5 s from now%s\n",
          watching ? "; a line says when" : "");
  bool announced = false;
  while (!host_os::wait_stop(200)) {
    if (!announced && g_subscribed.load(std::memory_order_acquire)) {
      announced = true;
      fprintf(stderr, "caphost: capturing\n");
      error_output(2, kSource, __LINE__, "capturing: the plug-in's subscription runs\n");
    }
    // One flush for all the lines of a poll, not one write per message.
    if (follower != nullptr) {
      follower->poll();
      fflush(stdout);
    }
  }
  if (follower != nullptr) follower->poll();
  error_output(2, kSource, __LINE__, "caphost stop\n");
  fprintf(stderr, "caphost: stopped\n");
  fflush(stdout);
  fflush(stderr);
  // The plug-in has no orderly stop and its threads are still running:
  // leave without running static destructors under them.
  _Exit(kExitOk);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "selftest-canary") == 0) return selftest::canary(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "selftest") == 0) {
    const int rc = selftest::run(argc, argv);
    if (rc == kExitUsage) usage(stderr);
    return rc;
  }
  if (argc >= 2 && strcmp(argv[1], "ctl") == 0) return run_ctl(argc, argv);
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return kExitOk;
  }
  if (argc >= 2 && strcmp(argv[1], "check-config") == 0 && argc <= 3) {
    return check_config::run(argc == 3 ? std::string(argv[2]) : program_path(kConfigFile), stdout);
  }
  if (argc == 1) return run_host(false, false);
  if (argc == 2 && strcmp(argv[1], "--follow") == 0) return run_host(true, false);
  if (argc == 3 && strcmp(argv[1], "--follow") == 0 && strcmp(argv[2], "--pretty") == 0) return run_host(true, true);
  fprintf(stderr, "caphost: unknown arguments\n");
  usage(stderr);
  return kExitUsage;
}
