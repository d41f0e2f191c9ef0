#include "fake_reader.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "os/os.h"
#include "swapped_calls.h"

namespace kivtest {

namespace {
std::atomic<FakeReader*> g_fake{nullptr};

// Copies `text` into `buffer` of `size` bytes when it fits with its
// terminator; false otherwise (buffer untouched).
bool copy_fit(const std::string& text, char* buffer, size_t size) {
  if (text.size() + 1 > size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}
// Copies the longest prefix of whole UTF-8 characters of `text` that fits
// `buffer` of `size` bytes with the terminator, as the real primitives keep
// a long command line or directory.
void copy_cut(const std::string& text, char* buffer, size_t size) {
  size_t n = text.size() < size ? text.size() : size - 1;
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}
// The user name of `p` into `buffer` of `size` bytes: whole, or with
// user_cut its longest prefix of whole UTF-8 characters that fits.
bool copy_user(const FakeProcess& p, char* buffer, size_t size) {
  if (p.user.empty()) return false;
  if (!p.user_cut) return copy_fit(p.user, buffer, size);
  size_t n = p.user.size() < size ? p.user.size() : size - 1;
  while (n > 0 && n < p.user.size() && (static_cast<unsigned char>(p.user[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, p.user.data(), n);
  buffer[n] = 0;
  return true;
}
}  // namespace

struct FakeReader::Impl {
  // Runs `fn` on the process of `pid` under the lock, counting the call of
  // `name`; false when there is no fake reader or no such process.
  template <typename Fn>
  static bool with(const char* name, uint32_t pid, Fn fn) {
    FakeReader* self = g_fake.load(std::memory_order_acquire);
    if (self == nullptr) return false;
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->calls_[name];
    if (!self->read_allowed(name)) return false;
    if (pid == 0 || pid == 4) return false;
    for (const FakeProcess& p : self->processes_) {
      if (static_cast<uint32_t>(p.pid) == pid) return fn(p);
    }
    return false;
  }

  // Only the full read asks: its calls are counted as the reads begun.
  static bool pid_in_range(int32_t) {
    FakeReader* self = g_fake.load(std::memory_order_acquire);
    if (self == nullptr) return false;
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->calls_["read_process_info"];
    return true;
  }

  // A parent that cannot be read is logged, as the real primitives do.
  static int32_t get_process_parentid(uint32_t pid, uint32_t* ppid) {
    bool ok = with("get_process_parentid", pid, [&](const FakeProcess& p) {
      if (!p.parent_readable) return false;
      *ppid = static_cast<uint32_t>(p.ppid);
      return true;
    });
    if (!ok) CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "OpenProcess fail");
    return ok ? 0 : -1;
  }

  static int32_t image_path(uint32_t pid, char* buffer, uint32_t size) {
    bool ok = with("image_path", pid, [&](const FakeProcess& p) { return copy_fit(p.path, buffer, size); });
    return ok ? 0 : -1;
  }

  // An empty text is one the process does not give.
  static os_text_read text(const char* name, uint32_t pid, std::string FakeProcess::*field,
                           bool FakeProcess::*unconverted, char* out, uint32_t size) {
    os_text_read result{os_text_status::unreadable, 0};
    with(name, pid, [&](const FakeProcess& p) {
      if ((p.*field).empty() || out == nullptr || size == 0) return false;
      if (p.*unconverted) {
        out[0] = 0;
        result = {os_text_status::unconverted, kFakeConversionError};
        return false;
      }
      copy_cut(p.*field, out, size);
      result = {os_text_status::read, 0};
      return true;
    });
    return result;
  }

  static os_text_read command_line(uint32_t pid, char* field, uint32_t size) {
    return text("command_line", pid, &FakeProcess::cmdline, &FakeProcess::cmdline_unconverted, field, size);
  }

  static int32_t user_name(uint32_t pid, char* buffer, uint32_t size) {
    bool ok = with("user_name", pid, [&](const FakeProcess& p) { return copy_user(p, buffer, size); });
    return ok ? 0 : -1;
  }

  static os_text_read current_dir(uint32_t pid, char* field, uint32_t size) {
    return text("current_dir", pid, &FakeProcess::cwd, &FakeProcess::cwd_unconverted, field, size);
  }

  static int32_t get_logon_session_info(uint32_t session_id, uint32_t* login_id, uint32_t* login_type) {
    FakeReader* self = g_fake.load(std::memory_order_acquire);
    if (self == nullptr) return -1;
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->calls_["get_logon_session_info"];
    if (!self->read_allowed("get_logon_session_info")) return -1;
    if (session_id == 0) return -1;
    for (const FakeProcess& p : self->processes_) {
      if (p.session_id == session_id) {
        *login_id = p.login_id;
        *login_type = p.login_type;
        return 0;
      }
    }
    return -1;
  }

  // Like Windows, the fake tells no status of an image file unless the
  // process has one: images are hashed by their path.
  static int32_t image_status(uint32_t pid, md5_file_status* out) {
    FakeReader* self = g_fake.load(std::memory_order_acquire);
    if (self == nullptr) return kOsNoImageStatus;
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (const FakeProcess& p : self->processes_) {
      if (static_cast<uint32_t>(p.pid) == pid && p.image_known) {
        *out = p.image;
        return 0;
      }
    }
    return kOsNoImageStatus;
  }
  static int32_t image_live_name(uint32_t, char*, uint32_t) { return -1; }

  static constexpr process_reader table = {pid_in_range, get_process_parentid,   image_path,   command_line,
                                           user_name,    current_dir,            get_logon_session_info,
                                           image_status, image_live_name};
};

FakeReader::FakeReader() {
  g_fake.store(this, std::memory_order_release);
  swap_reader(&Impl::table);
}

FakeReader::~FakeReader() {
  swap_reader(nullptr);
  g_fake.store(nullptr, std::memory_order_release);
}

void FakeReader::add(const FakeProcess& process) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (FakeProcess& p : processes_) {
    if (p.pid == process.pid) {
      p = process;
      return;
    }
  }
  processes_.push_back(process);
}

void FakeReader::remove(int32_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(processes_, [pid](const FakeProcess& p) { return p.pid == pid; });
}

void FakeReader::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  processes_.clear();
}

int FakeReader::calls(std::string_view fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(fn);
  return it == calls_.end() ? 0 : it->second;
}

int FakeReader::total_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int total = 0;
  for (const auto& entry : calls_) total += entry.second;
  return total;
}

void FakeReader::reset_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

bool FakeReader::read_allowed(const char* name) {
  if (failing_) return false;
  if (reads_left_ < 0) return true;
  if (reads_left_-- > 0) return true;
  failing_ = fail_persists_;
  failed_call_ = name;
  return false;
}

void FakeReader::fail_once(int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_left_ = n < 0 ? -1 : n;
  fail_persists_ = false;
  failing_ = false;
  failed_call_.clear();
}

void FakeReader::fail_after(int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_left_ = n < 0 ? -1 : n;
  fail_persists_ = true;
  failing_ = false;
  failed_call_.clear();
}

void FakeReader::fail_reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_left_ = -1;
  fail_persists_ = false;
  failing_ = false;
  failed_call_.clear();
}

std::string FakeReader::failed_call() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_call_;
}

bool FakeReader::failure_pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_left_ >= 0;
}

}  // namespace kivtest
