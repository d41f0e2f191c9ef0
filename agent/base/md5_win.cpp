// File MD5 on Windows: ReadFile in large blocks into a BCrypt MD5 hash. The
// algorithm provider is opened once (a function-local static: thread-safe
// initialisation) and kept for the life of the process. Files are opened
// with every share flag so that hashing never gets in a writer's way.
#include <windows.h>

#include <bcrypt.h>

#include <memory>
#include <new>

#include "md5_file.h"

namespace kivbase {

namespace {

struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  DWORD object_size = 0;
  NTSTATUS status = 0;
  Provider() {
    status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(status)) {
      DWORD got = 0;
      status = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                                 sizeof object_size, &got, 0);
    }
  }
};

const Provider& provider() {
  static Provider p;
  return p;
}

uint32_t status_code(NTSTATUS s) { return static_cast<uint32_t>(s); }

}  // namespace

uint32_t md5_of_file(const char* path, unsigned char* buf, size_t buf_size, unsigned char digest[16],
                     const char** what) {
  const Provider& p = provider();
  if (!BCRYPT_SUCCESS(p.status)) {
    *what = "BCryptOpenAlgorithmProvider";
    return status_code(p.status);
  }
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *what = "CreateFileA";
    return static_cast<uint32_t>(GetLastError());
  }
  std::unique_ptr<UCHAR[]> object(new (std::nothrow) UCHAR[p.object_size]);
  BCRYPT_HASH_HANDLE hash = nullptr;
  uint32_t rc = 0;
  NTSTATUS s;
  if (!object) {
    *what = "allocate";
    rc = ERROR_NOT_ENOUGH_MEMORY;
  } else if (!BCRYPT_SUCCESS(s = BCryptCreateHash(p.alg, &hash, object.get(), p.object_size, nullptr, 0, 0))) {
    *what = "BCryptCreateHash";
    rc = status_code(s);
  }
  DWORD chunk = buf_size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf_size);
  while (rc == 0) {
    DWORD n = 0;
    if (!ReadFile(file, buf, chunk, &n, nullptr)) {
      *what = "ReadFile";
      rc = static_cast<uint32_t>(GetLastError());
    } else if (n == 0) {
      if (!BCRYPT_SUCCESS(s = BCryptFinishHash(hash, digest, 16, 0))) {
        *what = "BCryptFinishHash";
        rc = status_code(s);
      }
      break;
    } else if (!BCRYPT_SUCCESS(s = BCryptHashData(hash, buf, n, 0))) {
      *what = "BCryptHashData";
      rc = status_code(s);
    }
  }
  if (hash != nullptr) BCryptDestroyHash(hash);
  CloseHandle(file);
  return rc;
}

}  // namespace kivbase
