// The ETW subscription: loading the library from the program directory,
// a missing entry point, and the result of etw_set_cb.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "intake/consumer_testing.h"
#include "intake/etw_subscription.h"
#include "intake/etw_subscription_testing.h"
#include "kivbase.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::LogCapture;

// A library of the build's program directory by base name, whatever this
// OS calls it; empty when missing.
fs::path built_library(const std::string& base) {
  char dir[1024];
  if (dirutils_path_transform("@", dir, sizeof(dir)) != 0) return {};
  for (const char* ext : {".so", ".dll"}) {
    fs::path p = fs::path(dir) / (base + ext);
    if (fs::exists(p)) return p;
  }
  return {};
}

class EtwEnable : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ring_test_destroy();
    stub = built_library("etw_stub");
    other = built_library("etw_stub_empty");
    ASSERT_FALSE(stub.empty());
    ASSERT_FALSE(other.empty());
    dir = std::make_unique<kivtest::TempProgramDir>();
  }
  void TearDown() override {
    kivtest::unset_env("ETW_STUB_RESULT");
    proc_ring_test_destroy();
  }
  // Puts `from` into the temporary program directory as the ETW library.
  void install(const fs::path& from) {
    fs::copy_file(from, fs::path(dir->bin()) / ("mur_etw.2" + from.extension().string()));
  }

  fs::path stub, other;
  std::unique_ptr<kivtest::TempProgramDir> dir;
};

TEST_F(EtwEnable, SubscribesWithTheProcessFlagAndTheCallback) {
  install(stub);
  ASSERT_EQ(etw_proc_enable(), 0);
  void* lib = dll_open("mur_etw.2.dll");
  ASSERT_NE(lib, nullptr);
  auto* calls = static_cast<uint32_t*>(dll_get_addr(lib, "etw_stub_calls"));
  auto* flags = static_cast<uint32_t*>(dll_get_addr(lib, "etw_stub_flags"));
  auto* callback = static_cast<etw_proc_cb*>(dll_get_addr(lib, "etw_stub_callback"));
  ASSERT_TRUE(calls != nullptr && flags != nullptr && callback != nullptr);
  EXPECT_EQ(*flags, 128u);
  EXPECT_EQ(*callback, &etw_proc_callback);
  // A later call subscribes again through the address already known.
  uint32_t before = *calls;
  EXPECT_EQ(etw_proc_enable(), 0);
  EXPECT_EQ(*calls, before + 1);
  dll_close(lib);
}

TEST_F(EtwEnable, NegativeResultFailsWithoutTheNotEnabledLine) {
  install(stub);
  kivtest::set_env("ETW_STUB_RESULT", "-5");
  LogCapture log;
  EXPECT_EQ(etw_proc_enable(), -1);
  EXPECT_TRUE(log.contains_at(0, "cap_process_windows", "enable etw proc failed -5\n"));
  EXPECT_FALSE(log.contains("etw not enable"));
  kivtest::set_env("ETW_STUB_RESULT", "3");  // 0 or more is success
  EXPECT_EQ(etw_proc_enable(), 0);
}

TEST_F(EtwEnable, MissingLibraryFailsAndIsLoadedAgainOnTheNextCall) {
  // The real library lies on the system's search path of the build, so a
  // name that exists nowhere stands for the missing one.
  etw_proc_enable_use_library("mur_etw_absent.dll");
  LogCapture log;
  EXPECT_EQ(etw_proc_enable(), -1);
  etw_proc_enable_use_library(nullptr);
  EXPECT_TRUE(log.contains_at(0, "cap_process_windows", "enable etw proc failed -100\n"));
  EXPECT_TRUE(log.contains_at(1, "cap_process_windows", "etw not enable"));
  install(stub);
  EXPECT_EQ(etw_proc_enable(), 0);
}

TEST_F(EtwEnable, LibraryWithoutTheEntryPointFails) {
  install(other);
  LogCapture log;
  EXPECT_EQ(etw_proc_enable(), -1);
  EXPECT_TRUE(log.contains_at(0, "cap_process_windows", "enable etw proc failed -101\n"));
  EXPECT_TRUE(log.contains_at(1, "cap_process_windows", "etw not enable"));
}

}  // namespace
