/*
 * Checks the two ways to look up a process. proc_info_query answers from the table and, on a miss,
 * reads the system, hashes the image and stores the result, while _get_process_info reads the
 * system and leaves the table alone. Tests give the fake reader and the table different contents,
 * then use the reader's call counts, the log and the table size to tell where an answer came from.
 */
#include <cstring>

#include "process/lookup.h"
#include "services_fixture.h"

namespace services_test {
namespace {

using LookupTest = ServicesTest;

TEST_F(LookupTest, TableHitAnswersWithoutReadingTheSystem) {
  add_process(300, 200);
  table_insert(300, 200, "browser");
  // Cleared after the setup, so that the zero calls and the absent log line below speak for the
  // query alone.
  reader.reset_calls();
  log.clear();

  process_info out;
  ASSERT_EQ(proc_info_query(300, &out), 0);
  EXPECT_EQ(out.pid, 300);
  EXPECT_EQ(out.ppid, 200);
  EXPECT_EQ(out.guid, proc_guid(300, 200));
  EXPECT_STREQ(out.path, image_of(300).c_str());
  EXPECT_STREQ(out.app_type, "browser");
  EXPECT_EQ(reader.total_calls(), 0);
  EXPECT_FALSE(log.contains("query from table failed, start get info"));
}

TEST_F(LookupTest, MissReadsHashesAndStores) {
  kivtest::TempProgramDir dir;
  dir.write_file("images/tool", "abc");
  const std::string image = dir.path("images/tool");
  reader.add({321, 77, image, "tool --run", "alice", "/work"});

  process_info out;
  ASSERT_EQ(proc_info_query(321, &out), 0);
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl", "query from table failed, start get info"));
  EXPECT_EQ(out.pid, 321);
  EXPECT_EQ(out.ppid, 77);
  // The guid holds the parent pid in the upper 32 bits and the pid in the lower: 77 * 4294967296 +
  // 321 = 330712482113.
  EXPECT_EQ(out.guid, (uint64_t{77} << 32) | 321u);
  EXPECT_STREQ(out.path, image.c_str());
  EXPECT_STREQ(out.cmdline, "tool --run");
  EXPECT_STREQ(out.user_name, "alice");
  EXPECT_STREQ(out.md5, "900150983cd24fb0d6963f7d28e17f72");  // MD5 of "abc"
  EXPECT_EQ(out.update_time, 0u);
  EXPECT_STREQ(out.app_type, "");
  EXPECT_EQ(out.login_id, 0u);
  EXPECT_EQ(out.login_type, 0u);

  process_node* node = table_node(321);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->md5, out.md5);

  // The second answer comes from the table.
  reader.reset_calls();
  log.clear();
  process_info again;
  ASSERT_EQ(proc_info_query(321, &again), 0);
  EXPECT_EQ(reader.total_calls(), 0);
  EXPECT_FALSE(log.contains("query from table failed, start get info"));
  EXPECT_STREQ(again.md5, out.md5);
}

TEST_F(LookupTest, SystemProcessIsMadeNotRead) {
  process_info out;
  ASSERT_EQ(proc_info_query(4, &out), 0);
  EXPECT_EQ(reader.calls("read_process_info"), 0);
  EXPECT_EQ(out.pid, 4);
  EXPECT_EQ(out.ppid, 0);
  // With parent 0 the upper half is zero, so the guid equals the pid.
  EXPECT_EQ(out.guid, 4u);
  EXPECT_STREQ(out.path, "system");
  EXPECT_STREQ(out.cmdline, "system");
  EXPECT_STREQ(out.md5, "");  // no file named "system" here
  EXPECT_NE(table_node(4), nullptr);
}

TEST_F(LookupTest, ExitedProcessFailsAndStoresNothing) {
  table_insert(10, 1);
  const uint32_t before = table_count();
  process_info out;
  // A pattern other than zero shows up any write to the caller's record, even one that only clears
  // it. A failed query must leave the record as it was.
  std::memset(&out, 0x5a, sizeof(out));
  process_info untouched = out;

  EXPECT_EQ(proc_info_query(999, &out), -1);
  EXPECT_TRUE(log.contains("query from table failed, start get info"));
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl", "get process info failed"));
  EXPECT_EQ(std::memcmp(&out, &untouched, sizeof(out)), 0);
  EXPECT_EQ(table_count(), before);
  EXPECT_EQ(table_node(999), nullptr);
}

TEST_F(LookupTest, GetProcessInfoReadsTheSystemOnly) {
  add_process(500, 400);
  // The type exists only in the table, so an empty app_type below proves that the table was not
  // consulted.
  table_insert(500, 400, "kept-in-table");

  process_info info;
  ASSERT_EQ(_get_process_info(500, &info), 0);
  EXPECT_EQ(info.pid, 500);
  EXPECT_EQ(info.ppid, 400);
  EXPECT_EQ(info.guid, proc_guid(500, 400));
  EXPECT_STREQ(info.path, image_of(500).c_str());
  EXPECT_STREQ(info.app_type, "");  // not from the table
  EXPECT_STREQ(info.md5, "");       // not hashed

  ASSERT_EQ(_get_process_info(4, &info), 0);
  EXPECT_STREQ(info.path, "system");
  EXPECT_EQ(info.guid, 4u);

  add_process(600, 500);
  EXPECT_EQ(_get_process_info(600, &info), 0);
  EXPECT_EQ(table_node(600), nullptr);  // never stored
  // The one node is 500, inserted by the test itself; the reads of 4 and 600 added none.
  EXPECT_EQ(table_count(), 1u);

  EXPECT_EQ(_get_process_info(600, nullptr), -1);
}

TEST_F(LookupTest, GetProcessInfoOfPidZeroGivesAnEmptyRecord) {
  process_info info;
  // Filled with 'x' so that the empty fields must come from the call. Here failure still clears
  // the record, whereas a failed proc_info_query leaves it untouched.
  std::memset(&info, 'x', sizeof(info));
  EXPECT_EQ(_get_process_info(0, &info), -1);
  EXPECT_EQ(info.pid, 0);
  EXPECT_EQ(info.ppid, 0);
  EXPECT_EQ(info.guid, 0u);
  for (const char* text : {info.path, info.cmdline, info.cur_path, info.user_name, info.md5, info.app_type}) {
    EXPECT_STREQ(text, "");
  }
}

}  // namespace
}  // namespace services_test
