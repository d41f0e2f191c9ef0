// A configuration file that is not a regular file of at most 1 MiB: start-up
// neither hangs nor swells, and takes the defaults as for a missing file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "plugin_fixture.h"
#include "startup/config.h"
#include "test_support.h"
#include "unreadable_config.h"

namespace {

// Hands initialize_config a path that holds something other than a readable, reasonably sized
// file, once for each kind from unreadable_kinds() plus an oversized one added here. Each round
// gets its own program directory and context, so the sizes, the empty black list and the warning
// checked at the end come from that round's load.
TEST(ConfigFile, NotARegularFileGivesTheDefaults) {
  kivtest::LogCapture log;
  const std::string good = "[system]\nprocess_hash_size=64\n[black_process]\ncnt=1\nblack_process_0=b0\n";
  std::vector<startup_test::unreadable_kind> kinds = startup_test::unreadable_kinds();
  kinds.push_back({"too big", [&](const std::string& path) {
                     std::ofstream file(path, std::ios::binary);
                     // The valid settings come first and the padding takes the file past 1 MiB. A
                     // loader that parsed just the beginning would give 64 and one black-list
                     // entry, not 512 and 0.
                     file << good << std::string(size_t{1} << 20, ';');
                     return static_cast<bool>(file);
                   }});
  for (const startup_test::unreadable_kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    kivtest::TempProgramDir dir;
    std::filesystem::create_directories(dir.path("config"));
    ASSERT_TRUE(kind.make(dir.path("config/cap_process_conf.ini")));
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
