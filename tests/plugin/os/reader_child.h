// The per-OS part of the reader contract (reader_contract_test.cpp): how a
// child process is started, and the forms in which this OS's reader gives
// what the child was started with. One implementation per OS
// (reader_child_linux.cpp, reader_child_win.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cap_process_api.h"

namespace reader_contract {

// A directory made for one test, removed (with what is left in it) after it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child of this test that does nothing for 30 s, in `dir`, started with
// `args` after its own command prefix: Linux puts them in its argument
// vector; Windows writes `quoted` (the same arguments quoted the way
// Windows command lines are) after the program. Ended on destruction.
class Child {
 public:
  Child(const std::string& dir, const std::vector<std::string>& args, const std::string& quoted);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int32_t pid() const;

 private:
  struct Handle;
  Handle* handle_;
};

// The program every child runs: /bin/sh on Linux, the helper on Windows.
std::string child_program();
// The command line of every child up to its arguments: `sh -c "sleep 30; :"`
// on Linux, the quoted helper program on Windows (UTF-8).
std::string command_prefix();
// A character the text fields count as two units (Linux: two UTF-8 bytes;
// Windows: a UTF-16 surrogate pair), in UTF-8.
std::string two_unit_character();
// The length of a UTF-8 text in the units the reader's cut lines count a full
// length in (`unit_name`: bytes on Linux, UTF-16 units on Windows).
size_t text_units(const std::string& utf8);
const char* unit_name();
// The longest command line a case starts a child with, in those units.
size_t longest_command_line();
// A UTF-8 text as the reader writes it into a record (Windows: in the ANSI
// code page, the default encoding setting).
std::string record_text(const std::string& utf8);

// Whether the reader's image path, directory or user name is the one of the
// children (Windows compares paths without case, a directory without its
// trailing separator).
bool is_child_image(const std::string& path);
bool is_dir(const std::string& read, const std::string& dir);
std::string child_user();
uint32_t self_pid();

// The full read of `pid` through the real primitives, again until the
// child's parameters can be read (a Windows child gives them a moment after
// it starts) or 5 s have passed.
int32_t read_child(int32_t pid, process_info* record);
// The pid of a child that has ended and that the system let go of.
int32_t ended_pid();

}  // namespace reader_contract
