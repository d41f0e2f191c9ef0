// The base library's own writes on Linux never go through a link that
// someone planted at a name it writes, however predictable the name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sys.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SysLinks, AtomicWriteNeverWritesThroughALinkAtItsTemporaryName) {
  kivtest::TempProgramDir dir;
  const fs::path victim = fs::path(dir.root()) / "victim";
  std::ofstream(victim, std::ios::binary) << "victim\n";
  const std::string path = dir.path("var/run/agent_modules");
  fs::create_directories(fs::path(path).parent_path());
  // The temporary name is the file's, this process's pid and a count of the
  // process's atomic writes so far: links at the first few thousand.
  const std::string prefix = path + ".tmp." + std::to_string(getpid()) + ".";
  for (int n = 0; n < 4096; ++n) fs::create_symlink(victim, prefix + std::to_string(n));
  ASSERT_EQ(kivbase::sys::write_file_atomic(path, "new\n"), 0u);
  EXPECT_EQ(content_of(victim), "victim\n");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(content_of(path), "new\n");
}

}  // namespace
