// The module registry: registration, refresh, the walk over other processes'
// lines, malformed lines, and writers in many threads and processes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "kivbase.h"
#include "sys.h"
#include "test_support.h"

namespace {

constexpr char kRegistry[] = "var/run/agent_modules";

struct Seen {
  uint32_t pid;
  std::string name;
  uint64_t time;
};

std::vector<Seen> walk_all(int32_t* rc = nullptr) {
  std::vector<Seen> out;
  int32_t r = module_walk(
      [](void* arg, const module_entry* e) -> int32_t {
        static_cast<std::vector<Seen>*>(arg)->push_back({e->pid, e->name, e->update_time});
        return 0;
      },
      &out);
  if (rc != nullptr) *rc = r;
  return out;
}

uint64_t now() { return static_cast<uint64_t>(std::time(nullptr)); }

std::string line(uint32_t pid, const std::string& name, uint64_t time) {
  return std::to_string(pid) + " " + name + " " + std::to_string(time) + "\n";
}

std::set<std::string> walked_names() {
  std::set<std::string> names;
  for (const Seen& e : walk_all()) names.insert(e.name);
  return names;
}

// The names of the registry file's lines, live or not.
std::vector<std::string> names_in_file(const kivtest::TempProgramDir& dir) {
  std::vector<std::string> names;
  std::string text = dir.read_file(kRegistry);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t a = l.find(' '), b = l.rfind(' ');
    if (a != std::string::npos && b > a) names.push_back(l.substr(a + 1, b - a - 1));
  }
  return names;
}

uint32_t my_pid() {
  // The registry's own idea of this process: the pid of a fresh registration.
  static uint32_t pid = [] {
    kivtest::TempProgramDir dir;
    reg_module("pid_probe", 10);
    std::vector<Seen> s = walk_all();
    return s.empty() ? 0u : s[0].pid;
  }();
  return pid;
}

TEST(ModuleRegistry, MissingRegistryWalksNothing) {
  kivtest::TempProgramDir dir;
  int calls = 0;
  EXPECT_EQ(module_walk([](void* arg, const module_entry*) -> int32_t { return ++*static_cast<int*>(arg), 0; },
                        &calls),
            0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(module_walk(nullptr, nullptr), -1);
}

TEST(ModuleRegistry, LoadKeepaliveResourceMakesTheDirectory) {
  kivtest::TempProgramDir dir;
  EXPECT_EQ(load_keepalive_resource(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("var/run")));
}

TEST(ModuleRegistry, RegisterReplacesAndUpdateRefreshesOwnLines) {
  kivtest::TempProgramDir dir;
  const uint32_t me = my_pid();
  ASSERT_NE(me, 0u);
  // Another process's line for the same name, one of ours that is stale, and garbage.
  dir.write_file(kRegistry, "1 cap_process 100\n" + std::to_string(me) + " cap_process 200\nnot a line\n");
  const uint64_t before = now();
  ASSERT_EQ(reg_module("cap_process", 180), 0);
  ASSERT_EQ(reg_module("cap_process", 180), 0);  // again: still one line of ours
  std::vector<Seen> s = walk_all();
  ASSERT_EQ(s.size(), 1u);  // the other line is long dead
  EXPECT_EQ(s[0].pid, me);
  EXPECT_EQ(s[0].name, "cap_process");
  EXPECT_GE(s[0].time, before);
  EXPECT_LE(s[0].time, now() + 1);  // time() may lag the clock the registry reads
  const std::string text = dir.read_file(kRegistry);
  EXPECT_EQ(text.find("1 cap_process 100\nnot a line\n" + std::to_string(me) + " cap_process "), 0u)
      << text;  // others' lines kept as they were, ours once, last
  EXPECT_EQ(dir.read_file(std::string(kRegistry) + ".timeout"), std::to_string(me) + " cap_process 180\n");

  // Our line made old by hand: the refresh brings it to now and leaves the rest.
  dir.write_file(kRegistry, "1 cap_process 100\n" + std::to_string(me) + " cap_process 5\n");
  EXPECT_TRUE(walk_all().empty());
  ASSERT_EQ(update_module_time(), 0);  // refreshes every name this process registered
  s = walk_all();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().name, "cap_process");
  EXPECT_GE(s.back().time, before);
  EXPECT_NE(dir.read_file(kRegistry).find("1 cap_process 100\n"), std::string::npos);
}

TEST(ModuleRegistry, MalformedLinesAreSkippedAndLogged) {
  kivtest::TempProgramDir dir;
  const std::string me = std::to_string(my_pid());
  const std::string t = std::to_string(now());
  const std::string name63(63, 'n'), name64(64, 'n');
  dir.write_file(kRegistry,
                 me + " good_one " + t + "\n"
                 "abc name 5\n"
                 "12 name\n"
                 "12 name 5 extra\n"
                 "-5 name 5\n"
                 "4294967296 name 5\n"
                 "12 name 5x\n"
                 "12 " + name64 + " 5\n"
                 "\n"
                 "  \t \n"
                 "4294967295 biggest 18446744073709551615\n"  // well-formed, but no such process
                 + me + " " + name63 + " " + t + "\r\n"
                 + me + "\tgood_two   " + t);
  kivtest::LogCapture capture;
  int32_t rc = -9;
  std::vector<Seen> s = walk_all(&rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "good_one");
  EXPECT_EQ(s[0].time, std::stoull(t));
  EXPECT_EQ(s[1].name, name63);
  EXPECT_EQ(s[2].pid, my_pid());
  EXPECT_EQ(s[2].name, "good_two");
  EXPECT_EQ(capture.count("malformed"), 7u);
  EXPECT_TRUE(capture.contains_at(1, "kivbase", "malformed"));
}

TEST(ModuleRegistry, NonZeroFromTheCallbackEndsTheWalk) {
  kivtest::TempProgramDir dir;
  const uint64_t t = now();
  dir.write_file(kRegistry, line(my_pid(), "a", t) + line(my_pid(), "b", t) + line(my_pid(), "c", t));
  std::vector<std::string> names;
  EXPECT_EQ(module_walk(
                [](void* arg, const module_entry* e) -> int32_t {
                  static_cast<std::vector<std::string>*>(arg)->push_back(e->name);
                  return std::string(e->name) == "b" ? 1 : 0;
                },
                &names),
            0);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// The walk keeps a settled registry parsed: every change after that shows at
// the next walk, also one that keeps the file's size, and so does the end of
// a registered process and a line's timeout running out.
TEST(ModuleRegistry, KeptRegistryFollowsEveryChange) {
  kivtest::TempProgramDir dir;
  const intptr_t child = basetest::spawn_self({"--sleep-child", "120000"});
  ASSERT_NE(child, 0);
  const uint64_t t = now();
  dir.write_file(kRegistry, line(my_pid(), "name_a", t) + line(basetest::child_pid(child), "child", t));
  // Settled: unchanged for longer than a tick of the file system's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(walked_names(), (std::set<std::string>{"name_a", "child"}));
  EXPECT_EQ(walked_names(), (std::set<std::string>{"name_a", "child"}));
  basetest::kill_child(child);
  basetest::wait_child(child);
  EXPECT_EQ(walked_names(), (std::set<std::string>{"name_a"}));
  // In place, the same size.
  dir.write_file(kRegistry, line(my_pid(), "name_b", t) + line(basetest::child_pid(child), "child", t));
  EXPECT_EQ(walked_names(), (std::set<std::string>{"name_b"}));
  // A timeout file appears beside it, and goes again.
  dir.write_file(std::string(kRegistry) + ".timeout", std::to_string(my_pid()) + " name_b 1\n");
  dir.write_file(kRegistry, line(my_pid(), "name_b", t));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // and t is over 1 s ago
  EXPECT_EQ(walked_names(), (std::set<std::string>{}));
  EXPECT_EQ(walked_names(), (std::set<std::string>{}));
  std::filesystem::remove(dir.path(std::string(kRegistry) + ".timeout"));
  EXPECT_EQ(walked_names(), (std::set<std::string>{"name_b"}));
  std::filesystem::remove(dir.path(kRegistry));
  EXPECT_EQ(walked_names(), (std::set<std::string>{}));
}

// A line counts only while its process runs and is the one that wrote it.
TEST(ModuleRegistry, WalksOnlyRegistrationsOfRunningProcesses) {
  kivtest::TempProgramDir dir;
  const intptr_t running = basetest::spawn_self({"--sleep-child", "120000"});
  const intptr_t ended = basetest::spawn_self({"--sleep-child", "0"});
  ASSERT_NE(running, 0);
  ASSERT_NE(ended, 0);
  ASSERT_TRUE(basetest::wait_ended(ended));  // ended, but its pid is still taken
  const uint64_t t = now();
  constexpr uint32_t kNoSuchPid = 4194307;  // above Linux's pid limit, and odd (Windows pids are not)
  dir.write_file(kRegistry, line(basetest::child_pid(running), "running", t) +
                                // older than the process: written by an earlier one with the same pid
                                line(basetest::child_pid(running), "before_start", t - 100) +
                                line(basetest::child_pid(ended), "ended", t) + line(kNoSuchPid, "no_process", t));
  EXPECT_EQ(walked_names(), (std::set<std::string>{"running"}));
  basetest::kill_child(running);
  EXPECT_EQ(basetest::wait_child(ended), 0);
}

// A line not refreshed within its registration's timeout is not walked; one
// whose timeout is not recorded gets 180 s.
TEST(ModuleRegistry, LineOlderThanItsTimeoutIsNotWalked) {
  kivtest::TempProgramDir dir;
  // The lines below are 2 s old: this process must be older than that.
  uint64_t start_ms = 0;
  ASSERT_EQ(kivbase::sys::process_start_ms(my_pid(), &start_ms), kivbase::sys::ProcessState::running);
  while (static_cast<uint64_t>(std::time(nullptr)) * 1000 < start_ms + 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(reg_module("quick", 1), 0);
  ASSERT_EQ(reg_module("patient", 10), 0);
  const uint64_t t = now() - 2;
  dir.write_file(kRegistry, line(my_pid(), "quick", t) + line(my_pid(), "patient", t) + line(my_pid(), "unknown", t));
  EXPECT_EQ(walked_names(), (std::set<std::string>{"patient", "unknown"}));
  ASSERT_EQ(update_module_time(), 0);  // also writes the names earlier tests registered
  const std::set<std::string> after = walked_names();
  EXPECT_EQ(after.count("quick"), 1u);
  EXPECT_EQ(after.count("patient"), 1u);
}

TEST(ModuleRegistry, BadRegistrationsAreRefused) {
  kivtest::TempProgramDir dir;
  EXPECT_EQ(reg_module(nullptr, 180), -1);
  EXPECT_EQ(reg_module("", 180), -1);
  EXPECT_EQ(reg_module("two words", 180), -1);
  EXPECT_EQ(reg_module("line\nbreak", 180), -1);
  EXPECT_EQ(reg_module(std::string(64, 'x').c_str(), 180), -1);
  EXPECT_EQ(reg_module("ok", 0), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.path(kRegistry)));
  EXPECT_EQ(reg_module(std::string(63, 'x').c_str(), 180), 0);
}

// Writers in several threads of this process and in several child processes
// at once, while readers walk: every line survives, and the reader never
// sees a partial file. Readers keep the file open most of the time, which
// on Windows makes a rename over it fail while they hold it.
TEST(ModuleRegistry, ConcurrentWritersLoseNoLines) {
  kivtest::TempProgramDir dir;
  constexpr int kThreads = 8, kNamesEach = 6, kChildren = 3, kChildNames = 8, kReaders = 3;

  std::vector<intptr_t> children;
  for (int c = 0; c < kChildren; ++c) {
    intptr_t child = basetest::spawn_self(
        {"--register-child", dir.bin(), "child" + std::to_string(c) + "_", std::to_string(kChildNames)});
    ASSERT_NE(child, 0);
    children.push_back(child);
  }

  kivtest::LogCapture capture;
  std::atomic<bool> go{false}, done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go, &failures] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kNamesEach; ++n) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(n);
        if (reg_module(name.c_str(), 60) != 0) ++failures;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&done] {
      while (!done.load()) walk_all();
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();
  for (intptr_t child : children) EXPECT_EQ(basetest::wait_child(child), 0);
  done = true;
  for (std::thread& th : readers) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(capture.count("malformed"), 0u);
  std::set<std::string> names;
  for (const std::string& name : names_in_file(dir)) EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
  std::set<std::string> ours;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kNamesEach; ++n) {
      const std::string name = "t" + std::to_string(t) + "_" + std::to_string(n);
      EXPECT_EQ(names.count(name), 1u);
      ours.insert(name);
    }
  }
  for (int c = 0; c < kChildren; ++c) {
    for (int n = 0; n < kChildNames; ++n) {
      EXPECT_EQ(names.count("child" + std::to_string(c) + "_" + std::to_string(n)), 1u) << c << " " << n;
    }
  }
  // The children have ended: only this process's lines are walked.
  EXPECT_EQ(walked_names(), ours);
}

}  // namespace
