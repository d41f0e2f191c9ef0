// Shared test support: log capture, temporary program directories and
// environment helpers. Used by every test executable; keep it generic.
//
// LogCapture: any number may be alive at once (nested or not); all receive
// every entry logged while they live, from any thread. Its members are
// thread-safe. TempProgramDir changes the process environment: make and drop
// it on the test's own thread while no other thread reads the variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivtest {

void set_env(const char* name, const char* value);
void unset_env(const char* name);
// This test process's id.
uint32_t own_pid();
// A line of the module registry that module_walk takes as live: this
// process's pid, `name` and the current time, with its line break.
std::string live_module_line(std::string_view name);

class LogCapture {
 public:
  struct Entry {
    int level;
    std::string source;
    int line;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const;
  // Whether any message contains substr.
  bool contains(std::string_view substr) const;
  // How many messages contain substr.
  size_t count(std::string_view substr) const;
  bool contains_at(int level, std::string_view source, std::string_view substr) const;
  // The messages, all or those of one source.
  std::vector<std::string> messages(std::string_view source = {}) const;
  void clear();

  // Called by the installed sink for each entry.
  void add(Entry entry);

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

class TempProgramDir {
 public:
  // The root's path is padded to at least `min_root_size` bytes.
  explicit TempProgramDir(size_t min_root_size = 0);
  ~TempProgramDir();
  TempProgramDir(const TempProgramDir&) = delete;
  TempProgramDir& operator=(const TempProgramDir&) = delete;

  const std::string& root() const { return root_; }
  const std::string& bin() const { return bin_; }
  // root + rel, with the platform's separators.
  std::string path(std::string_view rel_to_root) const;
  // Writes a file under root, making its directories.
  void write_file(std::string_view rel, std::string_view content) const;
  // The file's content, "" when it cannot be read.
  std::string read_file(std::string_view rel) const;

 private:
  std::string root_;
  std::string bin_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace kivtest
