#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "diag/ipc_commands.h"
#include "fake_runtime.h"
#include "md5/md5_cache.h"
#include "os/os.h"
#include "pipeline/stage.h"
#include "services_fixture.h"

namespace services_test {
namespace {

using Lines = std::vector<std::string>;

class IpcCommandsTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    kivtest::fake_runtime().reset();
    // The chain found here is put back in TearDown. Until a test stores its own, the entry is
    // null, which is the state the empty pipe test relies on.
    saved_entry_ = g_process_context.proc_entry.load();
    g_process_context.proc_entry.store(nullptr);
  }
  void TearDown() override {
    // The exchange restores the saved chain and hands back the test's own in one step, so only
    // stages made by the test are freed; that is null when the test made none.
    free_stages(g_process_context.proc_entry.exchange(saved_entry_));
    struct link* vip = &g_process_context.vip_list;
    while (!list_empty(vip)) {
      struct link* first = vip->next;
      // Unlinked before the free, because the link is a member of the entry being freed.
      list_del(first);
      std::free(list_entry(first, filter_list, link));
    }
    ServicesTest::TearDown();
  }

  // Runs one command; the lines it logged and the reply it gave.
  Lines run(uint32_t command) {
    log.clear();
    kivtest::fake_runtime().responses.clear();
    // The handler returns 0 for unknown commands too: 5 and 100 are refused through status 1 in
    // the reply. The 41 is the sequence number the reply must carry back.
    EXPECT_EQ(ipc_msg_handler(&request_, &message_, 41, command), 0);
    Lines lines;
    for (const auto& e : log.entries()) {
      const bool stage_line = e.source == "proc_base";
      EXPECT_TRUE(stage_line || e.source == "cap_process_impl") << e.source;
      EXPECT_EQ(e.level, 2) << e.message;
      lines.push_back(e.message);
    }
    return lines;
  }
  const kivtest::FakeResponse& reply() {
    auto& responses = kivtest::fake_runtime().responses;
    EXPECT_EQ(responses.size(), 1u);
    // After a failed count, a blank response keeps back() valid, so the test goes on to report its
    // other mismatches.
    if (responses.empty()) responses.emplace_back();
    return responses.back();
  }

  static void add_md5_entry(const std::string& path, uint32_t update_time, const char* md5) {
    auto* info = static_cast<md5_info*>(cp_calloc(1, sizeof(md5_info)));
    info->update_time = update_time;
    std::snprintf(info->md5_content, sizeof(info->md5_content), "%s", md5);
    // The key length counts the terminating NUL, hence size() + 1.
    xhash_insert(g_process_context.md5_hash, path.c_str(), static_cast<uint32_t>(path.size() + 1), info);
  }
  static void add_vip(const char* name) {
    auto* entry = static_cast<filter_list*>(cp_calloc(1, sizeof(filter_list)));
    std::snprintf(entry->name, sizeof(entry->name), "%s", name);
    list_add_tail(&g_process_context.vip_list, &entry->link);
  }
  // The number before the arrow is passed separately from the pid. The guid, image path and
  // command line are derived from the pids, so a dump that mixes up two nodes does not match.
  static std::string proc_line(int32_t filed_under, int32_t pid, int32_t ppid, uint64_t update_time = 0) {
    char text[4096];
    std::snprintf(text, sizeof(text),
                  "%d -> {\npid : %d\nppid : %d\nguid : %llu\nppid_flag : 0\ncur_path : \npath : %s\nmd5 : \n"
                  "cmdline : cmd %d\nuser_name : \nupdate_time : %llu}\n",
                  filed_under, pid, ppid, static_cast<unsigned long long>(proc_guid(pid, ppid)),
                  image_of(pid).c_str(), pid, static_cast<unsigned long long>(update_time));
    return text;
  }

  // Only the addresses of these two matter: the reply must carry the same pointers.
  int request_ = 0;
  int message_ = 0;
  stream_pipe* saved_entry_ = nullptr;
};

TEST_F(IpcCommandsTest, EachCommandLogsItsLinesInOrder) {
  add_md5_entry("/opt/agent/bin/scanner_tool.exe", 77, "900150983cd24fb0d6963f7d28e17f72");
  stream_pipe* entry = stream_pipe_init("proc_entry");
  stream_pipe* save = stream_pipe_init("proc_save_info_build");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(save, nullptr);
  entry->next = save;
  save->prev = entry;
  entry->filter_count.store(12);
  save->filter_count.store(9);
  save->filter_miss.store(3);
  // From here TearDown frees both stages through the entry.
  g_process_context.proc_entry.store(entry);

  struct Case {
    uint32_t command;
    Lines lines;
    int32_t status;
    const char* text;
  } cases[] = {
      {0,
       {"recv ipc msg 0\n", "==start print proc hash\n", "==start print proc node\n", "==end print proc hash\n"},
       0,
       "recv_succ"},
      {1,
       {"recv ipc msg 1\n", "==start print md5 hash\n",
        "/opt/agent/bin/ -> {\nupdate_time : 77\nmd5_content : 900150983cd24fb0d6963f7d28e17f72}\n",
        "==end print md5 hash\n"},
       0,
       "recv_succ"},
      {2,
       {"recv ipc msg 2\n", "==start print pipe info\n", "pipe_name:proc_entry |filter_count:12 |filter_miss:0\t",
        "pipe_name:proc_save_info_build |filter_count:9 |filter_miss:3\t"},
       0,
       "recv_succ"},
      {3, {"recv ipc msg 3\n", "==start print vip list\n", "list is empty.\n", "==end print vip list\n"}, 0, "recv_succ"},
      {4, {"recv ipc msg 4\n"}, 0, "recv_succ"},
      {5, {"recv ipc msg 5\n"}, 1, "error cmd"},
      {100, {"recv ipc msg 100\n"}, 1, "error cmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(c.command), c.lines);
    const kivtest::FakeResponse& r = reply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
    // Both texts, "recv_succ" and "error cmd", are 9 characters long, so the length excludes the
    // terminating NUL.
    EXPECT_EQ(r.len, 9u);
    EXPECT_EQ(r.request, &request_);
    EXPECT_EQ(r.message, &message_);
    EXPECT_EQ(r.sequence, 41u);
  }
  // The stage lines come from the stage module.
  run(2);
  EXPECT_TRUE(log.contains_at(2, "proc_base", "pipe_name:proc_entry"));
}

TEST_F(IpcCommandsTest, ProcessDumpShowsTheTableThenEveryNode) {
  kivtest::fresh_context(8);
  table_insert(300, 200);
  table_insert(50, 1);
  table_insert(200, 100);
  // Removal leaves the node in the node walk, so three nodes are printed but only two table
  // entries: with the four frame lines, 9 in all.
  ASSERT_EQ(process_table_remove(50), 0);  // a free node
  table_node(200)->update_time = 1234;

  const Lines lines = run(0);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "recv ipc msg 0\n");
  EXPECT_EQ(lines[1], "==start print proc hash\n");
  // Sorting removes the dependence on hash order; "200 -> " then comes before "300 -> ".
  Lines table(lines.begin() + 2, lines.begin() + 4);  // in the table's own order
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table, (Lines{proc_line(200, 200, 100, 1234), proc_line(300, 300, 200)}));
  EXPECT_EQ(lines[4], "==start print proc node\n");
  // The removed node has its pid cleared to 0 but still shows its old parent, 1. The live nodes
  // follow in the order they were inserted, 300 before 200.
  EXPECT_EQ(lines[5].rfind("0 -> {\npid : 0\nppid : 1\n", 0), 0u) << lines[5];  // free nodes first
  EXPECT_EQ(lines[6], proc_line(300, 300, 200));
  EXPECT_EQ(lines[7], proc_line(200, 200, 100, 1234));
  EXPECT_EQ(lines[8], "==end print proc hash\n");
}

// The dump's cut of a cached path falls inside a three-byte character:
// the line keeps the characters before it, so the log stays valid UTF-8.
TEST_F(IpcCommandsTest, Md5DumpCutsThePathAtAWholeCharacter) {
  os_set_text_encoding(text_encoding::utf8);
  add_md5_entry("/opt/agent/bi\xe2\x82\xac/tool", 5, "900150983cd24fb0d6963f7d28e17f72");
  const Lines lines = run(1);
  os_set_text_encoding(text_encoding::ansi);
  EXPECT_EQ(lines, (Lines{"recv ipc msg 1\n", "==start print md5 hash\n",
                          "/opt/agent/bi -> {\nupdate_time : 5\nmd5_content : 900150983cd24fb0d6963f7d28e17f72}\n",
                          "==end print md5 hash\n"}));
}

TEST_F(IpcCommandsTest, VipListIsPrintedInOrder) {
  add_vip("backup.exe");
  add_vip("sshd");
  EXPECT_EQ(run(3), (Lines{"recv ipc msg 3\n", "==start print vip list\n", "backup.exe\n", "sshd\n",
                           "==end print vip list\n"}));
}

TEST_F(IpcCommandsTest, EmptyPipeShowsOnlyItsStartLine) {
  EXPECT_EQ(run(2), (Lines{"recv ipc msg 2\n", "==start print pipe info\n"}));
}

// Both tables hold an entry, so a walk made without the lock would show up as an extra line.
TEST_F(IpcCommandsTest, MutexThatCannotBeTakenSkipsItsWalk) {
  table_insert(300, 200);
  add_md5_entry("/bin/sh", 1, "d41d8cd98f00b204e9800998ecf8427e");
  process_context& ctx = g_process_context;
  th_mutex_t* proc_mutex = ctx.proc_mutex.native();
  th_mutex_t* md5_mutex = ctx.md5_mutex.native();
  ctx.proc_mutex.native() = nullptr;  // every lock call on it fails
  ctx.md5_mutex.native() = nullptr;
  const Lines proc = run(0);
  // Copied now, since the next run() clears the responses the reference points into.
  const int32_t proc_status = reply().status;
  const Lines md5 = run(1);
  const int32_t md5_status = reply().status;
  // Put back before the comparisons, so the shared context is whole again whatever they find.
  ctx.proc_mutex.native() = proc_mutex;
  ctx.md5_mutex.native() = md5_mutex;

  // One failure line stands for the table walk; the node heading still follows, but with no node
  // under it. The reply reports success all the same.
  EXPECT_EQ(proc, (Lines{"recv ipc msg 0\n", "==start print proc hash\n", "try lock failed.\n",
                         "==start print proc node\n", "==end print proc hash\n"}));
  EXPECT_EQ(md5, (Lines{"recv ipc msg 1\n", "==start print md5 hash\n", "try lock failed.\n", "==end print md5 hash\n"}));
  EXPECT_EQ(proc_status, 0);
  EXPECT_EQ(md5_status, 0);
}

}  // namespace
}  // namespace services_test
