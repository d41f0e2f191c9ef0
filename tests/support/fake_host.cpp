#include "fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pipeline/upload_testing.h"
#include "plugins/host_state_utils.h"

namespace kivtest {

FakeHost& fake_host() {
  static FakeHost host;
  return host;
}

int32_t fake_host_header(log_ctm_header* header) {
  FakeHost& host = fake_host();
  ++host.header_calls;
  if (host.header_result != 0) return host.header_result;
  header->seq_id = host.seq_id;
  std::memcpy(header->time, host.time.data(), std::min(host.time.size() + 1, sizeof(header->time)));
  header->host_uuid = host.host_uuid;
  header->host_ip = host.host_ip;
  header->ip_list = host.ip_list;
  header->timestamp = host.timestamp;
  return 0;
}

int32_t fake_host_upload(int32_t kind, const char* text, uint32_t length, int32_t flag) {
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(std::strlen(text), length);
  FakeHost& host = fake_host();
  host.texts.emplace_back(text, length);
  return host.result;
}

void use_fake_host(const FakeHost& start) {
  fake_host() = start;
  upload_loaders_set_for_test(fake_host_header, fake_host_upload);
}

}  // namespace kivtest
