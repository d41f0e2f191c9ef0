// The process record and the bounded process table: eviction, node reuse,
// buffer reuse, copy-out bounds and the system record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/alloc_testing.h"
#include "core/context.h"
#include "kivbase.h"
#include "os/os.h"
#include "plugin_fixture.h"
#include "process/process_table.h"
#include "test_support.h"

namespace {

process_info make_info(int32_t pid, const std::string& path = "/bin/x", const std::string& cmd = "x -a") {
  process_info info;
  std::memset(&info, 0x5a, sizeof(info));  // junk beyond every terminator
  proc_info_reset(&info);
  info.pid = pid;
  info.ppid = pid + 1;
  info.guid = proc_guid(pid, pid + 1);
  std::memcpy(info.path, path.c_str(), path.size() + 1);
  std::memcpy(info.cmdline, cmd.c_str(), cmd.size() + 1);
  std::memcpy(info.cur_path, "/tmp", 5);
  std::memcpy(info.user_name, "alice", 6);
  std::memcpy(info.md5, "0123456789abcdef0123456789abcdef", 33);
  info.login_id = 7;
  info.login_type = 2;
  return info;
}

process_node* find_node(int32_t pid) { return process_table_find(pid); }

std::vector<const process_node*> list_nodes() {
  std::vector<const process_node*> nodes;
  process_table_walk_nodes(
      [](const process_node* node, void* out) { static_cast<std::vector<const process_node*>*>(out)->push_back(node); },
      &nodes);
  return nodes;
}

// Free nodes first; every used node filed under its own pid; never more
// nodes than the table may hold.
void expect_table_invariants() {
  std::vector<const process_node*> nodes = list_nodes();
  EXPECT_LE(nodes.size(), g_process_context.process_hash_size);
  bool seen_used = false;
  uint32_t used = 0;
  for (const process_node* node : nodes) {
    if (node->pid == 0) {
      EXPECT_FALSE(seen_used) << "free node behind a used one";
      continue;
    }
    seen_used = true;
    ++used;
    EXPECT_EQ(find_node(node->pid), node) << "pid " << node->pid;
  }
  EXPECT_EQ(used, process_table_count());
}

int32_t insert(const process_info& info) { return process_table_insert(&info); }

class ProcessTable : public ::testing::Test {
 protected:
  void SetUp() override { kivtest::fresh_context(2); }
  void TearDown() override { cp_alloc_fail_reset(); }
  kivtest::LogCapture log;
};

TEST_F(ProcessTable, FullTableEvictsOldestAndReusesItsNode) {
  ASSERT_EQ(insert(make_info(10)), 0);
  ASSERT_EQ(insert(make_info(20)), 0);
  process_node* node10 = find_node(10);
  ASSERT_NE(node10, nullptr);
  EXPECT_FALSE(log.contains("reach max hash node num."));

  ASSERT_EQ(insert(make_info(30, "/usr/bin/thirty")), 0);
  EXPECT_TRUE(log.contains("reach max hash node num.\n"));
  EXPECT_TRUE(log.contains("delete old node suc.\n"));
  EXPECT_TRUE(log.contains("hash delete pid 10"));
  EXPECT_EQ(find_node(10), nullptr);
  EXPECT_EQ(find_node(30), node10);
  EXPECT_STREQ(node10->path, "/usr/bin/thirty");
  EXPECT_EQ(node10->pid, 30);
  EXPECT_EQ(list_nodes().back(), node10);
  expect_table_invariants();
}

TEST_F(ProcessTable, DeletedNodeIsReusedWithoutEviction) {
  ASSERT_EQ(insert(make_info(10)), 0);
  ASSERT_EQ(insert(make_info(20)), 0);
  process_node* node20 = find_node(20);
  ASSERT_EQ(process_table_remove(20), 0);
  EXPECT_EQ(list_nodes().front(), node20);
  EXPECT_EQ(node20->pid, 0);
  expect_table_invariants();
  log.clear();

  ASSERT_EQ(insert(make_info(40)), 0);
  EXPECT_FALSE(log.contains("reach max hash node num."));
  EXPECT_FALSE(log.contains("hash delete pid"));
  EXPECT_EQ(find_node(40), node20);
  EXPECT_NE(find_node(10), nullptr);
  EXPECT_EQ(list_nodes().size(), 2u);
  expect_table_invariants();
}

TEST_F(ProcessTable, NodeHoldsACopyOfEveryField) {
  process_info in = make_info(55);
  std::memcpy(in.app_type, "browser", 8);
  in.update_time = 1234;
  ASSERT_EQ(insert(in), 0);
  process_info out;
  std::memset(&out, 0x7f, sizeof(out));
  proc_node_to_info(find_node(55), &out);
  EXPECT_EQ(out.pid, 55);
  EXPECT_EQ(out.ppid, 56);
  EXPECT_EQ(out.guid, proc_guid(55, 56));
  EXPECT_EQ(out.update_time, 1234u);
  EXPECT_EQ(out.ppid_flag, 0);
  EXPECT_STREQ(out.path, "/bin/x");
  EXPECT_STREQ(out.cmdline, "x -a");
  EXPECT_STREQ(out.cur_path, "/tmp");
  EXPECT_STREQ(out.user_name, "alice");
  EXPECT_STREQ(out.app_type, "browser");
  EXPECT_STREQ(out.md5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(out.login_id, 7u);
  EXPECT_EQ(out.login_type, 2u);
  EXPECT_TRUE(log.contains("==dump\npid: 55\nppid: 56\ncur path: /tmp\npath: /bin/x\ncmdline: x -a\n"));
}

TEST_F(ProcessTable, ReusedNodeKeepsBufferForShorterTextAndGrowsExactlyForLonger) {
  const std::string long_path(40, 'p');
  ASSERT_EQ(insert(make_info(10, long_path)), 0);
  ASSERT_EQ(insert(make_info(20)), 0);
  process_node* node = find_node(10);
  char* buffer = node->path;

  ASSERT_EQ(insert(make_info(30, "/short")), 0);  // evicts 10, reuses its node
  ASSERT_EQ(find_node(30), node);
  EXPECT_EQ(node->path, buffer);
  EXPECT_STREQ(node->path, "/short");

  // The buffer now counts as holding "/short": a longer text needs a new one
  // of exactly its length, which an equal-length text then reuses.
  const std::string longer(12, 'q');
  ASSERT_EQ(insert(make_info(40)), 0);              // evicts 20
  ASSERT_EQ(insert(make_info(50, longer)), 0);      // evicts 30
  ASSERT_EQ(find_node(50), node);
  char* grown = node->path;
  EXPECT_STREQ(grown, longer.c_str());
  ASSERT_EQ(insert(make_info(60)), 0);              // evicts 40
  ASSERT_EQ(insert(make_info(70, std::string(12, 'r'))), 0);  // evicts 50
  ASSERT_EQ(find_node(70), node);
  EXPECT_EQ(node->path, grown);
  ASSERT_EQ(insert(make_info(80)), 0);              // evicts 60
  ASSERT_EQ(insert(make_info(90, std::string(13, 's'))), 0);  // evicts 70
  ASSERT_EQ(find_node(90), node);
  EXPECT_NE(node->path, grown);
  EXPECT_STREQ(node->path, std::string(13, 's').c_str());
  expect_table_invariants();
}

// The texts of the tests are UTF-8, on Windows too.
class Utf8ProcessTable : public ProcessTable {
 protected:
  void SetUp() override {
    ProcessTable::SetUp();
    os_set_text_encoding(text_encoding::utf8);
  }
  void TearDown() override {
    os_set_text_encoding(text_encoding::ansi);
    ProcessTable::TearDown();
  }
};

const std::string kE = "\xc3\xa9";             // two bytes
const std::string kEuro = "\xe2\x82\xac";      // three
const std::string kFace = "\xf0\x9f\x98\x80";  // four

// A record whose texts fill their fields to the terminator, the last
// character of each a multi-byte one, comes back out of the table whole.
TEST_F(Utf8ProcessTable, TextsThatFillTheirFieldsComeBackWhole) {
  process_info in = make_info(55, std::string(1021, 'p') + kEuro, std::string(1022, 'm') + kE);
  const std::string cur = std::string(1020, 'c') + kFace, user = std::string(30, 'u') + kE,
                    app = std::string(124, 't') + kEuro;
  std::memcpy(in.cur_path, cur.c_str(), cur.size() + 1);
  std::memcpy(in.user_name, user.c_str(), user.size() + 1);
  std::memcpy(in.app_type, app.c_str(), app.size() + 1);
  ASSERT_EQ(insert(in), 0);
  process_info out;
  std::memset(&out, 0x7f, sizeof(out));
  proc_node_to_info(find_node(55), &out);
  EXPECT_EQ(std::string(out.path), std::string(in.path));
  EXPECT_EQ(std::strlen(out.path), 1024u);
  EXPECT_EQ(std::string(out.cmdline), std::string(in.cmdline));
  EXPECT_EQ(std::string(out.cur_path), cur);
  EXPECT_EQ(std::string(out.user_name), user);
  EXPECT_EQ(std::string(out.app_type), app);
}

// A node text longer than its field (the node's buffers are the table's
// own, and a sibling may have grown one) comes out as the longest prefix
// of whole characters that fits; a missing one as an empty field.
TEST_F(Utf8ProcessTable, CopyOutCutsTooLongTextsAtACharacter) {
  struct Field {
    const char* name;
    char* process_node::*text;
    size_t offset;
    size_t size;
  };
  const Field fields[] = {
      {"path", &process_node::path, offsetof(process_info, path), sizeof(process_info::path)},
      {"cur_path", &process_node::cur_path, offsetof(process_info, cur_path), sizeof(process_info::cur_path)},
      {"cmdline", &process_node::cmdline, offsetof(process_info, cmdline), sizeof(process_info::cmdline)},
      {"user_name", &process_node::user_name, offsetof(process_info, user_name), sizeof(process_info::user_name)},
      {"app_type", &process_node::app_type, offsetof(process_info, app_type), sizeof(process_info::app_type)},
  };
  struct Case {
    const char* name;
    size_t pad;  // ASCII bytes before `tail`, counted back from the field's size
    std::string tail;
    size_t kept;  // bytes of `tail` that come out
  };
  const Case cases[] = {
      {"two bytes across the field's last byte", 2, kE, 0},
      {"three bytes across it", 2, kEuro + "x", 0},
      {"three bytes ending on it", 3, kEuro + "x", 0},
      {"four bytes ending on it", 4, kFace + "x", 0},
      {"four bytes ending before it", 5, kFace + "x", 4},
  };
  for (const Field& f : fields) {
    for (const Case& c : cases) {
      const std::string pad(f.size - c.pad, 'a');
      std::string text = pad + c.tail;
      process_node node{};
      node.*f.text = text.data();
      process_info out;
      std::memset(&out, 0x7f, sizeof(out));
      proc_node_to_info(&node, &out);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out) + f.offset), pad + c.tail.substr(0, c.kept))
          << f.name << ": " << c.name;
      for (const Field& other : fields) {
        if (&other == &f) continue;
        EXPECT_STREQ(reinterpret_cast<const char*>(&out) + other.offset, "") << other.name;
      }
    }
  }
}

TEST_F(ProcessTable, SystemRecordIsMadeWithoutTheSystem) {
  process_info info = make_info(99);
  std::memcpy(info.app_type, "junk", 5);
  proc_info_make_system(&info);
  EXPECT_EQ(info.pid, 4);
  EXPECT_EQ(info.ppid, 0);
  EXPECT_EQ(info.guid, 4u);
  EXPECT_STREQ(info.path, "system");
  EXPECT_STREQ(info.cmdline, "system");
  EXPECT_STREQ(info.cur_path, "");
  EXPECT_STREQ(info.user_name, "");
  EXPECT_STREQ(info.md5, "");
  EXPECT_STREQ(info.app_type, "");
  EXPECT_EQ(info.login_id, 0u);
  EXPECT_EQ(info.ppid_flag, 0);
}

TEST_F(ProcessTable, ResetEmptiesNumbersAndFirstBytes) {
  process_info info = make_info(12);
  info.update_time = 9;
  info.ppid_flag = 1;
  proc_info_reset(&info);
  EXPECT_EQ(info.guid, 0u);
  EXPECT_EQ(info.update_time, 0u);
  EXPECT_EQ(info.pid, 0);
  EXPECT_EQ(info.ppid, 0);
  EXPECT_EQ(info.ppid_flag, 0);
  EXPECT_EQ(info.login_id, 0u);
  EXPECT_EQ(info.login_type, 0u);
  for (const char* text : {info.cur_path, info.path, info.md5, info.cmdline, info.user_name, info.app_type}) {
    EXPECT_EQ(text[0], '\0');
  }
  proc_info_reset(nullptr);  // ignored
}

TEST_F(ProcessTable, GuidPutsParentAboveChildAsUnsigned) {
  EXPECT_EQ(proc_guid(0x10, 0x20), 0x0000002000000010ull);
  EXPECT_EQ(proc_guid(-1, 1), 0x00000001ffffffffull);
}

TEST_F(Utf8ProcessTable, UnterminatedRecordTextIsCutAtItsFieldAtACharacter) {
  process_info info = make_info(5);
  std::memset(info.user_name, 'u', sizeof(info.user_name));  // no terminator
  ASSERT_EQ(insert(info), 0);
  EXPECT_EQ(std::strlen(find_node(5)->user_name), 32u);
  // 'u' and sixteen two-byte characters: the field's last byte is the
  // first of the sixteenth.
  std::string user = "u";
  for (int i = 0; i < 16; ++i) user += kE;
  std::memcpy(info.user_name, user.data(), sizeof(info.user_name));
  info.pid = 6;
  ASSERT_EQ(insert(info), 0);
  EXPECT_EQ(std::string(find_node(6)->user_name), user.substr(0, 31));
}

TEST_F(ProcessTable, BadArgumentsFailCleanly) {
  process_info info = make_info(1);
  process_context& ctx = g_process_context;
  xhash_t* table = ctx.process_info_hash;
  ctx.process_info_hash = nullptr;  // before start-up made it
  EXPECT_EQ(process_table_insert(&info), -1);
  ctx.process_info_hash = table;
  EXPECT_EQ(process_table_insert(nullptr), -1);
  EXPECT_TRUE(log.contains_at(1, "cap_process_impl", "param illegal"));
  // A limit of 0 with no node at all: nothing to evict.
  ctx.process_hash_size = 0;
  EXPECT_EQ(process_table_insert(&info), 1);
  EXPECT_TRUE(log.contains("list_empty fail, ACTION_RETURN, ret: 1"));
  EXPECT_TRUE(list_nodes().empty());
}

// A new node whose copy fails is released; the table is unchanged.
TEST_F(ProcessTable, FailedFillOfNewNodeLeavesTableUnchanged) {
  ASSERT_EQ(insert(make_info(10)), 0);
  process_info info = make_info(20);
  int64_t n = 0;
  for (; n < 20; ++n) {
    cp_alloc_fail_after(n);
    int32_t ret = insert(info);
    cp_alloc_fail_reset();
    if (ret == 0) break;
    EXPECT_EQ(ret, -1) << "n=" << n;
    EXPECT_EQ(find_node(20), nullptr) << "n=" << n;
    EXPECT_EQ(list_nodes().size(), 1u) << "n=" << n;
    expect_table_invariants();
  }
  EXPECT_EQ(n, 6);  // the node and its five texts
  EXPECT_TRUE(log.contains_at(1, "cap_process_impl", "malloc failed"));
  ASSERT_NE(find_node(20), nullptr);
  expect_table_invariants();
}

// A reused node whose refill fails becomes free: it must not keep a pid it
// is not filed under, or a later eviction would drop another node's entry.
TEST_F(ProcessTable, FailedRefillFreesTheNode) {
  ASSERT_EQ(insert(make_info(10)), 0);
  ASSERT_EQ(insert(make_info(20)), 0);
  cp_alloc_fail_after(0);
  EXPECT_EQ(insert(make_info(30, std::string(200, 'l'))), -1);  // evicts 10; the longer path cannot be had
  cp_alloc_fail_reset();
  EXPECT_TRUE(log.contains("adpt_cpy fail, ACTION_RETURN, ret: -1"));
  EXPECT_EQ(find_node(30), nullptr);
  EXPECT_EQ(list_nodes().front()->pid, 0);
  expect_table_invariants();

  ASSERT_EQ(insert(make_info(30)), 0);
  ASSERT_EQ(insert(make_info(50)), 0);  // evicts 20, the oldest
  EXPECT_NE(find_node(30), nullptr);
  EXPECT_NE(find_node(50), nullptr);
  EXPECT_EQ(find_node(20), nullptr);
  expect_table_invariants();
}

TEST_F(ProcessTable, AdptCpyKeepsOldBufferWhenAllocationFails) {
  char* text = cp_strdup("abc");
  cp_alloc_fail_after(0);
  EXPECT_EQ(adpt_cpy(&text, "longer text", 4, 12), -1);
  cp_alloc_fail_reset();
  EXPECT_STREQ(text, "abc");
  EXPECT_TRUE(log.contains("malloc fail, ACTION_RETURN"));
  EXPECT_EQ(adpt_cpy(&text, "xy", 4, 3), 0);
  EXPECT_STREQ(text, "xy");
  free(text);
  char* none = nullptr;
  EXPECT_EQ(adpt_cpy(&none, "new", 0, 4), 0);
  EXPECT_STREQ(none, "new");
  free(none);
}

// ---- hash callbacks -------------------------------------------------------------

// The table that the callbacks make: every pid finds its own entry, looked
// up through a copy of the key (not the stored one), among pids that differ
// from each other in one byte only and thousands that share their low bits.
TEST(PidCallbacks, EveryPidFindsItsOwnEntry) {
  std::vector<uint32_t> pids = {0u, 0xFFFFFFFFu, 0x12345678u};
  for (uint32_t byte = 0; byte < 4; ++byte) {
    pids.push_back(0x12345678u ^ (0x01u << (8 * byte)));
    pids.push_back(0x12345678u ^ (0xFFu << (8 * byte)));
  }
  for (uint32_t i = 1; i <= 5000; ++i) pids.push_back(i << 16);
  xhash_t* table = xhash_create2(nullptr, pid_hash, pid_equal, nullptr);
  ASSERT_NE(table, nullptr);
  std::vector<uint32_t> stored = pids;
  for (size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(xhash_insert(table, &stored[i], 4, &stored[i]), 0) << i;
  ASSERT_EQ(xhash_count(table), pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    uint32_t key = pids[i];
    void* value = nullptr;
    ASSERT_EQ(xhash_search(table, &key, 4, &value), 0) << std::hex << key;
    EXPECT_EQ(value, &stored[i]) << std::hex << key;
  }
  for (uint32_t absent : {0x12345679u ^ 0x100u, 5001u << 16, 1u}) {
    void* value = nullptr;
    EXPECT_NE(xhash_search(table, &absent, 4, &value), 0) << std::hex << absent;
  }
  xhash_destroy(table);
}

TEST(PidCallbacks, EqualityIgnoresLengthAndSeesEveryByte) {
  uint32_t a = 7, b = 7, c = 8, high = 7u | 0x01000000u;
  for (uint32_t len : {0u, 4u, 100u}) {
    EXPECT_EQ(pid_equal(&a, len, &b), 0);
    EXPECT_EQ(pid_equal(&a, len, &c), 1);
    EXPECT_EQ(pid_equal(&a, len, &high), 1);
  }
}

// Removing an entry goes through the hash's release: the node becomes free
// at the front and keeps its memory (read after each removal, which ASan
// would report if the release had freed it).
TEST_F(ProcessTable, RemovingAnEntryFreesTheNodeToTheFrontWithoutFreeingIt) {
  kivtest::fresh_context(8);
  for (int32_t pid : {11, 1234, 99}) ASSERT_EQ(insert(make_info(pid)), 0);
  const std::vector<const process_node*> nodes = list_nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(process_table_remove(1234), 0);
  EXPECT_EQ(nodes[1]->pid, 0);
  EXPECT_EQ(list_nodes(), (std::vector<const process_node*>{nodes[1], nodes[0], nodes[2]}));
  EXPECT_TRUE(log.contains_at(3, "cap_process", "hash delete pid 1234\n"));
  EXPECT_EQ(process_table_count(), 2u);
  EXPECT_NE(process_table_remove(1234), 0);  // no longer there
  for (int32_t pid : {11, 99}) EXPECT_EQ(process_table_remove(pid), 0);
  EXPECT_EQ(nodes[2]->pid, 0);
  EXPECT_EQ(list_nodes().front(), nodes[2]);
  EXPECT_EQ(process_table_count(), 0u);
}

}  // namespace
