// The Linux process reader over a fake /proc root of arbitrary files: for
// two pids, stat, cmdline, status and sessionid each missing, a directory or
// a file of any bytes, exe and cwd each missing or a link to any target.
//
// Oracle: every text a read gives is terminated within its buffer and valid
// UTF-8. The command line read into a field large enough for all of it
// gives back the argument vector (each argument made valid UTF-8) when split
// by the quoting rules it is joined with; into the record's field it is the
// longest whole-character prefix of that. The current directory and image
// path are the link targets made valid UTF-8 (the path only whole, the
// directory cut like the command line). A parent read gives a pid of 0 or
// more, a logon match the session asked for.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cap_process_api.h"
#include "fuzz_support.h"
#include "os/os.h"
#include "os/reader_linux.h"
#include "plugin_fixture.h"
#include "process/system_read.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;
constexpr uint32_t kPids[] = {100, 2001};

void put_file(const fs::path& path, FuzzedDataProvider& in, size_t max) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return;  // missing
    case 1:
      fs::create_directory(path);
      return;
    default: {
      const std::string bytes = in.ConsumeRandomLengthString(max);
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
}

// A link target of any bytes but zero, or none; the target as written.
bool put_link(const fs::path& path, FuzzedDataProvider& in, std::string* target) {
  if (in.ConsumeIntegralInRange<int>(0, 4) == 0) return false;
  std::string t = in.ConsumeRandomLengthString(1500);
  t = t.c_str();
  // Long targets, cheaply: the input repeats a piece.
  const size_t repeat = in.ConsumeIntegralInRange<size_t>(1, 8);
  std::string full;
  for (size_t i = 0; i < repeat && full.size() + t.size() < 4000; ++i) full += t;
  if (full.empty()) return false;
  if (symlink(full.c_str(), path.c_str()) != 0) return false;
  *target = full;
  return true;
}

// The argument vector from a command line joined with the quoting of the
// reader: white space outside quotes separates arguments, 2n backslashes
// before a quote are n and the quote opens or closes, 2n+1 are n and a
// literal quote, other backslashes are literal.
std::vector<std::string> split_command_line(const std::string& s) {
  std::vector<std::string> args;
  size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || !space(s[i]))) {
      if (s[i] == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        arg += s[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

// The arguments of a raw cmdline file as the reader takes them: trailing
// zeros dropped, then split at each zero; each made valid UTF-8.
std::vector<std::string> raw_arguments(std::string raw) {
  while (!raw.empty() && raw.back() == 0) raw.pop_back();
  std::vector<std::string> args;
  if (raw.empty()) return args;
  size_t start = 0;
  for (;;) {
    const size_t end = raw.find('\0', start);
    args.push_back(fuzz::valid_utf8(raw.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::string read_all(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void check_field(const char* field, size_t size, const char* what) {
  FUZZ_CHECK(fuzz::terminated(field, size), "%s not terminated in its %zu bytes", what, size);
  FUZZ_CHECK(fuzz::well_formed_utf8(field), "%s not valid UTF-8", what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fuzz_init();
  kivtest::fresh_context();
  char tmpl[] = "/tmp/fuzz_proc_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_root = tmpl;
  os_linux_set_proc_root(g_root.c_str());
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::error_code ec;
  for (uint32_t pid : kPids) fs::remove_all(fs::path(g_root) / std::to_string(pid), ec);
  std::string exe_target[2], cwd_target[2];
  bool has_exe[2] = {}, has_cwd[2] = {};
  for (int k = 0; k < 2; ++k) {
    const fs::path dir = fs::path(g_root) / std::to_string(kPids[k]);
    fs::create_directory(dir);
    put_file(dir / "stat", in, 256);
    put_file(dir / "cmdline", in, 4096);
    put_file(dir / "status", in, 512);
    put_file(dir / "sessionid", in, 24);
    has_exe[k] = put_link(dir / "exe", in, &exe_target[k]);
    has_cwd[k] = put_link(dir / "cwd", in, &cwd_target[k]);
  }
  const process_reader* reader = os_real_reader();
  const uint32_t session = in.ConsumeIntegral<uint32_t>();

  for (int k = 0; k < 2; ++k) {
    const uint32_t pid = kPids[k];
    const fs::path dir = fs::path(g_root) / std::to_string(pid);

    process_info record{};
    record.pid = static_cast<int32_t>(pid);
    record.ppid = -7;
    const int32_t rc = system_read_process(reader, record.pid, &record);
    check_field(record.path, sizeof(record.path), "path");
    check_field(record.cmdline, sizeof(record.cmdline), "cmdline");
    check_field(record.cur_path, sizeof(record.cur_path), "cur_path");
    check_field(record.user_name, sizeof(record.user_name), "user_name");
    FUZZ_CHECK(record.ppid == -7 || record.ppid >= 0, "parent %d", record.ppid);

    uint32_t ppid = 0xFFFFFFFFu;
    if (reader->get_process_parentid(pid, &ppid) == 0) {
      FUZZ_CHECK(ppid <= 0x7FFFFFFFu, "parent %u", ppid);
    }

    // The image path: the link target whole, or made valid and cut at a
    // whole character and told as changed, or nothing when there is no link.
    char image[1025];
    const int32_t image_rc = reader->image_path(pid, image, sizeof(image));
    if (image_rc >= 0) {
      check_field(image, sizeof(image), "image path");
      FUZZ_CHECK(has_exe[k], "an image path without a link");
      const std::string valid = fuzz::valid_utf8(exe_target[k]);
      const bool exact = valid == exe_target[k] && exe_target[k].size() < sizeof(image);
      FUZZ_CHECK(image_rc == (exact ? 0 : kOsPathChanged), "image path told %s", image_rc == 0 ? "whole" : "changed");
      FUZZ_CHECK(std::string(image) == fuzz::cut_utf8(valid, sizeof(image) - 1), "not the image path");
    } else {
      FUZZ_CHECK(!has_exe[k], "a link that was not read");
    }

    // The command line, whole in a large field and cut in the record's.
    std::vector<char> big(1 << 16);
    const os_text_read whole = reader->command_line(pid, big.data(), static_cast<uint32_t>(big.size()));
    const bool file_readable = fs::is_regular_file(dir / "cmdline", ec);
    const std::vector<std::string> args = file_readable ? raw_arguments(read_all(dir / "cmdline"))
                                                        : std::vector<std::string>{};
    if (whole.status == os_text_status::read) {
      check_field(big.data(), big.size(), "command line");
      FUZZ_CHECK(split_command_line(big.data()) == args, "the command line does not give back its arguments");
      char field[1025];
      FUZZ_CHECK(reader->command_line(pid, field, sizeof(field)).status == os_text_status::read, "read once only");
      FUZZ_CHECK(std::string(field) == fuzz::cut_utf8(big.data(), sizeof(field) - 1), "not the cut command line");
      if (rc == 0) FUZZ_CHECK(std::string(record.cmdline) == fuzz::cut_utf8(big.data(), 1023), "record cmdline");
    } else {
      FUZZ_CHECK(args.empty(), "a command line with arguments was not read");
      FUZZ_CHECK(rc == -1, "a read without a command line succeeded");
    }

    // The current directory, cut like the command line.
    char cwd[1025];
    if (reader->current_dir(pid, cwd, sizeof(cwd)).status == os_text_status::read) {
      check_field(cwd, sizeof(cwd), "current directory");
      FUZZ_CHECK(has_cwd[k] && std::string(cwd) == fuzz::cut_utf8(fuzz::valid_utf8(cwd_target[k]), 1024),
                 "not the current directory");
    } else {
      FUZZ_CHECK(!has_cwd[k], "a current directory link was not read");
    }
    char* dup = os_current_dir_dup(pid);
    if (dup != nullptr) {
      FUZZ_CHECK(std::strlen(dup) <= 1022 && fuzz::well_formed_utf8(dup), "the event's directory copy");
      std::free(dup);
    }

    // The user name, into buffers of every size the plug-in uses and some smaller.
    for (uint32_t n : {1u, 2u, 5u, 33u, 1024u}) {
      std::vector<char> user(n, 'x');
      if (reader->user_name(pid, user.data(), n) == 0) {
        check_field(user.data(), n, "user name");
        FUZZ_CHECK(user[0] != 0, "an empty user name read");
      }
    }
  }

  uint32_t login_id = 0xAAAA, login_type = 0xBBBB;
  if (reader->get_logon_session_info(session, &login_id, &login_type) == 0) {
    FUZZ_CHECK(login_id == session && login_type == 2, "session %u gave %u/%u", session, login_id, login_type);
    FUZZ_CHECK(session != 0 && session != 0xFFFFFFFFu, "an unset session matched");
  } else {
    FUZZ_CHECK(login_id == 0xAAAA && login_type == 0xBBBB, "a failed logon search changed its outputs");
  }
  return 0;
}
