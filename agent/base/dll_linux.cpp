// Libraries on Linux: dlopen with RTLD_NOW | RTLD_LOCAL. A trailing ".dll"
// is read as ".so", and a bare name is looked for in the program directory
// before the system's search. Failure causes, for kiv_last_error(): EINVAL
// (bad argument), ENOENT (no such library), ENOEXEC (found but not
// loadable), ENOSYS (no such symbol), EIO (dlclose failed).
#include <dlfcn.h>
#include <errno.h>

#include <new>
#include <string>

#include "kivbase.h"
#include "paths.h"
#include "sys.h"

namespace {

bool ends_with_dll(const std::string& s) {
  if (s.size() < 4) return false;
  const char* tail = s.c_str() + s.size() - 4;
  return tail[0] == '.' && (tail[1] | 0x20) == 'd' && (tail[2] | 0x20) == 'l' && (tail[3] | 0x20) == 'l';
}

void* open_or_fail(const char* file, const std::string& name) {
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h != nullptr) return h;
  const char* why = dlerror();
  std::string text = why != nullptr ? why : "unknown error";
  kivbase::sys::set_last_error(text.find("No such file") != std::string::npos ? ENOENT : ENOEXEC);
  error_output(3, "kivbase", __LINE__, "dll_open %s fail: %s", file, text.c_str());
  return nullptr;
}

}  // namespace

KIV_EXTERN_C void* dll_open(const char* file) {
  if (file == nullptr || *file == '\0') {
    kivbase::sys::set_last_error(EINVAL);
    error_output(3, "kivbase", __LINE__, "dll_open: no file name");
    return nullptr;
  }
  try {
    std::string name = file;
    if (ends_with_dll(name)) name.replace(name.size() - 4, 4, ".so");
    if (name.find('/') == std::string::npos) {
      std::string dir = kivbase::program_dir();
      if (!dir.empty()) {
        std::string local = dir + "/" + name;
        // Found in the program directory: that one or nothing, never a
        // same-named library from elsewhere.
        if (kivbase::sys::file_exists(local)) return open_or_fail(file, local);
      }
    }
    return open_or_fail(file, name);
  } catch (const std::bad_alloc&) {
    kivbase::sys::set_last_error(ENOMEM);
    return nullptr;
  }
}

KIV_EXTERN_C void* dll_get_addr(void* handle, const char* symbol) {
  if (handle == nullptr || symbol == nullptr || *symbol == '\0') {
    kivbase::sys::set_last_error(EINVAL);
    error_output(3, "kivbase", __LINE__, "dll_get_addr: bad arguments");
    return nullptr;
  }
  dlerror();  // a null symbol value is not an error by itself
  void* addr = dlsym(handle, symbol);
  if (addr == nullptr) {
    const char* why = dlerror();
    kivbase::sys::set_last_error(ENOSYS);
    error_output(3, "kivbase", __LINE__, "dll_get_addr %s fail: %s", symbol, why != nullptr ? why : "null symbol");
  }
  return addr;
}

KIV_EXTERN_C int32_t dll_close(void* handle) {
  if (handle == nullptr) {
    kivbase::sys::set_last_error(EINVAL);
    return -1;
  }
  if (dlclose(handle) != 0) {
    const char* why = dlerror();
    kivbase::sys::set_last_error(EIO);
    error_output(3, "kivbase", __LINE__, "dll_close fail: %s", why != nullptr ? why : "unknown error");
    return -1;
  }
  return 0;
}
