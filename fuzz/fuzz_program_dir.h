// Set-up of the fuzz targets that drive the plug-in's own files (its
// configuration, its MD5 database): a program directory of their own.
//
// Call start_in_program_dir() once from LLVMFuzzerInitialize.
#pragma once

#include <cstdlib>

#include "fuzz_support.h"
#include "plugin_fixture.h"
#include "test_support.h"

namespace fuzz {

// fuzz_init(), a new temporary program directory, removed at exit, and a
// fresh context. Returns the directory.
inline kivtest::TempProgramDir& start_in_program_dir() {
  static kivtest::TempProgramDir* dir = nullptr;
  fuzz_init();
  dir = new kivtest::TempProgramDir();
  std::atexit([] { delete dir; });
  kivtest::fresh_context();
  return *dir;
}

}  // namespace fuzz
