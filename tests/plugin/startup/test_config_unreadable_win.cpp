// A configuration file that is not a regular file of at most 1 MiB: start-up
// takes the defaults as for a missing file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "startup/config.h"
#include "core/context.h"
#include "plugin_fixture.h"
#include "test_support.h"

namespace {

TEST(ConfigFile, NotARegularFileGivesTheDefaults) {
  kivtest::LogCapture log;
  const std::string good = "[system]\nprocess_hash_size=64\n[black_process]\ncnt=1\nblack_process_0=b0\n";
  for (const std::string kind : {"directory", "too big"}) {
    SCOPED_TRACE(kind);
    kivtest::TempProgramDir dir;
    if (kind == "directory") {
      std::filesystem::create_directories(dir.path("config/cap_process_conf.ini"));
    } else {
      dir.write_file("config/cap_process_conf.ini", good + std::string(size_t{1} << 20, ';'));
    }
    kivtest::fresh_context(7, 7, 7);
    log.clear();
    EXPECT_EQ(initialize_config(&g_process_context), 0);
    EXPECT_EQ(g_process_context.process_hash_size, 512u);
    EXPECT_EQ(g_process_context.md5_hash_size, 1024u);
    EXPECT_EQ(g_process_context.redo_hash_size, 0u);
    EXPECT_EQ(xhash_count(g_process_context.black_list), 0u);
    EXPECT_TRUE(log.contains_at(1, "cap_process", "ini_file_load fail, ACTION_BREAK"));
  }
}

}  // namespace
