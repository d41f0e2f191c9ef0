// The cost of one event through the whole pipeline, from set_data to the
// upload call (warm tables and caches, the fake process reader, log level 2,
// the upload plug-in replaced by a function that only takes the text),
// against building and printing the same two JSON objects with cJSON alone.
// Both are measured in the same run and reported as a ratio at the end.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_pipeline.h"
#include "ratio_reporter.h"
#include "cap_process_api.h"
#include "core/context.h"
#include "fake_reader.h"
#include "intake/dispatch.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "pipeline/upload_testing.h"
#include "pipeline/stage.h"
#include "plugin_fixture.h"
#include "process/process_table.h"
#include "test_support.h"
#include "wall_clock_testing.h"

namespace {

// A single fixture feeds both runs. Its constructor installs the pipeline and sends one event,
// which leaves event_records filled. BM_pipeline_event then sends that same event once per
// iteration, while BM_cjson_only builds its JSON from those records, so the fixture has to exist
// before either loop starts. Both runs end in bench_upload, and main compares their times by
// benchmark name.
uint64_t g_uploaded_bytes = 0;

int32_t bench_header(log_ctm_header* header) { return fill_bench_header(header, "10.0.0.2,192.168.1.5"); }

// BM_cjson_only calls this directly too, so the upload step costs both runs the same.
int32_t bench_upload(int32_t, const char*, uint32_t length, int32_t) {
  g_uploaded_bytes += length;
  return 0;
}

// A chain of four processes under the system process, with real image files.
struct bench_setup {
  kivtest::TempProgramDir dir;
  kivtest::FakeReader reader;
  std::vector<std::string> images;
  // The event holds raw pointers into these strings, so they must not be changed once bench_event
  // has taken them.
  std::string img, cmd, cwd, user;
  proc_event event{};

  bench_setup() {
    bench_context(512, 1024, 0);
    bench_pipeline(bench_header, bench_upload);

    const int32_t pids[] = {1000, 900, 800, 700};
    for (int i = 0; i < 4; ++i) {
      const std::string rel = "images/tool_" + std::to_string(i) + ".exe";
      dir.write_file(rel, std::string(64 * 1024, static_cast<char>('a' + i)));
      images.push_back(dir.path(rel));
      reader.add({pids[i], i == 3 ? 4 : pids[i + 1], images.back(),
                  "\"" + images.back() + "\" --option value_" + std::to_string(i), "bench_user", dir.root()});
    }
    img = images[0];
    cmd = "\"" + img + "\" --option value_0";
    cwd = dir.root();
    user = "bench_user";
    event = bench_event(1000, 900, img, cmd, user, cwd);
    event.login_id = 999;
    event.login_type = 2;
    // The images were written a moment ago: an MD5 stored within the second
    // of a file's change is hashed again at every use until that second is
    // over, which is right for a file just written and not what this
    // measures. The plug-in's clock runs ahead, as if they were older.
    kivtest::wall_clock_run_ahead_ns(2000000000);
    set_data(&event);  // warms the relations, the table and the MD5 cache
  }
};

bench_setup& setup() {
  // Never deleted, so the event's strings stay valid until the process ends.
  static bench_setup* s = new bench_setup();
  return *s;
}

void BM_pipeline_event(benchmark::State& state) {
  bench_setup& s = setup();
  const uint64_t before = g_process_context.exec_upload.get();
  for (auto _ : state) benchmark::DoNotOptimize(set_data(&s.event));
  // The counter is read straight after the loop, so each upload must be counted by the time
  // set_data returns: 1000 iterations must raise it by exactly 1000. A mismatch marks the run as
  // failed, and ratio_reporter then leaves it out.
  if (static_cast<int64_t>(g_process_context.exec_upload.get() - before) != state.iterations()) {
    state.SkipWithError("an event was not uploaded");
  }
}
BENCHMARK(BM_pipeline_event);

// The same message as the pipeline prints it, made with plain cJSON calls.
void add_process(cJSON* o, const process_info& r, const char* prefix_keys[7]) {
  cJSON_AddNumberToObject(o, prefix_keys[0], r.pid);
  char guid[32];
  // Sent as text because a cJSON number is a double, exact only up to 2^53.
  std::snprintf(guid, sizeof(guid), "%llu", static_cast<unsigned long long>(r.guid));
  cJSON_AddStringToObject(o, prefix_keys[1], guid);
  cJSON_AddStringToObject(o, prefix_keys[2], r.path);
  cJSON_AddStringToObject(o, prefix_keys[3], r.md5);
  cJSON_AddStringToObject(o, prefix_keys[4], r.cmdline);
  cJSON_AddStringToObject(o, prefix_keys[5], r.user_name);
}

void BM_cjson_only(benchmark::State& state) {
  setup();
  const process_info* r = event_records;  // as the last event left them
  log_ctm_header h;
  for (auto _ : state) {
    bench_header(&h);
    cJSON* upload = cJSON_CreateObject();
    cJSON* message = cJSON_CreateObject();
    cJSON* tree = cJSON_CreateArray();
    cJSON_AddStringToObject(message, "record_time", h.time);
    // The fixed 1766462400123 is far below 2^53, so the cast loses nothing.
    cJSON_AddNumberToObject(message, "record_timestamp", static_cast<double>(h.timestamp));
    cJSON_AddStringToObject(message, "event_id", "PROCESS_CREATION");
    cJSON_AddStringToObject(message, "event_name", "Process Creation");
    // add_process reads slots 0 to 5 only; the null seventh is never used.
    const char* self_keys[7] = {"process_id", "process_guid", "process_path", "process_md5", "process_cmd_line",
                                "process_user_name", nullptr};
    add_process(message, r[0], self_keys);
    cJSON_AddStringToObject(message, "current_dir", r[0].cur_path);
    cJSON_AddNumberToObject(message, "logon_id", r[0].login_id);
    cJSON_AddNumberToObject(message, "logon_type", r[0].login_type);
    const char* parent_keys[7] = {"parent_pid", "parent_pguid", "parent_ppath", "parent_pmd5", "parent_pcmd_line",
                                  "parent_puser_name", nullptr};
    add_process(message, r[1], parent_keys);
    cJSON_AddStringToObject(message, "parent_papp_type", r[1].app_type);
    // Records 0 and 1 are already written above, so the tree starts at 2. It ends at the first
    // record with pid 0 or at the end of the array, whichever comes first.
    for (int i = 2; i < kEventRecordCount && r[i].pid != 0; ++i) {
      cJSON* node = cJSON_CreateObject();
      add_process(node, r[i], self_keys);
      cJSON_AddStringToObject(node, "process_app_type", r[i].app_type);
      // The array now owns the node, and message later owns the array, so deleting message frees
      // them all.
      cJSON_AddItemToArray(tree, node);
    }
    cJSON_AddItemToObject(message, "proc_trees", tree);
    cJSON_AddStringToObject(upload, "send_time", h.time);
    cJSON_AddNumberToObject(upload, "send_timestamp", static_cast<double>(h.timestamp));
    cJSON_AddStringToObject(upload, "host_uuid", h.host_uuid);
    cJSON_AddStringToObject(upload, "host_ip", h.host_ip);
    cJSON_AddStringToObject(upload, "ip_list", h.ip_list);
    char seq[32];
    std::snprintf(seq, sizeof(seq), "%llu", static_cast<unsigned long long>(h.seq_id));
    cJSON_AddStringToObject(upload, "seq_id", seq);
    cJSON_AddStringToObject(upload, "app_name", "tarn-windows");
    char* inner = cJSON_PrintUnformatted(message);
    // The message goes in as a string, not as a child object, so its quotes are escaped on the
    // second print: {"a":1} becomes "{\"a\":1}". cJSON copies the text, so inner can be freed at
    // once, and message still needs its own delete.
    cJSON_AddStringToObject(upload, "message", inner);
    cJSON_free(inner);
    char* outer = cJSON_PrintUnformatted(upload);
    benchmark::DoNotOptimize(bench_upload(0, outer, static_cast<uint32_t>(std::strlen(outer)), 1));
    cJSON_free(outer);
    cJSON_Delete(upload);
    cJSON_Delete(message);
  }
}
BENCHMARK(BM_cjson_only);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Built before the benchmarks run, so writing the files and the first event stay outside the
  // timings.
  setup();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The pipeline is the numerator: 3.0 would mean an event costs three times the bare cJSON work.
  // If a filter drops either run, this line is not printed, while the figure line shows dashes.
  reporter.print_ratio("pipeline event / cJSON message alone", "BM_pipeline_event", "BM_cjson_only");
  reporter.print_figure("pipeline", "BM_pipeline_event", "BM_cjson_only");
  benchmark::Shutdown();
  return 0;
}
