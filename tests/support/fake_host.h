// The two sibling plug-ins the upload stage calls, stood in for: the
// host-state plug-in's header and the upload plug-in that keeps every
// message it is handed. One record holds what both give and what they were
// given; a test changes it between events. Test thread only (the pipeline
// runs on the test's thread while these are in place).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct log_ctm_header;

namespace kivtest {

struct FakeHost {
  // The header get_log_ctm_header_util gives.
  uint64_t seq_id = 1;
  std::string time = "2026-12-23 04:00:00";  // copied whole, unterminated when it fills the array
  const char* host_uuid = "uuid";
  const char* host_ip = "10.0.0.2";
  const char* ip_list = "10.0.0.2";
  uint64_t timestamp = 1;
  int32_t header_result = 0;  // not 0: no header, this result
  uint32_t header_calls = 0;

  // What _upload2mgr was handed, in order, and what it answers.
  std::vector<std::string> texts;
  int32_t result = 0;
};

// The record the two fakes use.
FakeHost& fake_host();

// get_log_ctm_header_util over fake_host().
int32_t fake_host_header(log_ctm_header* header);
// _upload2mgr over fake_host(): checks the call is the plug-in's (kind 0,
// flag 1, the length of a terminated text) and keeps the text.
int32_t fake_host_upload(int32_t kind, const char* text, uint32_t length, int32_t flag);

// fake_host() set to `start`, and the upload stage's loaders on the two
// fakes until upload_loaders_reset_for_test() (kivtest::reset_modules()).
void use_fake_host(const FakeHost& start = FakeHost{});

}  // namespace kivtest
