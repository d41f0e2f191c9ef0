// The module registry: registration, refresh, the walk over other processes'
// lines, malformed lines, and writers in many threads and processes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "kivbase.h"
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
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(reg_module("cap_process", 180), 0);
  ASSERT_EQ(reg_module("cap_process", 180), 0);  // again: still one line of ours
  std::vector<Seen> s = walk_all();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].pid, 1u);
  EXPECT_EQ(s[0].time, 100u);
  EXPECT_EQ(s[1].pid, me);
  EXPECT_EQ(s[1].name, "cap_process");
  EXPECT_GE(s[1].time, before);
  EXPECT_LE(s[1].time, static_cast<uint64_t>(std::time(nullptr)));
  EXPECT_NE(dir.read_file(kRegistry).find("not a line\n"), std::string::npos);  // others' lines kept

  // Our line made old by hand: the refresh brings it to now and leaves the rest.
  dir.write_file(kRegistry, "1 cap_process 100\n" + std::to_string(me) + " cap_process 5\n");
  ASSERT_EQ(update_module_time(), 0);
  s = walk_all();
  std::map<uint32_t, uint64_t> time_of;
  for (const Seen& e : s) {
    if (e.name == "cap_process") time_of[e.pid] = e.time;
  }
  EXPECT_EQ(time_of[1], 100u);
  EXPECT_GE(time_of[me], before);
}

TEST(ModuleRegistry, MalformedLinesAreSkippedAndLogged) {
  kivtest::TempProgramDir dir;
  const std::string name63(63, 'n'), name64(64, 'n');
  dir.write_file(kRegistry,
                 "10 good_one 1700000000\n"
                 "abc name 5\n"
                 "12 name\n"
                 "12 name 5 extra\n"
                 "-5 name 5\n"
                 "4294967296 name 5\n"
                 "12 name 5x\n"
                 "12 " + name64 + " 5\n"
                 "\n"
                 "  \t \n"
                 "4294967295 " + name63 + " 18446744073709551615\r\n"
                 "11\tgood_two   7");
  kivtest::LogCapture capture;
  int32_t rc = -9;
  std::vector<Seen> s = walk_all(&rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "good_one");
  EXPECT_EQ(s[0].time, 1700000000u);
  EXPECT_EQ(s[1].pid, 4294967295u);
  EXPECT_EQ(s[1].name, name63);
  EXPECT_EQ(s[1].time, 18446744073709551615ull);
  EXPECT_EQ(s[2].pid, 11u);
  EXPECT_EQ(s[2].name, "good_two");
  EXPECT_EQ(capture.count("malformed"), 7u);
  EXPECT_TRUE(capture.contains_at(1, "kivbase", "malformed"));
}

TEST(ModuleRegistry, NonZeroFromTheCallbackEndsTheWalk) {
  kivtest::TempProgramDir dir;
  dir.write_file(kRegistry, "1 a 1\n2 b 1\n3 c 1\n");
  std::vector<uint32_t> pids;
  EXPECT_EQ(module_walk(
                [](void* arg, const module_entry* e) -> int32_t {
                  static_cast<std::vector<uint32_t>*>(arg)->push_back(e->pid);
                  return e->pid == 2 ? 1 : 0;
                },
                &pids),
            0);
  EXPECT_EQ(pids, (std::vector<uint32_t>{1, 2}));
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
  std::set<uint32_t> pids;
  for (const Seen& e : walk_all()) {
    EXPECT_TRUE(names.insert(e.name).second) << "twice: " << e.name;
    pids.insert(e.pid);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kNamesEach; ++n) EXPECT_EQ(names.count("t" + std::to_string(t) + "_" + std::to_string(n)), 1u);
  }
  for (int c = 0; c < kChildren; ++c) {
    for (int n = 0; n < kChildNames; ++n) {
      EXPECT_EQ(names.count("child" + std::to_string(c) + "_" + std::to_string(n)), 1u) << c << " " << n;
    }
  }
  EXPECT_EQ(pids.size(), static_cast<size_t>(kChildren + 1));
}

}  // namespace
