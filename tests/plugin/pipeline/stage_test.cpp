// The pipe stage object and the assembly of the event pipeline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/alloc_testing.h"
#include "pipeline/stage.h"
#include "pipeline/stages.h"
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

const std::vector<std::string> k_pipeline = {"proc_entry",
                                             "tree_pids_get",
                                             "proc_key_info_get",
                                             "proc_save_info_build",
                                             "black_white_list_filter_build",
                                             "cmdline_filter_build",
                                             "redo_filter",
                                             "proc_upload_info_build"};

TEST(PipeStage, InitMakesAnEmptyStageWithItsName) {
  stream_pipe* stage = stream_pipe_init("tree_pids_get");
  ASSERT_NE(stage, nullptr);
  EXPECT_STREQ(stage->name, "tree_pids_get");
  EXPECT_EQ(stage->receive, stream_pipe_receive);
  EXPECT_EQ(stage->filter, nullptr);
  EXPECT_EQ(stage->end, nullptr);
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

int32_t end_handler(void* data, int32_t result) {
  *static_cast<int*>(data) = result;
  return 42;
}

TEST(PipeStage, EndHandlerTakesOverAStoppedEvent) {
  chain_run run;
  run.stop_at = 1;
  g_run = &run;
  std::vector<stream_pipe*> chain = make_chain(2);
  chain[1]->end = end_handler;
  int payload = 0;
  chain[1]->data = &payload;
  kivtest::LogCapture log;
  EXPECT_EQ(stream_pipe_receive(chain[1]), 42);
  EXPECT_EQ(payload, 7);
  EXPECT_TRUE(log.contains("pipe:place1 end"));
  EXPECT_EQ(run.calls, std::vector<int>{1});
  g_run = nullptr;
  free_chain(chain[0]);
}

TEST(PipeAssembly, BuildsTheSevenStagesInOrder) {
  kivtest::LogCapture log;
  stream_pipe* entry = stream_pipe_init("proc_entry");
  ASSERT_EQ(stream_pipe_build(entry), 0);
  EXPECT_EQ(chain_names(entry), k_pipeline);
  int32_t (*filters[])(void*) = {tree_pids_get,        proc_key_info_get, proc_save_info_build,
                                 black_white_list_filter_build, cmdline_filter_build, redo_filter,
                                 proc_upload_info_build};
  stream_pipe* stage = entry->next;
  for (auto* filter : filters) {
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->filter, filter) << stage->name;
    EXPECT_EQ(stage->end, nullptr);
    if (stage->next != nullptr) {
      EXPECT_EQ(stage->next->prev, stage);
    }
    stage = stage->next;
  }
  EXPECT_EQ(entry->prev, nullptr);
  EXPECT_EQ(entry->next->prev, entry);
  EXPECT_TRUE(log.contains_at(2, "proc_pipe_building", "cap_process build black_white_list_filter_build pipe"));
  EXPECT_TRUE(log.contains_at(3, "proc_pipe_building", "prev:proc_entry,next:tree_pids_get"));
  EXPECT_TRUE(log.contains("prev:redo_filter,next:proc_upload_info_build"));

  log.clear();
  stream_pipe_print(entry);
  std::vector<std::string> lines = log.messages("proc_base");
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "pipe_name:" + k_pipeline[i] + " |filter_count:0 |filter_miss:0\t");
  }
  log.clear();
  stream_pipe_print(nullptr);
  EXPECT_TRUE(log.messages("proc_base").empty());
  free_chain(entry);
}

TEST(PipeAssembly, MissingStageIsLinkedAround) {
  for (size_t place = 1; place <= 7; ++place) {
    kivtest::LogCapture log;
    stream_pipe* entry = stream_pipe_init("proc_entry");
    cp_alloc_fail_once(static_cast<int64_t>(place - 1));
    EXPECT_EQ(stream_pipe_build(entry), -1) << "place " << place;
    cp_alloc_fail_reset();
    std::vector<std::string> expected = k_pipeline;
    const std::string missing = expected[place];
    expected.erase(expected.begin() + static_cast<long>(place));
    EXPECT_EQ(chain_names(entry), expected) << "place " << place;
    EXPECT_FALSE(log.contains("cap_process build " + missing + " pipe")) << missing;
    EXPECT_EQ(log.count("cap_process build "), 6u);
    for (stream_pipe* s = entry; s->next != nullptr; s = s->next) EXPECT_EQ(s->next->prev, s);
    free_chain(entry);
  }
}

}  // namespace
