// get_file_md5: argument checks, the read buffer and the hexadecimal text
// around the per-OS digest of md5_file.h.
#include <memory>
#include <new>

#include "kivbase.h"
#include "md5_file.h"

namespace {

// Writes a file's digest as 32 lowercase hex digits into the caller's buffer. Each failure goes to
// error_output and returns -1, leaving an empty string in out if it has room.
constexpr size_t kReadBlock = 1024 * 1024;

}  // namespace

KIV_EXTERN_C int32_t get_file_md5(const char* path, char* out, int32_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  // 33 is two digits for each of 16 bytes plus the terminator.
  if (path == nullptr || *path == '\0' || out == nullptr || size < 33) {
    error_output(1, "kivbase", __LINE__, "get_file_md5: bad arguments (path %s, size %d)",
                 path != nullptr ? path : "(null)", static_cast<int>(size));
    return -1;
  }
  // With nothrow, a failed allocation gives null instead of an exception.
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kReadBlock]);
  if (!buf) {
    error_output(1, "kivbase", __LINE__, "get_file_md5: out of memory");
    return -1;
  }
  unsigned char digest[16];
  const char* what = "";
  uint32_t err = kivbase::md5_of_file(path, buf.get(), kReadBlock, digest, &what);
  if (err != 0) {
    error_output(3, "kivbase", __LINE__, "get_file_md5: %s %s fail, error %u", what, path, err);
    return -1;
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // High half first: digest[0] of 0xA7 gives out[0] 'a' and out[1] '7'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[32] = '\0';
  return 0;
}
