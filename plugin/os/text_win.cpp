// UTF-16 to the ANSI code page. Characters the code page lacks become its
// default character, as WideCharToMultiByte does without flags.
#include <windows.h>

#include <cstring>

#include "core/alloc.h"
#include "os/os.h"

char* wide_to_ansi_dup(const uint16_t* text) {
  if (text == nullptr) return nullptr;
  char buffer[1024];
  int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(text), -1, buffer, 1024, nullptr, nullptr);
  if (n <= 0 || n >= 1024) return nullptr;  // with its terminator the text must fit 1023 bytes
  char* copy = static_cast<char*>(cp_malloc(static_cast<size_t>(n)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, buffer, static_cast<size_t>(n));
  return copy;
}
