// selftest. A canary is identified by its marker, the first argument after
// the role, always followed by a space in its command line; the marker
// holds this run's pid and start time, so no other process (nor a canary of
// another run) carries it. The duplicate filter keys on the first 204 bytes
// of the command lines: spawn puts the image's file name, not its path,
// before the role, so the marker stands well within them wherever the
// program directory lies.
#include "selftest.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "check_config.h"
#include "host_files.h"
#include "host_os.h"
#include "kivbase.h"
#include "spool_follower.h"
#include "status_client.h"

namespace selftest {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char* kRole = "selftest-canary";
// Of a longer command line the plug-in keeps its longest prefix of whole
// characters that fits: 1022 bytes in the event, which holds the new
// process's own, and 1023 in the process record its reader fills for an
// ancestor it did not learn of from the ancestor's own event.
constexpr size_t kEventCmdlineKept = 1022;
constexpr size_t kRecordCmdlineKept = 1023;
// A canary waits this long for its child.
constexpr uint32_t kChildWaitMs = 300000;

bool parse_number(const char* text, long min, long max, long& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (*end != '\0' || v < min || v > max) return false;
  value = v;
  return true;
}

fs::path fs_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string text_of(const cJSON* o, const char* key, bool* present = nullptr) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  if (present != nullptr) *present = cJSON_IsString(v);
  return cJSON_IsString(v) ? v->valuestring : std::string();
}

bool number_of(const cJSON* o, const char* key, int& out) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!cJSON_IsNumber(v)) return false;
  out = v->valueint;
  return true;
}

// What a canary's message must say.
struct canary_plan {
  std::string kind;
  std::string marker;
  std::vector<std::string> args;  // after the image
  std::string cmdline;            // as the reader reports it
  std::string cwd;
  int parent = -1;  // index of the parent canary, -1: this selftest
  int root = 0;     // index of the canary selftest started for it
  host_os::child process;  // only for those selftest starts
  clock_type::time_point started;
  int reports = 0;
  double latency_ms = 0;
  json_ptr message{nullptr, cJSON_Delete};
  std::vector<std::string> stopped_by;  // configured filters that stop it
};

struct truth {
  std::string image;
  std::string md5;
  std::string user;
  std::string cmdline;
  int pid = 0;
};

class run_state {
 public:
  run_state(long count, long linger_ms, long timeout_s)
      : count_(count), linger_(std::to_string(linger_ms)), timeout_s_(timeout_s) {}

  int run() {
    // The host's lock, not a request to the plug-in: whether the plug-in
    // works is what the canaries find out.
    std::string holder;
    if (!host_os::lock_is_held(program_path(kLockFile).c_str(), holder)) {
      fprintf(stderr, "caphost selftest: no caphost runs in %s; start one there first\n", program_path("@").c_str());
      return kExitFailure;
    }
    std::string error;
    self_.image = host_os::self_image();
    self_.user = host_os::user_name();
    self_.cmdline = host_os::self_command_line();
    self_.pid = host_os::self_pid();
    if (self_.image.empty() || !host_os::file_md5(self_.image, self_.md5, error)) {
      fprintf(stderr, "caphost selftest: cannot take the MD5 of this program (%s)\n", error.c_str());
      return kExitFailure;
    }
    base_ = "cst" + std::to_string(self_.pid) + "t" +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() %
                                            100000000);
    const std::string& base = base_;
    // The canaries' directories lie in a new one of our own: a name in the
    // shared temporary directory that someone made first (a link to
    // elsewhere) must never be used.
    if (!host_os::make_private_temp_dir("caphost-selftest-" + base + "-", root_dir_, error)) {
      fprintf(stderr, "caphost selftest: cannot make its directory: %s\n", error.c_str());
      return kExitFailure;
    }
    odd_dir_ = utf8_of(fs_path(root_dir_) / fs_path("canary dir \xC3\xA9\xC3\xBC \xC3\x85"));
    std::error_code ec;
    fs::create_directory(fs_path(odd_dir_), ec);
    if (ec) {
      fprintf(stderr, "caphost selftest: cannot make %s: %s\n", odd_dir_.c_str(), ec.message().c_str());
      fs::remove_all(fs_path(root_dir_), ec);
      return kExitFailure;
    }
    plan(base);
    check_configuration();

    // The losses before the pipeline over the run tell a canary the ring
    // dropped from one the plug-in never saw.
    counters_read_ = status_client::current_counters(before_);
    spool_follower spool(program_path(kSpool), [this](const std::string& line) { take(line); });
    printf("caphost selftest: %ld canaries (marker %s), image %s\n", count_, base.c_str(), self_.image.c_str());
    fflush(stdout);
    for (canary_plan& c : canaries_) {
      if (c.root != static_cast<int>(&c - canaries_.data())) continue;
      c.started = clock_type::now();
      if (!host_os::spawn(self_.image, c.args, c.cwd, c.process, error)) {
        printf("canary %s not started: %s\n", c.marker.c_str(), error.c_str());
      }
    }
    // Messages come at once when all is well; after the last canary ended
    // the plug-in has `timeout` seconds more to catch up.
    clock_type::time_point ended{};
    bool all_ended = false;
    while (!all_reported() && (!all_ended || clock_type::now() - ended < std::chrono::seconds(timeout_s_))) {
      spool.poll();
      reap(0);
      if (!all_ended && running() == 0) {
        all_ended = true;
        ended = clock_type::now();
      }
      kiv_sleep_msec(50);
    }
    // A late duplicate would show within a few polls.
    for (int i = 0; i < 4; ++i) {
      kiv_sleep_msec(50);
      spool.poll();
    }
    reap(kChildWaitMs);
    counters_read_ = counters_read_ && status_client::current_counters(after_);
    const int rc = report();
    fs::remove_all(fs_path(root_dir_), ec);
    return rc;
  }

 private:
  void add(const std::string& kind, const std::string& marker, std::vector<std::string> extra, const std::string& cwd,
           int parent, int root) {
    canary_plan c;
    c.kind = kind;
    c.marker = marker;
    c.args = {kRole, marker, linger_};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    c.cmdline = host_os::command_line(self_.image, c.args);
    c.cwd = cwd;
    c.parent = parent;
    c.root = root;
    canaries_.push_back(std::move(c));
  }

  // The kinds in the order they are given out: short-lived, long command
  // line, odd directory, a chain of three, then short-lived ones again.
  void plan(const std::string& base) {
    auto marker = [&](long i) { return base + "n" + std::to_string(i); };
    long i = 0;
    while (i < count_) {
      const int at = static_cast<int>(canaries_.size());
      if (i == 1) {
        add("long command line", marker(i), {"pad:" + std::string(3000, 'x')}, root_dir_, -1, at);
        ++i;
      } else if (i == 2) {
        add("directory with spaces and non-ASCII letters", marker(i), {}, odd_dir_, -1, at);
        ++i;
      } else if (i == 3 && count_ - i >= 3) {
        const std::string b = marker(i + 1);
        const std::string c = marker(i + 2);
        add("chain, depth 1", marker(i), {"child:" + b, "child:" + c}, root_dir_, -1, at);
        add("chain, depth 2", b, {"child:" + c}, root_dir_, at, at);
        add("chain, depth 3", c, {}, root_dir_, at + 1, at);
        i += 3;
      } else {
        add("short-lived", marker(i), {}, root_dir_, -1, at);
        ++i;
      }
    }
  }

  // The configured lists apply to canaries too: say which would stop one.
  void check_configuration() {
    const check_config::lists lists = check_config::effective_lists(program_path(kConfigFile));
    const std::string image = base_name(self_.image);
    const bool black = std::find(lists.black.begin(), lists.black.end(), image) != lists.black.end();
    const bool white = lists.white.empty() || std::find(lists.white.begin(), lists.white.end(), image) != lists.white.end();
    for (canary_plan& c : canaries_) {
      if (black) c.stopped_by.push_back("\"" + image + "\" is on the configured black list");
      if (!white) {
        c.stopped_by.push_back("the configured white list holds neither \"" + image +
                               "\" nor, unless by chance, an ancestor of this selftest");
      }
      // The list is matched against the command line the event kept.
      const std::vector<std::string> kept = host_os::reported_forms(c.cmdline, kEventCmdlineKept);
      for (const std::string& entry : lists.cmdline) {
        const bool found = std::any_of(kept.begin(), kept.end(),
                                       [&](const std::string& form) { return form.find(entry) != std::string::npos; });
        if (found) c.stopped_by.push_back("the command-line list entry \"" + entry + "\" occurs in its command line");
      }
    }
  }

  void take(const std::string& line) {
    json_ptr outer(cJSON_ParseWithLength(line.data(), line.size()), cJSON_Delete);
    if (outer == nullptr) return;
    const std::string message = text_of(outer.get(), "message");
    if (message.find(base_) == std::string::npos) return;  // no canary of this run
    json_ptr inner(cJSON_Parse(message.c_str()), cJSON_Delete);
    if (inner == nullptr) return;
    const std::string cmdline = text_of(inner.get(), "process_cmd_line");
    for (canary_plan& c : canaries_) {
      if (cmdline.find(c.marker + " ") == std::string::npos) continue;
      if (++c.reports == 1) {
        c.latency_ms =
            std::chrono::duration<double, std::milli>(clock_type::now() - canaries_[static_cast<size_t>(c.root)].started)
                .count();
        c.message = std::move(inner);
      }
      return;
    }
  }

  bool all_reported() const {
    for (const canary_plan& c : canaries_) {
      if (c.reports == 0) return false;
    }
    return true;
  }

  int running() const {
    int n = 0;
    for (const canary_plan& c : canaries_) n += c.process.handle != 0 ? 1 : 0;
    return n;
  }

  // Releases the canaries that ended, waiting up to timeout_ms in all (not
  // for each) for those still running.
  void reap(uint32_t timeout_ms) {
    const clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (canary_plan& c : canaries_) {
      if (c.process.handle == 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
      const int code = host_os::wait_child(c.process, left > 0 ? static_cast<uint32_t>(left) : 0);
      if (code > 0) exit_codes_.push_back(c.marker + " ended with " + std::to_string(code));
    }
  }

  static bool one_of(const std::string& got, const std::vector<std::string>& forms) {
    return std::find(forms.begin(), forms.end(), got) != forms.end();
  }

  // Compares one text field; false (with a line) on a mismatch.
  static void expect_text(std::vector<std::string>& out, const cJSON* o, const char* where, const char* key,
                          const std::string& truth) {
    bool present = false;
    const std::string got = text_of(o, key, &present);
    if (!present) {
      out.push_back(std::string(where) + key + ": missing");
    } else if (!one_of(got, host_os::reported_forms(truth))) {
      out.push_back(std::string(where) + key + ": \"" + got + "\", expected \"" + truth + "\"");
    }
  }

  static void expect_number(std::vector<std::string>& out, const cJSON* o, const char* where, const char* key,
                            int truth) {
    int got = 0;
    if (!number_of(o, key, got)) {
      out.push_back(std::string(where) + key + ": missing");
    } else if (got != truth) {
      out.push_back(std::string(where) + key + ": " + std::to_string(got) + ", expected " + std::to_string(truth));
    }
  }

  // The command line in full, or exactly as the plug-in cuts it: the new
  // process's from its event; an ancestor's from the ancestor's own event
  // or, when the plug-in read it from the system, from the process record.
  static void expect_cmdline(std::vector<std::string>& out, const cJSON* o, const char* where, const char* key,
                             const std::string& truth, bool ancestor) {
    if (truth.size() <= kEventCmdlineKept) return expect_text(out, o, where, key, truth);
    std::vector<std::string> forms = host_os::reported_forms(truth, kEventCmdlineKept);
    std::string kept = std::to_string(kEventCmdlineKept);
    if (ancestor) {
      const std::vector<std::string> record = host_os::reported_forms(truth, kRecordCmdlineKept);
      forms.insert(forms.end(), record.begin(), record.end());
      kept += " or " + std::to_string(kRecordCmdlineKept);
    }
    bool present = false;
    const std::string got = text_of(o, key, &present);
    if (!present) {
      out.push_back(std::string(where) + key + ": missing");
    } else if (!one_of(got, forms)) {
      out.push_back(std::string(where) + key + ": " + std::to_string(got.size()) + " bytes, not the command line" +
                    " of " + std::to_string(truth.size()) + " bytes cut at a whole character to at most " + kept +
                    ": \"" + got + "\"");
    }
  }

  std::vector<std::string> check(const canary_plan& c) const {
    std::vector<std::string> out;
    const cJSON* m = c.message.get();
    expect_text(out, m, "", "process_path", self_.image);
    expect_text(out, m, "", "process_md5", self_.md5);
    expect_cmdline(out, m, "", "process_cmd_line", c.cmdline, false);
    expect_text(out, m, "", "current_dir", host_os::cwd_form(c.cwd));
    expect_text(out, m, "", "process_user_name", self_.user);
    if (c.process.pid != 0 || c.parent < 0) expect_number(out, m, "", "process_id", pid_of(c));
    if (cJSON_GetObjectItemCaseSensitive(m, "parent_pid") == nullptr) {
      out.push_back("no parent reported");
      return out;
    }
    // The parent: this selftest, or the canary that started it.
    const canary_plan* parent = c.parent >= 0 ? &canaries_[static_cast<size_t>(c.parent)] : nullptr;
    const int parent_pid = parent == nullptr ? self_.pid : pid_of(*parent);
    if (parent_pid != 0) expect_number(out, m, "", "parent_pid", parent_pid);
    expect_text(out, m, "", "parent_ppath", self_.image);
    expect_text(out, m, "", "parent_pmd5", self_.md5);
    expect_cmdline(out, m, "", "parent_pcmd_line", parent == nullptr ? self_.cmdline : parent->cmdline, true);
    expect_text(out, m, "", "parent_puser_name", self_.user);
    // The further ancestors, as far as this selftest knows them.
    if (parent == nullptr) return out;  // this selftest's own ancestors are not known here
    const cJSON* trees = cJSON_GetObjectItemCaseSensitive(m, "proc_trees");
    const canary_plan* up = parent->parent < 0 ? nullptr : &canaries_[static_cast<size_t>(parent->parent)];
    int depth = 0;
    for (const canary_plan* a = up;; a = a->parent >= 0 ? &canaries_[static_cast<size_t>(a->parent)] : nullptr) {
      const cJSON* node = cJSON_IsArray(trees) ? cJSON_GetArrayItem(trees, depth) : nullptr;
      const std::string where = "proc_trees[" + std::to_string(depth) + "].";
      if (node == nullptr) {
        out.push_back(where + ": missing (the " + (a == nullptr ? "selftest" : "canary " + a->marker) + ")");
        break;
      }
      expect_number(out, node, where.c_str(), "process_id", a == nullptr ? self_.pid : pid_of(*a));
      expect_text(out, node, where.c_str(), "process_path", self_.image);
      expect_cmdline(out, node, where.c_str(), "process_cmd_line", a == nullptr ? self_.cmdline : a->cmdline, true);
      if (a == nullptr) break;
      ++depth;
    }
    return out;
  }

  // The pid of a canary: known when selftest started it, else as reported
  // in its own message (0 when none came).
  int pid_of(const canary_plan& c) const {
    if (c.process.pid != 0) return c.process.pid;
    int pid = 0;
    if (c.message != nullptr) number_of(c.message.get(), "process_id", pid);
    return pid;
  }

  // The rise of a counter over the run (0 when the counters were not read).
  uint64_t rise(const char* name) const {
    if (!counters_read_) return 0;
    const auto b = before_.find(name);
    const auto a = after_.find(name);
    if (a == after_.end() || b == before_.end() || a->second < b->second) return 0;
    return a->second - b->second;
  }

  int report() {
    const uint64_t ring_full = rise("ring_full_events");
    const uint64_t intake_drop = rise("intake_drop_events");
    // Why a canary that never came is missing, as far as the counters tell.
    const char* missing = ring_full != 0     ? "lost at the ring (full)"
                          : intake_drop != 0 ? "dropped before the pipeline"
                                             : "not captured";
    // A chain member counts as started once its chain's first canary ran.
    int started = 0;
    for (const canary_plan& c : canaries_) started += canaries_[static_cast<size_t>(c.root)].process.pid != 0 ? 1 : 0;
    int captured = 0;
    int correct = 0;
    std::vector<double> latencies;
    for (const canary_plan& c : canaries_) {
      std::vector<std::string> problems;
      if (c.reports == 0) {
        if (c.stopped_by.empty()) {
          problems.push_back(missing);
        } else {
          for (const std::string& why : c.stopped_by) problems.push_back("not captured, as configured: " + why);
        }
      } else {
        ++captured;
        latencies.push_back(c.latency_ms);
        problems = check(c);
        if (c.reports > 1) problems.push_back("reported " + std::to_string(c.reports) + " times");
      }
      if (problems.empty()) ++correct;
      printf("canary %s (%s): %s", c.marker.c_str(), c.kind.c_str(), c.reports == 0 ? "MISSING" : "captured");
      if (c.reports > 0) printf(" after %.0f ms", c.latency_ms);
      printf("%s\n", problems.empty() ? ", correct" : "");
      for (const std::string& p : problems) printf("  mismatch: %s\n", p.c_str());
    }
    for (const std::string& e : exit_codes_) printf("note: canary %s\n", e.c_str());
    std::sort(latencies.begin(), latencies.end());
    printf("captured %d/%d started (of %zu), correct %d", captured, started, canaries_.size(), correct);
    if (!latencies.empty()) {
      const size_t n = latencies.size();
      const double median = n % 2 == 1 ? latencies[n / 2] : (latencies[n / 2 - 1] + latencies[n / 2]) / 2;
      printf("; latency median %.0f ms, worst %.0f ms", median, latencies.back());
    }
    printf("\n");
    if (counters_read_) {
      printf("lost before the pipeline meanwhile: ring_full_events +%llu, intake_drop_events +%llu\n",
             static_cast<unsigned long long>(ring_full), static_cast<unsigned long long>(intake_drop));
    } else {
      printf("lost before the pipeline meanwhile: not known (the status counters could not be read)\n");
    }
    if (captured == 0 && ring_full == 0 && intake_drop == 0) {
      printf("nothing captured: has the host printed \"caphost: capturing\"? Is capture switched on in "
             "config/module_switch.ini?\n");
    }
    fflush(stdout);
    return correct == static_cast<int>(canaries_.size()) ? kExitOk : kExitFailure;
  }

  long count_;
  std::string linger_;
  long timeout_s_;
  truth self_;
  std::string base_;  // the start of every marker of this run
  std::string root_dir_;
  std::string odd_dir_;
  std::vector<canary_plan> canaries_;
  std::vector<std::string> exit_codes_;
  // The plug-in's counters before the first canary and after the last message.
  bool counters_read_ = false;
  std::map<std::string, uint64_t> before_;
  std::map<std::string, uint64_t> after_;
};

}  // namespace

int run(int argc, char** argv) {
  long count = 8;
  long linger = 300;
  long timeout = 10;
  for (int i = 2; i < argc; i += 2) {
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = false;
    if (strcmp(argv[i], "--count") == 0) {
      ok = parse_number(value, 1, 500, count);
    } else if (strcmp(argv[i], "--linger") == 0) {
      ok = parse_number(value, 0, 60000, linger);
    } else if (strcmp(argv[i], "--timeout") == 0) {
      ok = parse_number(value, 1, 3600, timeout);
    }
    if (!ok) {
      fprintf(stderr, "caphost selftest: bad argument %s%s%s\n", argv[i], value != nullptr ? " " : "",
              value != nullptr ? value : "");
      return kExitUsage;
    }
  }
  return run_state(count, linger, timeout).run();
}

int canary(int argc, char** argv) {
  long linger = 0;
  if (argc < 4 || !parse_number(argv[3], 0, 60000, linger)) return kExitUsage;
  std::vector<std::string> children;
  for (int i = 4; i < argc; ++i) {
    if (strncmp(argv[i], "child:", 6) == 0) children.emplace_back(argv[i] + 6);
  }
  int rc = kExitOk;
  if (!children.empty()) {
    std::vector<std::string> args = {kRole, children.front(), argv[3]};
    for (size_t i = 1; i < children.size(); ++i) args.push_back("child:" + children[i]);
    host_os::child child;
    std::string error;
    if (!host_os::spawn(host_os::self_image(), args, std::string(), child, error)) {
      fprintf(stderr, "caphost %s: %s\n", kRole, error.c_str());
      rc = kExitFailure;
    } else if (host_os::wait_child(child, kChildWaitMs) != 0) {
      rc = kExitFailure;
    }
  }
  kiv_sleep_msec(static_cast<uint32_t>(linger));
  return rc;
}

}  // namespace selftest
