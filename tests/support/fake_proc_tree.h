// A /proc tree made by the test, read by the Linux process primitives in
// place of the system's while it lives: a new directory under /tmp, put in
// place as the primitives' root on construction, the real /proc back and
// the directory removed on destruction. One at a time; test thread only,
// while no plug-in thread reads a process.
#pragma once

#include <cstdint>
#include <string>

namespace kivtest {

class FakeProcTree {
 public:
  FakeProcTree();
  ~FakeProcTree();
  FakeProcTree(const FakeProcTree&) = delete;
  FakeProcTree& operator=(const FakeProcTree&) = delete;

  // <root>/<pid>/<name> holding `content` byte for byte (the pid's
  // directory made when it is missing).
  void file(uint32_t pid, const std::string& name, const std::string& content);
  // <root>/<pid>/<name> a symbolic link to `target`.
  void link(uint32_t pid, const std::string& name, const std::string& target);

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace kivtest
