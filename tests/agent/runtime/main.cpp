// The runtime tests share one temporary program directory, made before any
// test runs: the endpoints, status files and the module-switch file of the
// whole run live under it, and KIV_PROGRAM_DIR points at its bin/.
// KIV_IPC_SCOPE is set to the directory's name for the whole run.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime_env.h"
#include "runtime_test_os.h"

namespace rt {

namespace {
std::string g_root;
}

const std::string& program_root() { return g_root; }

std::string program_bin() { return g_root + separator() + "bin"; }

std::string ipc_scope() { return std::filesystem::path(g_root).filename().string(); }

std::string under_root(const std::string& rel) {
  std::string out = g_root;
  for (char ch : rel) out += ch == '/' ? separator() : ch;
  return out;
}

}  // namespace rt

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  rt::g_root = rt::make_temp_dir();
  if (rt::g_root.empty()) return 1;
  std::error_code ec;
  std::filesystem::create_directories(rt::program_bin(), ec);
  rt::set_env("KIV_PROGRAM_DIR", rt::program_bin().c_str());
  // Pipe names are machine-wide on Windows: keep this run's endpoints apart
  // from any other host or test on the machine.
  rt::set_env("KIV_IPC_SCOPE", rt::ipc_scope().c_str());
  const int rc = RUN_ALL_TESTS();
  rt::remove_tree(rt::g_root);
  return rc;
}
