/*
 * Compiles the pattern once in the constructor and turns a std::regex_error into an invalid state,
 * which both match methods check first.
 */
#include "text_pattern.h"

#include <regex>

namespace kivtest {

struct TextPattern::impl {
  std::regex re;
  bool valid = false;
};

TextPattern::TextPattern(const std::string& pattern) : impl_(std::make_unique<impl>()) {
  try {
    impl_->re = std::regex(pattern);
    impl_->valid = true;
  } catch (const std::regex_error&) {
    impl_->valid = false;
  }
}

// Defined here because unique_ptr needs the complete impl to delete it.
TextPattern::~TextPattern() = default;

bool TextPattern::valid() const { return impl_->valid; }

bool TextPattern::full_match(const std::string& text, std::vector<std::string>* groups) const {
  if (!impl_->valid) return false;
  std::smatch m;
  if (!std::regex_match(text, m, impl_->re)) return false;
  // Left untouched when nothing matches. For "a(b)?" on "a" the result is "a" and "".
  if (groups != nullptr) {
    groups->clear();
    for (const auto& g : m) groups->push_back(g.matched ? g.str() : std::string());
  }
  return true;
}

bool TextPattern::search(const std::string& text) const { return impl_->valid && std::regex_search(text, impl_->re); }

}  // namespace kivtest
