// The host-state stand-in's machine id on Linux.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "kivbase.h"
#include "plugins/host_state_utils.h"

namespace {

TEST(HostStandInLinux, HostUuidIsTheMachineId) {
  std::ifstream file("/etc/machine-id");
  std::string id;
  if (!file || !std::getline(file, id)) GTEST_SKIP() << "no /etc/machine-id here";
  void* module = dll_open("mur_host_state.3.dll");
  ASSERT_NE(module, nullptr);
  void* address = dll_get_addr(module, "get_log_ctm_header_util");
  get_log_ctm_header_util_fn fn = nullptr;
  std::memcpy(&fn, &address, sizeof(fn));
  ASSERT_NE(fn, nullptr);
  log_ctm_header header;
  ASSERT_EQ(fn(&header), 0);
  EXPECT_EQ(std::string(header.host_uuid), id);
}

}  // namespace
