// Tails the upload spool: hands each complete line (newline included) to
// the sink once. A file that shrank was truncated and is read again from its
// start; a file whose identity changed was rotated: the rest of the old one
// (now "<spool>.1") comes first. Used from one thread at a time.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

class spool_follower {
 public:
  using sink = std::function<void(const std::string& line)>;

  // Only what is spooled from now on is handed on.
  spool_follower(std::string path, sink to);

  void poll();

 private:
  void start(uint64_t id);
  void drain(const std::string& path);

  std::string path_;
  sink sink_;
  bool known_ = false;
  uint64_t id_ = 0;
  uint64_t offset_ = 0;
  std::string partial_;  // a line not yet complete
};
