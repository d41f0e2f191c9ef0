#include <memory>
#include <string>
#include <vector>

#include "services_fixture.h"

namespace services_test {
namespace {

using AppTypeTest = ServicesTest;

// Keeps a missing node apart from a node without a type: the first gives "<no node>", the second
// "", also when app_type is null. Comparing with "" therefore also proves that the node exists.
const char* node_type(int32_t pid) {
  process_node* node = ServicesTest::table_node(pid);
  if (node == nullptr) return "<no node>";
  return node->app_type != nullptr ? node->app_type : "";
}

// The node at `back` steps from the tail of node_list (0: the most recent).
const process_node* from_tail(int back) {
  // The walk runs from head to tail, so with four nodes back 0 picks index 3. A back beyond the
  // list wraps to a huge index, and at() throws instead of reading outside the vector.
  std::vector<const process_node*> nodes;
  process_table_walk_nodes(
      [](const process_node* node, void* out) { static_cast<std::vector<const process_node*>*>(out)->push_back(node); },
      &nodes);
  return nodes.at(nodes.size() - 1 - static_cast<size_t>(back));
}

TEST_F(AppTypeTest, RefusedArguments) {
  const std::string long_text(128, 'a');
  struct Case {
    int32_t pid;
    const char* text;
    // Each case has one bad argument. 128 is the first length refused, since
    // StoredLengthFollowsLenAndTheTerminator stores 127.
    uint32_t len;
  } cases[] = {{-1, "web", 3}, {200, nullptr, 3}, {200, long_text.c_str(), 128}};
  table_insert(200, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    log.clear();
    EXPECT_EQ(_add_app_type(c.pid, c.text, c.len), -1);
    EXPECT_TRUE(log.contains_at(0, "cap_process_impl", "add_app_type failed:error param"));
  }
  EXPECT_STREQ(node_type(200), "");
}

TEST_F(AppTypeTest, UnknownPidIsLoggedAndChangesNothing) {
  table_insert(200, 100);
  // An unknown pid still returns 0; only the log tells the caller that nothing was tagged.
  EXPECT_EQ(_add_app_type(999, "web", 3), 0);
  EXPECT_TRUE(log.contains_at(1, "cap_process_impl", "add_app_type failed:can't find pid 999 in hash"));
  EXPECT_EQ(table_count(), 1u);
  EXPECT_STREQ(node_type(200), "");
}

TEST_F(AppTypeTest, TagsProcessAndParentAndTheFirstTypeStays) {
  table_insert(200, 100);
  table_insert(100, 50);
  table_insert(50, 1);
  table_insert(10, 1);  // the most recent before the tagging

  ASSERT_EQ(_add_app_type(200, "browser", 7), 0);
  EXPECT_STREQ(node_type(200), "browser");
  EXPECT_STREQ(node_type(100), "browser");
  EXPECT_STREQ(node_type(50), "");  // the grandparent is not tagged
  // Tagging moves a node to the tail, the process first and then its parent, so 200, 100, 50, 10
  // becomes 50, 10, 200, 100.
  EXPECT_EQ(from_tail(0)->pid, 100);
  EXPECT_EQ(from_tail(1)->pid, 200);
  EXPECT_EQ(from_tail(2)->pid, 10);
  const std::string line = "add app_type,pid:200,exe:" + image_of(200);
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl", line));
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl", "add app_type, ppid:100"));

  log.clear();
  // The second call also succeeds and logs the same line, although neither stored type changes.
  ASSERT_EQ(_add_app_type(200, "office", 6), 0);
  EXPECT_STREQ(node_type(200), "browser");
  EXPECT_STREQ(node_type(100), "browser");
  EXPECT_TRUE(log.contains(line));

  // The type travels with the table's answers.
  ASSERT_EQ(_init_process_info(4), 0);
  add_process(200, 100);
  ASSERT_EQ(_query_process_info_once(200, 1), 0);
  EXPECT_STREQ(_pick_process_info(0)->app_type, "browser");
  _free_process_info();
}

TEST_F(AppTypeTest, ParentMissingFromTheTableIsReadHashedAndInserted) {
  kivtest::TempProgramDir dir;
  dir.write_file("images/shell", "abc");
  reader.add({100, 50, dir.path("images/shell"), "shell", "bob", "/"});
  // Room for two nodes, which 10 and 200 fill, so storing parent 100 has to evict one. Tagging has
  // already made 200 more recent than 10. The context must be renewed before the inserts that go
  // into it.
  kivtest::fresh_context(2);
  table_insert(10, 1);
  table_insert(200, 100);

  ASSERT_EQ(_add_app_type(200, "terminal", 8), 0);
  EXPECT_EQ(reader.calls("read_process_info"), 1);
  process_node* parent = table_node(100);
  ASSERT_NE(parent, nullptr);
  EXPECT_STREQ(parent->app_type, "terminal");
  EXPECT_STREQ(parent->md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(parent->guid, proc_guid(100, 50));
  // The full table gave up its least recently used node, not the tagged one.
  EXPECT_EQ(table_node(10), nullptr);
  EXPECT_STREQ(node_type(200), "terminal");
}

// A parent read whose own parent cannot be read is not kept (its ppid 0
// and guid would be served until evicted); the process itself is tagged.
TEST_F(AppTypeTest, ParentWhoseParentCannotBeReadIsNotKept) {
  kivtest::FakeProcess parent{100, 50, image_of(100), "shell", "bob", "/"};
  parent.parent_readable = false;
  reader.add(parent);
  table_insert(200, 100);
  ASSERT_EQ(_add_app_type(200, "terminal", 8), 0);
  EXPECT_EQ(reader.calls("read_process_info"), 1);
  EXPECT_EQ(table_node(100), nullptr);
  EXPECT_STREQ(node_type(200), "terminal");
}

TEST_F(AppTypeTest, SystemParentGetsTheSystemRecord) {
  table_insert(88, 4);
  ASSERT_EQ(_add_app_type(88, "service", 7), 0);
  process_node* system = table_node(4);
  ASSERT_NE(system, nullptr);
  EXPECT_STREQ(system->path, "system");
  EXPECT_STREQ(system->cmdline, "system");
  EXPECT_STREQ(system->app_type, "service");
  EXPECT_EQ(reader.calls("read_process_info"), 0);
}

TEST_F(AppTypeTest, ParentZeroOneOrUnreadableLeavesTheProcessTaggedAlone) {
  table_insert(20, 0);
  table_insert(21, 1);
  table_insert(22, 555);  // 555 is neither in the table nor readable
  for (int32_t pid : {20, 21, 22}) {
    SCOPED_TRACE(pid);
    log.clear();
    // A parent that cannot be tagged is no error: the call returns 0 and adds no node, so the
    // count stays at three.
    ASSERT_EQ(_add_app_type(pid, "daemon", 6), 0);
    EXPECT_STREQ(node_type(pid), "daemon");
    EXPECT_FALSE(log.contains("add app_type, ppid:"));
  }
  EXPECT_EQ(table_count(), 3u);
}

TEST_F(AppTypeTest, StoredLengthFollowsLenAndTheTerminator) {
  const std::string full(127, 't');
  const std::string long_text(200, 'x');
  // A text shorter than len, ending exactly at the end of its block: reading
  // past the terminator would leave the block.
  auto short_text = std::make_unique<char[]>(4);
  std::memcpy(short_text.get(), "web", 4);
  // The shorter of len and the text wins: 127 characters fit whole, len 5 cuts 200 characters to
  // five, the terminator ends "web" despite len 20, and len 0 stores an empty type.
  struct Case {
    int32_t pid;
    const char* text;
    uint32_t len;
    std::string stored;
  } cases[] = {
      {31, full.c_str(), 127, full},
      {32, long_text.c_str(), 5, "xxxxx"},
      {33, short_text.get(), 20, "web"},
      {34, "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    // Parent 0 keeps the parent step out of these cases.
    table_insert(c.pid, 0);
    ASSERT_EQ(_add_app_type(c.pid, c.text, c.len), 0);
    EXPECT_EQ(std::string(node_type(c.pid)), c.stored);
  }
}

}  // namespace
}  // namespace services_test
