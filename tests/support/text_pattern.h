// Regular expressions (ECMAScript syntax) for tests, compiled once per
// pattern. The one user of <regex> in the tests, so that its template code
// is built in one translation unit only (see tests/CMakeLists.txt). Thread
// safe: a pattern is only read after construction.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kivtest {

class TextPattern {
 public:
  // A pattern that does not compile matches nothing.
  explicit TextPattern(const std::string& pattern);
  ~TextPattern();
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  bool valid() const;
  // Whether all of `text` matches; `groups` gets the whole match and then
  // each group's text ("" for a group that took no part).
  bool full_match(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // Whether the pattern matches somewhere in `text`.
  bool search(const std::string& text) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kivtest
