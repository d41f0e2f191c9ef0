// Shared test support: the log sink dispatcher and temporary program trees.
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kiv_testing.h"

namespace kivtest {

namespace fs = std::filesystem;

namespace {

// One sink for the whole process, fanning each entry out to every live capture.
std::mutex g_captures_mu;
std::vector<LogCapture*> g_captures;  // guarded by g_captures_mu

// Holds g_captures_mu for the whole pass, so no capture can leave the list while its add is
// running. Null source or message text is stored as "".
void sink(void*, int32_t level, const char* source, int32_t line, const char* message) {
  std::lock_guard<std::mutex> lock(g_captures_mu);
  for (LogCapture* c : g_captures) {
    c->add({level, source != nullptr ? source : "", line, message != nullptr ? message : ""});
  }
}

}  // namespace

// The sink is set and removed outside g_captures_mu: a sink call holds the
// log's sink lock while it takes g_captures_mu, so the opposite order could
// deadlock against a thread that is logging.
LogCapture::LogCapture() {
  bool first;
  {
    std::lock_guard<std::mutex> lock(g_captures_mu);
    g_captures.push_back(this);
    // Only the capture that takes the list from none to one installs the sink; a nested one finds
    // a size of 2 and just joins the list.
    first = g_captures.size() == 1;
  }
  if (first) kiv_log_set_sink(sink, nullptr);
}

LogCapture::~LogCapture() {
  bool last;
  {
    // Waits for a sink pass in progress. Once the entry is erased, no later pass can reach this
    // object, so its members can be destroyed.
    std::lock_guard<std::mutex> lock(g_captures_mu);
    g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
    last = g_captures.empty();
  }
  if (last) kiv_log_set_sink(nullptr, nullptr);
}

void LogCapture::add(Entry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

// Takes no lock here: count locks mu_, which is not recursive.
bool LogCapture::contains(std::string_view substr) const { return count(substr) > 0; }

// Counts messages, not occurrences: "a b a" adds 1 for "a". An empty substr matches every entry.
size_t LogCapture::count(std::string_view substr) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.message.find(substr) != std::string::npos;
  }));
}

// One single entry has to meet all three conditions; source is compared whole, substr may be any
// part of the message.
bool LogCapture::contains_at(int level, std::string_view source, std::string_view substr) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.level == level && e.source == source && e.message.find(substr) != std::string::npos;
  });
}

std::vector<std::string> LogCapture::messages(std::string_view source) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    // An empty source selects everything, so entries logged without a source cannot be asked for
    // on their own.
    if (source.empty() || e.source == source) out.push_back(e.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

TempProgramDir::TempProgramDir(size_t min_root_size) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::ostringstream name;
  name << "kivtest-" << std::hex << rd() << '-' << counter.fetch_add(1) << '-'
       << std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path root = fs::temp_directory_path() / name.str();
  const size_t size = root.string().size();
  // The padding extends the last path component, as += adds no separator. A 40-byte root with a
  // minimum of 100 gets 60 letters.
  if (size < min_root_size) root += std::string(min_root_size - size, 'p');
  fs::create_directories(root / "bin");
  root_ = root.string();
  bin_ = (root / "bin").string();
  // Copied because the pointer from getenv may not survive the set_env below. had_old_ tells a
  // variable set to "" from one that was not set.
  if (const char* old = std::getenv("KIV_PROGRAM_DIR")) {
    had_old_ = true;
    old_ = old;
  }
  set_env("KIV_PROGRAM_DIR", bin_.c_str());
}

// Puts back the value found at construction, so overlapping directories must be dropped in reverse
// order: the inner one restores the outer one's bin, the outer one the original.
TempProgramDir::~TempProgramDir() {
  if (had_old_) {
    set_env("KIV_PROGRAM_DIR", old_.c_str());
  } else {
    unset_env("KIV_PROGRAM_DIR");
  }
  // With an error code, remove_all reports a file it cannot delete without throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Process 4242 with the name "cap" gives "4242 cap ", the time in seconds and a line break.
std::string live_module_line(std::string_view name) {
  return std::to_string(own_pid()) + " " + std::string(name) + " " + std::to_string(std::time(nullptr)) + "\n";
}

std::string TempProgramDir::path(std::string_view rel_to_root) const {
  // relative_path drops a leading slash, so "/etc/x" lands in root/etc/x; joining an absolute path
  // would replace the root.
  return (fs::path(root_) / fs::path(std::string(rel_to_root)).relative_path()).make_preferred().string();
}

void TempProgramDir::write_file(std::string_view rel, std::string_view content) const {
  fs::path p(path(rel));
  fs::create_directories(p.parent_path());
  // Binary mode keeps line breaks as given on Windows; an existing file is replaced.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempProgramDir::read_file(std::string_view rel) const {
  std::ifstream in(fs::path(path(rel)), std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kivtest
