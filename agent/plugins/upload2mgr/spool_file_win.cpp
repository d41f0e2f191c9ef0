#include <windows.h>

#include <new>

#include "spool_file.h"

namespace spool_os {

struct file {
  HANDLE handle;
};

file* open_append(const char* path, uint32_t* err) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = GetLastError();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *err = ERROR_CANT_ACCESS_FILE;
    CloseHandle(h);
    return nullptr;
  }
  auto* f = new (std::nothrow) file{h};
  if (f == nullptr) {
    CloseHandle(h);
    *err = ERROR_OUTOFMEMORY;
  }
  return f;
}

int64_t size(file* f) {
  LARGE_INTEGER n{};
  if (!GetFileSizeEx(f->handle, &n)) return -1;
  return n.QuadPart;
}

bool read_at(file* f, int64_t offset, char* out, size_t n) {
  while (n > 0) {
    OVERLAPPED at{};
    // The offset is split into 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // ReadFile counts in a DWORD, so a larger request goes in pieces of at most 256 MiB.
    const DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(f->handle, out, want, &got, &at) || got == 0) return false;
    out += got;
    offset += got;
    n -= got;
  }
  return true;
}

bool truncate(file* f, int64_t length) {
  LARGE_INTEGER to{};
  to.QuadPart = length;
  // SetEndOfFile cuts at the current pointer, so the move must come first.
  return SetFilePointerEx(f->handle, to, nullptr, FILE_BEGIN) && SetEndOfFile(f->handle);
}

bool append(file* f, const char* data, size_t n) {
  while (n > 0) {
    LARGE_INTEGER end{};
    // A new handle starts at offset 0; without this seek the write would overwrite the oldest
    // lines.
    if (!SetFilePointerEx(f->handle, end, nullptr, FILE_END)) return false;
    const DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    DWORD put = 0;
    if (!WriteFile(f->handle, data, want, &put, nullptr) || put == 0) return false;
    data += put;
    n -= put;
  }
  return true;
}

bool close(file* f) {
  const bool ok = CloseHandle(f->handle) != 0;
  // The record goes even when CloseHandle fails, so f is invalid afterwards either way.
  delete f;
  return ok;
}

bool keep_open() { return false; }

bool still_at(file* /*f*/, const char* /*path*/, int64_t* /*size*/) { return false; }

}  // namespace spool_os
