#include <gtest/gtest.h>

#include "md5_fixture.h"

namespace md5test {
before_startup_answer g_before_startup;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any test sets the context up: what the export gives a caller
  // that comes before start-up (the order of tests is the linker's).
  {
    kivtest::TempProgramDir dir;
    dir.write_file("f.bin", "abc");
    char md5[33] = "x";
    uint32_t new_file = 0;
    md5test::g_before_startup.ready = context_ready();
    md5test::g_before_startup.rc = get_md5_info(dir.path("f.bin").c_str(), md5, sizeof(md5), &new_file);
    md5test::g_before_startup.new_file = new_file;
  }
  return RUN_ALL_TESTS();
}
