// CRC-32 over zlib (the IEEE polynomial, zlib's and PNG's).
#include <zlib.h>

#include "kivbase.h"

KIV_EXTERN_C uint32_t dravek_crc32(const void* buf, uint32_t len) {
  if (buf == nullptr || len == 0) return 0;
  return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(buf), static_cast<uInt>(len)));
}
