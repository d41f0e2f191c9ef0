#include "e2e_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "child_process.h"

namespace itest {

namespace fs = std::filesystem;

std::string unique_token() {
  std::random_device rd;
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Two random draws fill 64 bits and the clock is mixed in; the halves are then folded into 32
  // bits, whose 8 hex digits and terminator fill `text`.
  const uint64_t mixed = (static_cast<uint64_t>(rd()) << 32 | rd()) ^ now;
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(mixed ^ (mixed >> 32)));
  return text;
}

int place_product_files(const std::string& bin, std::string* failed) {
  const std::string from = self_dir();
  // Here -1 comes back with *failed untouched; only a file that could not be placed sets it.
  if (from.empty()) return -1;
  int placed = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (!is_product_file(name)) continue;
    if (!place_file(e.path().string(), (fs::path(bin) / name).string())) {
      if (failed != nullptr) *failed = name;
      return -1;
    }
    ++placed;
  }
  return placed;
}

std::map<std::string, uint64_t> ctl_status(const std::string& caphost, const std::string& out_file, int timeout_ms) {
  std::map<std::string, uint64_t> counters;
  std::error_code ec;
  // start appends, so output of an earlier call would be parsed along with the new.
  fs::remove(out_file, ec);
  child c = start(caphost, {"ctl", "status"}, out_file);
  if (c.handle == 0) return counters;
  if (wait_exit(c, timeout_ms) != 0) {
    // Needed after a timeout; after a non-zero exit the handle is already 0 and this does nothing.
    kill(c);
    return counters;
  }
  std::ifstream in(out_file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // Skips lines such as "0 recv_succ" and those with nothing after the colon.
    if (colon == std::string::npos || colon + 1 >= line.size()) continue;
    try {
      // stoull skips leading blanks, so "exec_event: 0" and "self_events:0" both parse.
      counters[line.substr(0, colon)] = std::stoull(line.substr(colon + 1));
    } catch (const std::exception&) {
      // not a counter line
    }
  }
  return counters;
}

namespace {
// `path` from byte `from` to its end; "" when it cannot be read.
std::string read_from(const std::string& path, uint64_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return std::string();
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

std::string log_follower::next() {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path_, ec);
  std::string text;
  // A file shorter than what was already read must be a new one. With offset 900 and size 100,
  // ".1" is read from byte 900 and the new file from 0.
  if (!ec && size < offset_) {
    // Rotated since the last call: the rest of the old file is ".1" now.
    text = read_from(path_ + ".1", offset_);
    offset_ = 0;
  }
  const std::string fresh = read_from(path_, offset_);
  // Advances by what was read, not by `size`, as the writer may have added lines in between.
  offset_ += fresh.size();
  // Oldest first: the kept piece may be completed by the rotated file's rest.
  text = partial_ + text + fresh;
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) {
    partial_ = text;
    return std::string();
  }
  // "a\nb" returns "a\n" and keeps "b" for the next call.
  partial_ = text.substr(end + 1);
  text.resize(end + 1);
  return text;
}

std::string file_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string log_with_rotated(const std::string& path) {
  std::string all;
  for (int n = 9; n >= 1; --n) all += file_content(path + "." + std::to_string(n));
  return all + file_content(path);
}

}  // namespace itest
