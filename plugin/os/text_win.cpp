// Texts on Windows: UTF-16 to the ANSI code page (characters the code page
// lacks become its default character, as WideCharToMultiByte does without
// flags) or to UTF-8, as the encoding setting says; texts are cut at whole
// characters of the one or the other.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "os/os.h"

namespace {

bool is_pair(const uint16_t* text, size_t units, size_t i) {
  return text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
}

int to_ansi(const uint16_t* text, size_t units, char* out, size_t size) {
  return WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(text), static_cast<int>(units), out,
                             static_cast<int>(size), nullptr, nullptr);
}

// A text too long for the field: character by character (a surrogate pair
// is one), as many as fit.
text_fit ansi_prefix(const uint16_t* text, size_t units, char* field, size_t size) {
  size_t out = 0;
  for (size_t i = 0; i < units;) {
    size_t step = is_pair(text, units, i) ? 2 : 1;
    char bytes[8];
    int n = to_ansi(text + i, step, bytes, sizeof(bytes));
    if (n <= 0) break;
    if (out + static_cast<size_t>(n) + 1 > size) break;
    std::memcpy(field + out, bytes, static_cast<size_t>(n));
    out += static_cast<size_t>(n);
    i += step;
  }
  field[out] = 0;
  return text_fit::cut;
}

text_fit ansi_field(const uint16_t* text, size_t units, char* field, size_t size) {
  if (units == 0) {
    field[0] = 0;
    return text_fit::whole;
  }
  int n = to_ansi(text, units, field, size - 1);
  if (n > 0) {
    field[n] = 0;
    return text_fit::whole;
  }
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) return ansi_prefix(text, units, field, size);
  field[0] = 0;
  return text_fit::failed;
}

bool acp_lead_byte(unsigned char byte) { return IsDBCSLeadByteEx(CP_ACP, byte) != FALSE; }

}  // namespace

size_t os_text_whole_prefix(const char* text, size_t max_bytes) {
  if (os_text_encoding() == text_encoding::utf8) return utf8_whole_prefix(text, max_bytes);
  return code_page_whole_prefix(text, max_bytes, acp_lead_byte);
}

void os_plugin_text_field(char* field, size_t field_size, const char* text) {
  if (os_text_encoding() == text_encoding::utf8) {
    utf8_valid_text_field(text, field, field_size);
  } else {
    text_copy_whole(field, field_size, text);
  }
}

text_fit wide_to_field(const uint16_t* text, size_t units, char* field, size_t size) {
  if (text == nullptr || field == nullptr || size == 0 || units > 0x7FFFFFFF) return text_fit::failed;
  if (os_text_encoding() == text_encoding::utf8) return utf16_to_utf8_field(text, units, field, size);
  return ansi_field(text, units, field, size);
}

char* narrow_to_text_dup(const char* text) {
  if (text == nullptr) return nullptr;
  if (os_text_encoding() == text_encoding::ansi) return cp_strdup(text);
  size_t length = std::strlen(text);
  if (length == 0) return cp_strdup("");
  if (length > 0x0FFFFFFF) return nullptr;
  // A byte of the code page gives at most one UTF-16 unit, a unit at most
  // three bytes of UTF-8.
  auto* wide = static_cast<uint16_t*>(cp_malloc(length * sizeof(uint16_t)));
  if (wide == nullptr) return nullptr;
  int units = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), reinterpret_cast<LPWSTR>(wide),
                                  static_cast<int>(length));
  char* copy = nullptr;
  if (units > 0) {
    size_t size = static_cast<size_t>(units) * 3 + 1;
    copy = static_cast<char*>(cp_malloc(size));
    if (copy != nullptr) utf16_to_utf8_field(wide, static_cast<size_t>(units), copy, size);
  }
  free(wide);
  return copy;
}
