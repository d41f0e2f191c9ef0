// Libraries on Windows: a bare name is looked for in the program directory
// first (loaded with its dependencies searched beside it), then through the
// system's search. The cause of a failure stays in GetLastError(): logging in
// between saves and restores it.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "kivbase.h"
#include "paths.h"

namespace {

void* fail(const char* what, const char* name) {
  DWORD err = GetLastError();
  error_output(3, "kivbase", __LINE__, "%s %s fail, error %lu", what, name, static_cast<unsigned long>(err));
  SetLastError(err);
  return nullptr;
}

}  // namespace

KIV_EXTERN_C void* dll_open(const char* file) {
  if (file == nullptr || *file == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return fail("dll_open", "(none)");
  }
  HMODULE h = nullptr;
  try {
    std::string name = file;
    if (name.find_first_of("\\/") == std::string::npos) {
      std::string dir = kivbase::program_dir();
      if (!dir.empty()) {
        std::string local = dir + "\\" + name;
        // Found in the program directory: that one or nothing.
        if (GetFileAttributesA(local.c_str()) != INVALID_FILE_ATTRIBUTES) {
          h = LoadLibraryExA(local.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
          return h != nullptr ? static_cast<void*>(h) : fail("dll_open", file);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  h = LoadLibraryA(file);
  return h != nullptr ? static_cast<void*>(h) : fail("dll_open", file);
}

KIV_EXTERN_C void* dll_get_addr(void* handle, const char* symbol) {
  if (handle == nullptr || symbol == nullptr || *symbol == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return fail("dll_get_addr", symbol != nullptr ? symbol : "(none)");
  }
  FARPROC proc = GetProcAddress(static_cast<HMODULE>(handle), symbol);
  if (proc == nullptr) return fail("dll_get_addr", symbol);
  void* addr;
  static_assert(sizeof addr == sizeof proc);
  std::memcpy(&addr, &proc, sizeof addr);
  return addr;
}

KIV_EXTERN_C int32_t dll_close(void* handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!FreeLibrary(static_cast<HMODULE>(handle))) {
    fail("dll_close", "");
    return -1;
  }
  return 0;
}
