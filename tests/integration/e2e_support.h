// What the end-to-end tests share to stay right on a busy machine, where
// other jobs start thousands of processes a second and every caphost sees
// them all: names no other process can have, the plug-in's own counters,
// and its log followed across rotations. Called from the test's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace itest {

// A short text unique to this test process and moment, for image names.
std::string unique_token();

// Places every product file of the build's program directory (caphost and
// the libraries, not the tests) into `bin`; how many, or -1 when one could
// not be placed (its name in *failed).
int place_product_files(const std::string& bin, std::string* failed);

// The run-status counters of the caphost `caphost` serves ("caphost ctl
// status"); empty when it did not answer within `timeout_ms`. `out_file`
// takes the command's output.
std::map<std::string, uint64_t> ctl_status(const std::string& caphost, const std::string& out_file, int timeout_ms);

// The whole content of a file; empty when it cannot be read.
std::string file_content(const std::string& path);

// A log file with what its writer rotated away ("<path>.N" ... "<path>.1"),
// oldest first: on a busy machine the events of other processes can rotate
// a trace-level log while a test still looks for an earlier line.
std::string log_with_rotated(const std::string& path);

// Follows a log file that its writer rotates to "<path>.1".
class log_follower {
 public:
  explicit log_follower(std::string path) : path_(std::move(path)) {}
  // The whole lines written since the last call.
  std::string next();

 private:
  std::string path_;
  uint64_t offset_ = 0;
  std::string partial_;
};

}  // namespace itest
