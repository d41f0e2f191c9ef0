// Program-directory paths: "@" expansion and lexical normalisation.
#include "paths.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kivbase.h"
#include "sys.h"

namespace kivbase {

namespace {

// Turns a caller's path into a normalised one by text alone, without asking the file system
// whether it exists or is a link. The C entry point checks its buffer and input, then calls
// expand_path, which puts the program directory in place of a leading "@" and hands the joined
// text to normalize_path. That function splits off a root or drive prefix first, then resolves the
// remaining components on a stack and joins them again.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string normalize_path(std::string_view in, bool windows_style, char sep) {
  auto is_sep = [windows_style](char c) { return c == '/' || (windows_style && c == '\\'); };
  std::string prefix;
  bool absolute = false;
  bool sep_after_prefix = false;  // "\\server\share" needs one before the first component
  size_t i = 0;
  if (windows_style && in.size() >= 2 && is_sep(in[0]) && is_sep(in[1])) {
    prefix.assign(2, sep);
    i = 2;
    for (int part = 0; part < 2; ++part) {  // server, then share
      size_t start = i;
      while (i < in.size() && !is_sep(in[i])) ++i;
      prefix.append(in.substr(start, i - start));
      if (part == 0) prefix.push_back(sep);
      while (i < in.size() && is_sep(in[i])) ++i;
    }
    absolute = true;
    sep_after_prefix = true;
  } else if (windows_style && in.size() >= 2 && is_alpha(in[0]) && in[1] == ':') {
    // A drive without a separator after it is relative to that drive's current directory, so
    // "C:..\x" keeps its ".." while "C:\..\x" becomes "C:\x".
    prefix = in.substr(0, 2);
    i = 2;
    if (i < in.size() && is_sep(in[i])) {
      prefix.push_back(sep);
      absolute = true;
    }
  } else if (!in.empty() && is_sep(in[0])) {
    prefix.assign(1, sep);
    absolute = true;
  }

  std::vector<std::string_view> parts;
  while (i < in.size()) {
    while (i < in.size() && is_sep(in[i])) ++i;
    size_t start = i;
    while (i < in.size() && !is_sep(in[i])) ++i;
    std::string_view part = in.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be cancelled by the next one: "../../a" stays as it is, while
      // "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out = prefix;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || sep_after_prefix) out.push_back(sep);
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string program_dir() {
  const char* env = std::getenv("KIV_PROGRAM_DIR");
  if (env != nullptr && *env != '\0') return env;
  return sys::executable_dir();
}

bool expand_path(std::string_view in, std::string& out) {
  if (in.empty()) return false;
  std::string joined;
  if (in[0] == '@') {
    // "@" is the program directory as a whole component: "@x" is "<dir>/x".
    joined = program_dir();
    if (joined.empty()) return false;
    // A doubled or trailing separator from this join vanishes in normalisation, so "@/x" and "@x"
    // give the same path and "@" alone gives the directory itself.
    joined.push_back(sys::separator());
    joined.append(in.substr(1));
  } else {
    joined = in;
  }
  out = normalize_path(joined, sys::windows_paths(), sys::separator());
  return true;
}

}  // namespace kivbase

KIV_EXTERN_C int32_t dirutils_path_transform(const char* in, char* out, uint32_t size) {
  if (out == nullptr || size == 0) {
    error_output(1, "kivbase", __LINE__, "dirutils_path_transform: no output buffer");
    return -1;
  }
  // From here on a failed call leaves an empty string, not stale text, in the caller's buffer.
  out[0] = '\0';
  if (in == nullptr || *in == '\0') {
    error_output(1, "kivbase", __LINE__, "dirutils_path_transform: empty path");
    return -1;
  }
  std::string result;
  try {
    if (!kivbase::expand_path(in, result)) {
      error_output(1, "kivbase", __LINE__, "dirutils_path_transform: %s: program directory unknown", in);
      return -1;
    }
  } catch (const std::bad_alloc&) {
    error_output(1, "kivbase", __LINE__, "dirutils_path_transform: out of memory");
    return -1;
  }
  // size() leaves out the terminating NUL, so an equal size is already too small: a result of 8
  // bytes needs a buffer of 9.
  if (result.size() >= size) {
    error_output(1, "kivbase", __LINE__, "dirutils_path_transform: %s: result of %u bytes does not fit %u", in,
                 static_cast<unsigned>(result.size()), size);
    return -1;
  }
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}
