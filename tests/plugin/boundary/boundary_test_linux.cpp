// The calls across the C boundary that read a live process through the
// Linux reader, which builds its /proc names and texts in std::strings:
// with each allocation failing in turn, the ETW callback, _get_process_info,
// a tree query and _add_app_type give their result or their failure and
// never throw.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "boundary_walk.h"
#include "cap_process_api.h"
#include "core/context.h"
#include "intake/consumer.h"
#include "intake/consumer_testing.h"
#include "intake/etw_subscription.h"
#include "intake/ring_internal.h"
#include "os/os.h"
#include "plugin_fixture.h"
#include "process/process_table.h"
#include "swapped_calls.h"

namespace {

// A child of this test running /bin/sleep in a directory of its own, whose
// name is too long for a std::string to hold without the heap; returned
// once its exec has happened (the pipe, closed on exec, tells); killed on
// destruction.
class SleepingChild {
 public:
  SleepingChild() {
    char dir[] = "/tmp/boundary-walk-child-directory-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      if (chdir(dir) != 0) _exit(126);
      execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char byte = 0;
    while (read(fds[0], &byte, 1) > 0) {
    }
    close(fds[0]);
  }
  ~SleepingChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  int32_t pid() const { return static_cast<int32_t>(pid_); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

std::string describe(const process_info& info) {
  return "pid " + std::to_string(info.pid) + ", ppid " + std::to_string(info.ppid) + ", guid " +
         std::to_string(info.guid) + "\npath " + info.path + "\nmd5 " + info.md5 + "\ncmdline " + info.cmdline +
         "\nuser " + info.user_name + "\ncur_path " + info.cur_path + "\napp_type " + info.app_type;
}

const char* or_none(const char* text) { return text != nullptr ? text : "(none)"; }

// The test's thread, while no plug-in thread runs.
std::string table_record(int32_t pid) NO_THREAD_SAFETY_ANALYSIS {
  const process_node* node = process_table_find(pid);
  if (node == nullptr) return "pid " + std::to_string(pid) + " not in the table";
  return "pid " + std::to_string(pid) + ": path " + or_none(node->path) + ", md5 " + node->md5 + ", app_type " +
         or_none(node->app_type);
}

class BoundaryLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::swap_reader(nullptr);  // the real reader
    ASSERT_GT(child_.pid(), 0);
  }
  void TearDown() override {
    proc_ring_test_destroy();
    _free_process_info();
  }

  kivtest::QuietLog quiet_;
  SleepingChild child_;
};

// The ETW module's thread: the callback reads the new process (path, user,
// directory) before it queues the event.
TEST_F(BoundaryLinux, EtwCallback) {
  kivtest::fresh_context();
  const std::u16string command_line = u"sleep 1000";
  etw_record record{};
  record.kind = 0;
  record.pid = static_cast<uint32_t>(child_.pid());
  record.ppid = static_cast<uint32_t>(getpid());
  record.image_name = "sleep";
  record.command_line = reinterpret_cast<const uint16_t*>(command_line.c_str());
  int32_t rc = 0;
  kivtest::BoundaryWalk walk(
      "etw_proc_callback", [&] { rc = etw_proc_callback(nullptr, &record); },
      [&] {
        std::string outcome = "rc " + std::to_string(rc) + ", queued " + std::to_string(proc_ring_test_pending());
        proc_ring* ring = g_ring.load();
        if (proc_ring_test_pending() == 1) {
          const proc_event& event = ring->slots[proc_ring_slot(ring, ring->read_count.load())];
          outcome += std::string("\nimg ") + or_none(event.img) + "\ncmd " + or_none(event.cmd) + "\nimg_path " +
                     or_none(event.img_path) + "\nuser " + or_none(event.user) + "\ncwd " + or_none(event.cwd);
        }
        return outcome;
      },
      [&] {
        proc_ring_test_destroy();
        ASSERT_EQ(proc_ring_create(&g_process_context), 0);
      });
  const int64_t points = walk.run();
  EXPECT_NE(walk.clean().find("rc 0, queued 1\nimg sleep\ncmd sleep 1000\nimg_path /"), std::string::npos)
      << walk.clean();
  EXPECT_GT(points, 3);
  RecordProperty("allocations", static_cast<int>(points));
}

TEST_F(BoundaryLinux, GetProcessInfo) {
  kivtest::fresh_context();
  process_info info{};
  int32_t rc = 0;
  kivtest::BoundaryWalk walk(
      "_get_process_info", [&] { rc = _get_process_info(child_.pid(), &info); },
      [&] { return "rc " + std::to_string(rc) + "\n" + describe(info); });
  const int64_t points = walk.run();
  EXPECT_NE(walk.clean().find("rc 0\npid " + std::to_string(child_.pid())), std::string::npos) << walk.clean();
  EXPECT_GT(points, 5);
  RecordProperty("allocations", static_cast<int>(points));
}

// Another plug-in's query for a process the table does not know: read from
// the system, hashed, added to the table.
TEST_F(BoundaryLinux, TreeQuery) {
  int32_t rc = 0;
  kivtest::BoundaryWalk walk(
      "_query_process_info_once", [&] { rc = _query_process_info_once(child_.pid(), 1); },
      [&] {
        const process_info* info = _pick_process_info(0);
        return "rc " + std::to_string(rc) + "\n" + (info != nullptr ? describe(*info) : "no result") + "\n" +
               table_record(child_.pid());
      },
      [&] {
        kivtest::fresh_context();
        _free_process_info();
        ASSERT_EQ(_init_process_info(2), 0);
      });
  const int64_t points = walk.run();
  EXPECT_NE(walk.clean().find("rc 0\npid " + std::to_string(child_.pid())), std::string::npos) << walk.clean();
  EXPECT_GT(points, 5);
  RecordProperty("allocations", static_cast<int>(points));
}

// _add_app_type holds proc_mutex while it reads the parent (this test) from
// the system to give it the type too.
TEST_F(BoundaryLinux, AddAppType) {
  const int32_t parent = static_cast<int32_t>(getpid());
  int32_t rc = 0;
  kivtest::BoundaryWalk walk(
      "_add_app_type", [&] { rc = _add_app_type(child_.pid(), "shell", 5); },
      [&] { return "rc " + std::to_string(rc) + "\n" + table_record(child_.pid()) + "\n" + table_record(parent); },
      [&] {
        kivtest::fresh_context();
        _free_process_info();
        ASSERT_EQ(_init_process_info(2), 0);
        ASSERT_EQ(_query_process_info_once(child_.pid(), 1), 0);  // the child in the table
      });
  const int64_t points = walk.run();
  EXPECT_NE(walk.clean().find("rc 0\npid " + std::to_string(child_.pid())), std::string::npos) << walk.clean();
  EXPECT_NE(walk.clean().find("pid " + std::to_string(parent) + ": path /"), std::string::npos) << walk.clean();
  EXPECT_GT(points, 5);
  RecordProperty("allocations", static_cast<int>(points));
}

}  // namespace
