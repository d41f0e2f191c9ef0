// A fake system whose new processes come with full trees: seventeen
// processes in one chain (kFirstChild, its parent kFirstChild + 1, and so on
// up to kFirstChild + 16, a child of 1) and kSecondChild, another child of
// kFirstChild + 1. Each has an image path of its own in a temporary program
// directory (the new processes, the parent and the last ancestor with a
// file there, which the save stage hashes), a user, a directory and a
// logon session. The event of kFirstChild or kSecondChild carries the process and
// fifteen ancestors; message_wrong says what an uploaded message of one got
// wrong.
//
// Test thread only, while no plug-in thread runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_reader.h"
#include "test_support.h"

namespace kivtest {

class FullTree {
 public:
  static constexpr int kTree = 16;  // records of one event
  static constexpr int32_t kFirstChild = 700;
  static constexpr int32_t kSecondChild = 800;

  FullTree();
  ~FullTree();

  // The upload plug-in and the host-state plug-in stand-ins, which keep
  // every message in uploads().
  static void capture_uploads();
  static std::vector<std::string>& uploads();

  // The event of `pid` as the ETW module delivers it, taken out of the
  // ring and run through the pipeline.
  void run_event(int32_t pid);
  // What is wrong with the uploaded message of `pid`'s event, "" when nothing.
  std::string message_wrong(const std::string& uploaded, int32_t pid) const;
  // What is wrong with the calling thread's results of a tree query for
  // `pid` (_pick_process_info), "" when nothing; without `ppids`, a ppid of
  // 0 is taken as unknown rather than wrong.
  std::string query_wrong(int32_t pid, bool ppids = true) const;

  const TempProgramDir& dir() const { return dir_; }
  FakeReader reader;

 private:
  void add(int32_t pid, int32_t ppid);
  TempProgramDir dir_;
  std::map<int32_t, std::string> paths_, md5s_;
};

}  // namespace kivtest
