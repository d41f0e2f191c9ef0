// The loss notice: off by default; on, one "EVENTS_LOST" message per pass
// in which the counters of events lost before the pipeline rose, carrying
// the rise and the interval since the last notice; a notice not sent is
// sent with what came meanwhile at the next pass.
#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/upload_testing.h"
#include "fake_host.h"
#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

// The host the notices come from; the tests move its clock.
kivtest::FakeHost notice_host() {
  kivtest::FakeHost host;
  host.seq_id = 7;
  host.host_uuid = "uuid-1";
  host.timestamp = 1766462400000ull;
  return host;
}
kivtest::FakeHost& g_notices = kivtest::fake_host();

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The inner message of notice `i`.
json_ptr inner(size_t i) {
  json_ptr outer(cJSON_Parse(g_notices.texts.at(i).c_str()), cJSON_Delete);
  const cJSON* m = outer ? cJSON_GetObjectItemCaseSensitive(outer.get(), "message") : nullptr;
  return json_ptr(cJSON_IsString(m) ? cJSON_Parse(m->valuestring) : nullptr, cJSON_Delete);
}
double number(const json_ptr& o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o.get(), key);
  return cJSON_IsNumber(v) ? v->valuedouble : -1;
}
std::vector<std::string> keys(const cJSON* object) {
  std::vector<std::string> out;
  for (const cJSON* it = object->child; it != nullptr; it = it->next) out.emplace_back(it->string);
  return out;
}

class LossNoticeTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    kivtest::use_fake_host(notice_host());
    loss_notice_reset();
    g_process_context.loss_notice = 1;
  }
  void TearDown() override {
    g_process_context.loss_notice = 0;
    PipelineTest::TearDown();
  }
  static void lose(uint32_t ring_full, uint32_t intake_drop) {
    for (uint32_t i = 0; i < ring_full; ++i) g_process_context.ring_full_events.raise();
    for (uint32_t i = 0; i < intake_drop; ++i) g_process_context.intake_drop_events.raise();
  }
};

TEST_F(LossNoticeTest, OffSendsNothing) {
  g_process_context.loss_notice = 0;
  lose(3, 2);
  EXPECT_EQ(loss_notice_pass(), 0);
  EXPECT_TRUE(g_notices.texts.empty());
}

TEST_F(LossNoticeTest, OneNoticePerRiseWithItsCountsAndInterval) {
  EXPECT_EQ(loss_notice_pass(), 0);  // nothing lost: nothing sent
  lose(3, 2);
  EXPECT_EQ(loss_notice_pass(), 1);
  EXPECT_EQ(loss_notice_pass(), 0);  // no rise since
  g_notices.timestamp += 5000;
  lose(0, 1);
  EXPECT_EQ(loss_notice_pass(), 1);
  ASSERT_EQ(g_notices.texts.size(), 2u);

  json_ptr outer(cJSON_Parse(g_notices.texts[0].c_str()), cJSON_Delete);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(keys(outer.get()), (std::vector<std::string>{"send_time", "send_timestamp", "host_uuid", "host_ip",
                                                          "ip_list", "seq_id", "app_name", "message"}));
  json_ptr first = inner(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(keys(first.get()),
            (std::vector<std::string>{"record_time", "record_timestamp", "event_id", "event_name", "lost_events",
                                      "ring_full_events", "intake_drop_events", "interval_start_timestamp",
                                      "interval_end_timestamp"}));
  EXPECT_STREQ(cJSON_GetObjectItem(first.get(), "event_id")->valuestring, "EVENTS_LOST");
  EXPECT_EQ(number(first, "lost_events"), 5);
  EXPECT_EQ(number(first, "ring_full_events"), 3);
  EXPECT_EQ(number(first, "intake_drop_events"), 2);
  EXPECT_EQ(number(first, "interval_start_timestamp"), 0);  // since the start
  EXPECT_EQ(number(first, "interval_end_timestamp"), 1766462400000.0);
  json_ptr second = inner(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(number(second, "lost_events"), 1);
  EXPECT_EQ(number(second, "intake_drop_events"), 1);
  EXPECT_EQ(number(second, "interval_start_timestamp"), 1766462400000.0);
  EXPECT_EQ(number(second, "interval_end_timestamp"), 1766462405000.0);
  // The notices are no process creations.
  EXPECT_EQ(g_process_context.exec_upload.get(), 0u);
}

// A refused notice is not lost: the next pass tells everything since the
// last one sent.
TEST_F(LossNoticeTest, RefusedNoticeIsSentWithWhatCameMeanwhile) {
  lose(4, 0);
  g_notices.result = -5;
  EXPECT_EQ(loss_notice_pass(), -1);
  g_notices.result = 0;
  lose(1, 1);
  EXPECT_EQ(loss_notice_pass(), 1);
  ASSERT_EQ(g_notices.texts.size(), 2u);
  json_ptr sent = inner(1);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(number(sent, "lost_events"), 6);
  EXPECT_EQ(number(sent, "ring_full_events"), 5);
  EXPECT_EQ(number(sent, "interval_start_timestamp"), 0);
}

}  // namespace
}  // namespace pipeline_test
