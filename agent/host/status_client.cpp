#include "status_client.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "host_files.h"
#include "host_os.h"

namespace status_client {

std::string new_tag() {
  uint64_t bits = 0;
  try {
    std::random_device device;
    bits = (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
  }
  bits ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
  bits ^= static_cast<uint64_t>(host_os::self_pid()) << 40;
  char tag[17];
  snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(bits));
  return tag;
}

status_file read_status_file(const std::string& path, const std::string& tag, std::string& text) {
  std::string whole;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return status_file::missing;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) whole.append(buf, n);
  fclose(f);
  const std::string last = "request: " + tag + "\n";
  if (whole.size() < last.size() || whole.compare(whole.size() - last.size(), last.size(), last) != 0) {
    return status_file::stale;
  }
  const size_t start = whole.size() - last.size();
  if (start != 0 && whole[start - 1] != '\n') return status_file::stale;
  text = whole.substr(0, start);
  return status_file::current;
}

std::map<std::string, uint64_t> counters_of(const std::string& text) {
  std::map<std::string, uint64_t> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon + 1 >= line.size()) continue;
    size_t digit = colon + 1;
    while (digit < line.size() && line[digit] == ' ') ++digit;
    uint64_t value = 0;
    bool number = digit < line.size();
    for (size_t i = digit; i < line.size() && number; ++i) {
      number = line[i] >= '0' && line[i] <= '9';
      value = value * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    if (number) out[line.substr(0, colon)] = value;
  }
  return out;
}

bool current_counters(std::map<std::string, uint64_t>& out) {
  const std::string path = program_path(kStatusFile);
  for (int attempt = 0; attempt < kStatusTries; ++attempt) {
    const std::string tag = new_tag();
    std::string reply, error, text;
    if (host_os::ipc_request(kEndpoint, "status " + tag + "\n", reply, error) != host_os::ipc_result::ok) return false;
    if (reply.rfind("0 ", 0) != 0) return false;
    switch (read_status_file(path, tag, text)) {
      case status_file::current:
        out = counters_of(text);
        return true;
      case status_file::missing:
        return false;
      case status_file::stale:
        break;  // overtaken by another request, or not written: ask again
    }
  }
  return false;
}

}  // namespace status_client
