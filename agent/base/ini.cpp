// INI files: sections, "key = value" lines, comments and blanks.
//
// A loaded file is an immutable map of section -> key -> value owned by the
// handle; lookups on one handle may run from several threads. Lines are read
// whole, whatever their length. Keys and values are trimmed of blanks; a line
// starting with ';' or '#' is a comment; the last duplicate key wins; a line
// that is neither a section, a pair nor a comment is skipped with a log line.
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "kivbase.h"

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

bool read_line(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

}  // namespace

KIV_EXTERN_C ini_handle_t* ini_file_load(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    error_output(3, "kivbase", __LINE__, "ini: cannot open %s", path);
    return nullptr;
  }
  auto* h = new (std::nothrow) ini_handle;
  if (h == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  try {
    std::string line;
    std::string section;
    int number = 0;
    bool first = true;
    while (read_line(f, line)) {
      ++number;
      std::string_view text = line;
      if (first && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte-order mark
      first = false;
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
    std::fclose(f);
    delete h;
    error_output(1, "kivbase", __LINE__, "ini: out of memory reading %s", path);
    return nullptr;
  }
  std::fclose(f);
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
