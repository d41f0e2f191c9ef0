// A JSON text written in one pass, byte for byte as cJSON prints it
// unformatted: the same escapes in strings (the two-character ones, \u00xx
// in lower-case hex for the other control characters, every other byte as
// it stands) and the same forms of numbers. It lets the upload stage write
// the uploaded object with the event's message inside it as a string,
// escaped a second time on the way, without making, printing and escaping
// again a tree of items.
//
// The text grows in memory from cJSON's allocator (cJSON_malloc, so its
// hooks see it); once an allocation fails the writer adds nothing more and
// take() gives null. One writer belongs to one thread; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

class json_text {
 public:
  json_text() = default;
  json_text(const json_text&) = delete;
  json_text& operator=(const json_text&) = delete;
  ~json_text();

  // From here on (until string_end) every byte written is escaped as the
  // content of a JSON string: a JSON text inside a string value.
  void string_begin();
  void string_end();

  // Syntax as it stands ('{', ',', ...), through the current escaping.
  void put(char c);
  // A key and its colon; a string value; a number value.
  void key(const char* name);
  void string(const char* text);
  void number(double value);

  // The text, terminated, to be released with cJSON_free; null when memory
  // ran out on the way. The writer is empty afterwards.
  char* take();

 private:
  void append(const char* bytes, size_t n);
  void escaped(const char* text);

  char* buffer_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
  bool in_string_ = false;
};
