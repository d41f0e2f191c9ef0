// INI files: sections, "key = value" lines, comments and blanks.
//
// Only a regular file of at most 1 MiB is read, and its open never blocks:
// a FIFO, a device, a directory or a larger file in its place gives null
// with the OS error set, so a bad file can neither hang nor swell the caller.
//
// A loaded file is an immutable map of section -> key -> value owned by the
// handle; lookups on one handle may run from several threads. Lines are read
// whole, whatever their length. Keys and values are trimmed of blanks; a line
// starting with ';' or '#' is a comment; the last duplicate key wins; a line
// that is neither a section, a pair nor a comment is skipped with a log line.
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "kivbase.h"
#include "sys.h"

struct ini_handle {
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections;
};

namespace {

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

constexpr uint64_t kMaxIniBytes = 1u << 20;

// The next line of `rest` without its '\n' (the last may lack one); false
// when nothing is left.
bool next_line(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  size_t nl = rest.find('\n');
  line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return true;
}

}  // namespace

KIV_EXTERN_C ini_handle_t* ini_file_load(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  auto* h = new (std::nothrow) ini_handle;
  if (h == nullptr) return nullptr;
  try {
    std::string content;
    bool missing = false;
    if (uint32_t err = kivbase::sys::read_regular_file(path, kMaxIniBytes, content, missing)) {
      delete h;
      if (missing) {
        error_output(3, "kivbase", __LINE__, "ini: cannot open %s", path);
      } else {
        error_output(1, "kivbase", __LINE__, "ini: %s not read (a regular file of at most 1 MiB only), error %u",
                     path, err);
      }
      kivbase::sys::set_last_error(err);
      return nullptr;
    }
    std::string section;
    int number = 0;
    std::string_view rest = content, line;
    while (next_line(rest, line)) {
      std::string_view text = line;
      if (number == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte-order mark
      ++number;
      text = trim(text);
      if (text.empty() || text[0] == ';' || text[0] == '#') continue;
      if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) {
          error_output(1, "kivbase", __LINE__, "ini: %s:%d: unterminated section", path, number);
          continue;
        }
        section = std::string(trim(text.substr(1, close - 1)));
        h->sections[section];
        continue;
      }
      size_t eq = text.find('=');
      if (eq == std::string_view::npos) {
        error_output(1, "kivbase", __LINE__, "ini: %s:%d: line skipped", path, number);
        continue;
      }
      std::string_view key = trim(text.substr(0, eq));
      std::string_view value = trim(text.substr(eq + 1));
      if (key.empty()) {
        error_output(1, "kivbase", __LINE__, "ini: %s:%d: empty key", path, number);
        continue;
      }
      h->sections[section][std::string(key)] = std::string(value);
    }
  } catch (const std::bad_alloc&) {
    delete h;
    error_output(1, "kivbase", __LINE__, "ini: out of memory reading %s", path);
    return nullptr;
  }
  return h;
}

KIV_EXTERN_C const char* ini_file_get(ini_handle_t* handle, const char* section, const char* key) {
  if (handle == nullptr || section == nullptr || key == nullptr) return nullptr;
  auto s = handle->sections.find(std::string_view(section));
  if (s == handle->sections.end()) return nullptr;
  auto k = s->second.find(std::string_view(key));
  if (k == s->second.end()) return nullptr;
  return k->second.c_str();
}

KIV_EXTERN_C void ini_file_free(ini_handle_t* handle) { delete handle; }
