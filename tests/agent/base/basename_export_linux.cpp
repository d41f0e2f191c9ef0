// The shared library exports `basename` for its own users, under its own
// symbol version; programs that use the C library's basename must keep the C
// library's behaviour while libkivbase.so is loaded, even into the global scope.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "child.h"

// <libgen.h> would turn the name basename into a macro for this one.
extern "C" char* __xpg_basename(char* path);

namespace {

TEST(BasenameExport, TheCLibrarysCallersKeepTheCLibrarys) {
  std::string self = basetest::self_path();
  std::string lib = self.substr(0, self.rfind('/')) + "/libkivbase.so";
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(h, nullptr) << dlerror();

  // Ours is there, as basename@KIVBASE_1, with our behaviour.
  using fn = const char* (*)(const char*);
  auto ours = reinterpret_cast<fn>(dlvsym(h, "basename", "KIVBASE_1"));
  ASSERT_NE(ours, nullptr) << dlerror();
  EXPECT_STREQ(ours("dir\\file.exe"), "file.exe");
  EXPECT_EQ(ours("/x/"), nullptr);

  // This executable's references go to the C library: GNU basename does not
  // split at a backslash and gives "" after a trailing slash ...
  EXPECT_STREQ((basename)("dir\\file.exe"), "dir\\file.exe");
  EXPECT_STREQ((basename)("/x/"), "");
  // ... and the POSIX one strips the trailing slash.
  char posix_path[] = "/usr/lib/";
  EXPECT_STREQ(__xpg_basename(posix_path), "lib");

  // So do unversioned lookups through the global scope.
  void* global = dlsym(RTLD_DEFAULT, "basename");
  Dl_info info{};
  ASSERT_NE(dladdr(global, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libc"), std::string::npos) << info.dli_fname;
  EXPECT_EQ(dlclose(h), 0);
}

}  // namespace
