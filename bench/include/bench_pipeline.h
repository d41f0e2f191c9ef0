// Set-up shared by the benchmarks that run events through the whole
// pipeline: the log at level 2, a fresh context, the assembled pipeline
// installed as start-up leaves it, the agent's header and upload loaders
// replaced by the benchmark's own, and the events sent through it.
//
// Call from the benchmark's main thread before any event.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "pipeline/stage.h"
#include "pipeline/upload_testing.h"
#include "plugin_fixture.h"
#include "process/processes.h"
#include "test_support.h"

// A process-creation event of `pid` under `ppid` that points into the
// texts given (they must outlive it), its logon fields 0.
inline proc_event bench_event(uint32_t pid, uint32_t ppid, std::string& img, std::string& cmd, std::string& user,
                              std::string& cwd) {
  proc_event event{};
  event.pid = pid;
  event.ppid = ppid;
  event.img = img.data();
  event.cmd = cmd.data();
  event.img_path = img.data();
  event.user = user.data();
  event.cwd = cwd.data();
  return event;
}

// Fills an upload header as the agent would, with a fixed time and host and
// `ip_list` as the host's addresses.
inline int32_t fill_bench_header(log_ctm_header* header, const char* ip_list) {
  static uint64_t seq = 0;
  header->seq_id = ++seq;
  std::snprintf(header->time, sizeof(header->time), "2026-12-23 04:00:00");
  header->host_uuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  header->host_ip = "10.0.0.2";
  header->ip_list = ip_list;
  header->timestamp = 1766462400123ull;
  return 0;
}

// Log level 2 (what a deployment logs) and a fresh context with the given
// table and window sizes.
inline void bench_context(uint32_t process_hash_size, uint32_t md5_hash_size, uint32_t redo_hash_size) {
  kivtest::set_env("KIV_LOG_LEVEL", "2");
  kiv_log_reload_level();
  kivtest::fresh_context(process_hash_size, md5_hash_size, redo_hash_size);
}

// The pipeline assembled and made the entry of events, uploading through
// `header` and `upload`.
inline void bench_pipeline(get_log_ctm_header_util_fn header, upload2mgr_fn upload) {
  stream_pipe* entry = stream_pipe_init("proc_entry");
  stream_pipe_build(entry);
  g_process_context.proc_entry.store(entry);
  upload_loaders_set_for_test(header, upload);
}
