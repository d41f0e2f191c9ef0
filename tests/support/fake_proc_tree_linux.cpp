#include "fake_proc_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "os/reader_linux.h"

namespace kivtest {
namespace {

namespace fs = std::filesystem;

fs::path pid_dir(const std::string& root, uint32_t pid) {
  fs::path dir = fs::path(root) / std::to_string(pid);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

FakeProcTree::FakeProcTree() {
  char tmpl[] = "/tmp/fake_proc_XXXXXX";
  const char* made = mkdtemp(tmpl);
  EXPECT_NE(made, nullptr) << "no directory for the /proc tree";
  root_ = made != nullptr ? made : "/nonexistent-fake-proc";
  os_linux_set_proc_root(root_.c_str());
}

FakeProcTree::~FakeProcTree() {
  os_linux_set_proc_root(nullptr);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void FakeProcTree::file(uint32_t pid, const std::string& name, const std::string& content) {
  std::ofstream(pid_dir(root_, pid) / name, std::ios::binary) << content;
}

void FakeProcTree::link(uint32_t pid, const std::string& name, const std::string& target) {
  fs::create_symlink(target, pid_dir(root_, pid) / name);
}

}  // namespace kivtest
