// The pipe stage object and the assembly of the event pipeline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/alloc_testing.h"
#include "pipeline/stage.h"
#include "pipeline/stages.h"
#include "fake_host.h"
#include "pipeline_fixture.h"
#include "test_support.h"

namespace {

// A hand-made chain: stage i's filter records its call and stops the data
// when i is the stopping place.
struct chain_run {
  int stop_at = -1;
  std::vector<int> calls;
  std::vector<void*> data_seen;
};
chain_run* g_run = nullptr;

template <int I>
int32_t place_filter(void* data) {
  g_run->calls.push_back(I);
  g_run->data_seen.push_back(data);
  return g_run->stop_at == I ? 7 : 0;
}

std::vector<stream_pipe*> make_chain(int filtered) {
  int32_t (*filters[])(void*) = {place_filter<1>, place_filter<2>, place_filter<3>, place_filter<4>};
  std::vector<stream_pipe*> chain;
  chain.push_back(stream_pipe_init("entry"));
  for (int i = 0; i < filtered; ++i) {
    stream_pipe* stage = stream_pipe_init(("place" + std::to_string(i + 1)).c_str());
    stage->filter = filters[i];
    stage->prev = chain.back();
    chain.back()->next = stage;
    chain.push_back(stage);
  }
  return chain;
}

// Stages are never freed by the plug-in; tests release theirs.
void free_chain(stream_pipe* stage) {
  while (stage != nullptr) {
    stream_pipe* next = stage->next;
    free(stage);
    stage = next;
  }
}

std::vector<std::string> chain_names(const stream_pipe* stage) {
  std::vector<std::string> names;
  for (; stage != nullptr; stage = stage->next) names.emplace_back(stage->name);
  return names;
}

TEST(PipeStage, InitMakesAnEmptyStageWithItsName) {
  stream_pipe* stage = stream_pipe_init("tree_pids_get");
  ASSERT_NE(stage, nullptr);
  EXPECT_STREQ(stage->name, "tree_pids_get");
  EXPECT_EQ(stage->receive, stream_pipe_receive);
  EXPECT_EQ(stage->filter, nullptr);
  EXPECT_EQ(stage->next, nullptr);
  EXPECT_EQ(stage->prev, nullptr);
  EXPECT_EQ(stage->data, nullptr);
  EXPECT_EQ(stage->filter_count.load(), 0);
  EXPECT_EQ(stage->filter_miss.load(), 0);
  free(stage);

  EXPECT_EQ(stream_pipe_init(nullptr), nullptr);
  cp_alloc_fail_after(0);
  EXPECT_EQ(stream_pipe_init("x"), nullptr);
  cp_alloc_fail_reset();
}

TEST(PipeStage, LongNamesAreCutTo31Characters) {
  const std::string exact(31, 'n');
  for (size_t length : {31, 32, 80}) {
    stream_pipe* stage = stream_pipe_init(std::string(length, 'n').c_str());
    EXPECT_EQ(std::string(stage->name), exact) << length;
    free(stage);
  }
}

// Place k stops the data: places 1..k counted, only k missed, later places unseen.
TEST(PipeStage, StopAtPlaceKCountsOnlyUpToK) {
  for (int k = 1; k <= 4; ++k) {
    chain_run run;
    run.stop_at = k;
    g_run = &run;
    std::vector<stream_pipe*> chain = make_chain(4);
    int payload = 0;
    chain[0]->data = &payload;
    EXPECT_EQ(chain[0]->receive(chain[0]), 0) << "k=" << k;
    EXPECT_EQ(chain[0]->filter_count.load(), 0);
    EXPECT_EQ(chain[0]->filter_miss.load(), 0);
    for (int place = 1; place <= 4; ++place) {
      EXPECT_EQ(chain[place]->filter_count.load(), place <= k ? 1 : 0) << "k=" << k << " place=" << place;
      EXPECT_EQ(chain[place]->filter_miss.load(), place == k ? 1 : 0) << "k=" << k << " place=" << place;
    }
    ASSERT_EQ(run.calls.size(), static_cast<size_t>(k));
    for (void* seen : run.data_seen) EXPECT_EQ(seen, &payload);
    g_run = nullptr;
    free_chain(chain[0]);
  }
}

TEST(PipeStage, ReceiveGivesTheStageResultAndEntryAlwaysZero) {
  chain_run run;
  run.stop_at = 2;
  g_run = &run;
  std::vector<stream_pipe*> chain = make_chain(3);
  kivtest::LogCapture log;
  EXPECT_EQ(stream_pipe_receive(chain[2]), 7);  // the stopping stage's own result
  EXPECT_EQ(stream_pipe_receive(chain[1]), 0);  // passed on; the later stop stays below
  EXPECT_EQ(stream_pipe_receive(chain[0]), 0);
  EXPECT_TRUE(log.contains_at(3, "proc_base", "pipe:place1 receive data"));
  EXPECT_EQ(stream_pipe_receive(nullptr), -1);
  g_run = nullptr;
  free_chain(chain[0]);
}

// The chain's own names: what the pipe dump shows for each stage.
TEST(PipeAssembly, BuildsALinkedChainOfSevenStagesThatTheDumpShows) {
  kivtest::LogCapture log;
  stream_pipe* entry = stream_pipe_init("proc_entry");
  ASSERT_EQ(stream_pipe_build(entry), 0);
  const std::vector<std::string> names = chain_names(entry);
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[0], "proc_entry");
  EXPECT_EQ(entry->prev, nullptr);
  EXPECT_EQ(entry->filter, nullptr);
  size_t i = 1;
  for (stream_pipe* stage = entry->next; stage != nullptr; stage = stage->next, ++i) {
    EXPECT_NE(stage->filter, nullptr) << stage->name;
    EXPECT_EQ(stage->prev->next, stage) << stage->name;
    EXPECT_TRUE(log.contains_at(2, "proc_pipe_building", "cap_process build " + names[i] + " pipe"));
    EXPECT_TRUE(log.contains_at(3, "proc_pipe_building", "prev:" + names[i - 1] + ",next:" + names[i]));
  }
  EXPECT_EQ(log.count("cap_process build "), 7u);

  log.clear();
  stream_pipe_print(entry);
  std::vector<std::string> lines = log.messages("proc_base");
  ASSERT_EQ(lines.size(), names.size());
  for (size_t n = 0; n < lines.size(); ++n) {
    EXPECT_EQ(lines[n], "pipe_name:" + names[n] + " |filter_count:0 |filter_miss:0\t");
  }
  log.clear();
  stream_pipe_print(nullptr);
  EXPECT_TRUE(log.messages("proc_base").empty());
  free_chain(entry);
}

TEST(PipeAssembly, MissingStageIsLinkedAround) {
  stream_pipe* whole = stream_pipe_init("proc_entry");
  ASSERT_EQ(stream_pipe_build(whole), 0);
  const std::vector<std::string> all = chain_names(whole);
  free_chain(whole);
  for (size_t place = 1; place < all.size(); ++place) {
    kivtest::LogCapture log;
    stream_pipe* entry = stream_pipe_init("proc_entry");
    cp_alloc_fail_once(static_cast<int64_t>(place - 1));
    EXPECT_EQ(stream_pipe_build(entry), -1) << "place " << place;
    cp_alloc_fail_reset();
    std::vector<std::string> expected = all;
    const std::string missing = expected[place];
    expected.erase(expected.begin() + static_cast<long>(place));
    EXPECT_EQ(chain_names(entry), expected) << "place " << place;
    EXPECT_FALSE(log.contains("cap_process build " + missing + " pipe")) << missing;
    EXPECT_EQ(log.count("cap_process build "), 6u);
    for (stream_pipe* s = entry; s->next != nullptr; s = s->next) EXPECT_EQ(s->next->prev, s);
    free_chain(entry);
  }
}

// Events through the assembled pipeline, observed by what the stages leave
// behind: the process table, the uploads and each stage's counters. The
// order matters: the ancestry and the parents' records come before the
// upload, every event is saved before the filters may stop it, and the
// filters stop an event before it is uploaded.
std::vector<std::string>& g_uploads = kivtest::fake_host().texts;

class AssembledPipeline : public pipeline_test::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    kivtest::use_fake_host();
    entry_ = stream_pipe_init("proc_entry");
    ASSERT_EQ(stream_pipe_build(entry_), 0);
  }
  void TearDown() override {
    free_chain(entry_);
    PipelineTest::TearDown();
  }
  uint32_t redo_size() const override { return 64; }

  // One process-creation event as the dispatch hands it to the entry stage.
  void run(int32_t pid, const std::string& path, const std::string& cmdline) {
    for (auto& record : event_records) proc_info_reset(&record);
    reader.add({pid, kParent, path, cmdline, "user", "/"});
    event(pid, kParent, path, cmdline);
    entry_->data = records();
    EXPECT_EQ(entry_->receive(entry_), 0);
  }
  const stream_pipe* stage(const std::string& name) const {
    for (const stream_pipe* s = entry_; s != nullptr; s = s->next) {
      if (name == s->name) return s;
    }
    ADD_FAILURE() << "no stage " << name;
    return entry_;
  }

  static constexpr int32_t kParent = 50;
  stream_pipe* entry_ = nullptr;
};

TEST_F(AssembledPipeline, StagesRunInTheirOrderAndStopAnEventBeforeItsUpload) {
  reader.add({kParent, 1, "/bin/parent_of_all", "parent --serve", "user", "/"});
  black("blocked");

  run(100, "/bin/child", "child --first");
  ASSERT_EQ(g_uploads.size(), 1u);
  EXPECT_NE(g_uploads[0].find("child --first"), std::string::npos);
  // The parent was found and read before the upload was built.
  EXPECT_NE(g_uploads[0].find("/bin/parent_of_all"), std::string::npos) << g_uploads[0];
  ASSERT_NE(table_node(100), nullptr);
  ASSERT_NE(table_node(kParent), nullptr);

  run(101, "/bin/child", "child --first");  // the same event again, within the window
  run(102, "/bin/blocked", "blocked --run");
  EXPECT_EQ(g_uploads.size(), 1u);
  // Stopped events were saved all the same.
  EXPECT_NE(table_node(101), nullptr);
  EXPECT_NE(table_node(102), nullptr);
  EXPECT_EQ(g_process_context.redo_events.get(), 1u);
  EXPECT_EQ(g_process_context.black_list_events.get(), 1u);

  // Each stage saw the events its predecessors let through and stopped
  // those its name says.
  const auto counts = [&](const char* name) {
    const stream_pipe* s = stage(name);
    return std::pair<int32_t, int32_t>(s->filter_count.load(), s->filter_miss.load());
  };
  using counted = std::pair<int32_t, int32_t>;
  EXPECT_EQ(counts("tree_pids_get"), counted(3, 0));
  EXPECT_EQ(counts("proc_key_info_get"), counted(3, 0));
  EXPECT_EQ(counts("proc_save_info_build"), counted(3, 0));
  EXPECT_EQ(counts("black_white_list_filter_build"), counted(3, 1));
  EXPECT_EQ(counts("cmdline_filter_build"), counted(2, 0));
  EXPECT_EQ(counts("redo_filter"), counted(2, 1));
  EXPECT_EQ(counts("proc_upload_info_build").first, 1);
}

}  // namespace
