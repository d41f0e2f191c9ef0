// Windows side of the digest seam: a BCrypt SHA-256, its provider opened
// once and kept for the life of the process, the hash object left to the
// provider (no buffer of ours).
#include <windows.h>

#include <bcrypt.h>
#include <errno.h>

#include <climits>

#include "os/digest.h"

namespace {

struct sha256_provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
  sha256_provider() { status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0); }
};

// Opened on first use (thread-safe initialisation).
const sha256_provider& provider() {
  static sha256_provider p;
  return p;
}

}  // namespace

int32_t os_sha256(const void* data, size_t size, uint8_t out[kSha256Size], const char** what) {
  *what = "BCryptOpenAlgorithmProvider";
  if ((data == nullptr && size != 0) || out == nullptr) return EINVAL;
  const sha256_provider& p = provider();
  if (!BCRYPT_SUCCESS(p.status)) return static_cast<int32_t>(p.status);
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS s = BCryptCreateHash(p.alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(s)) {
    *what = "BCryptCreateHash";
    return static_cast<int32_t>(s);
  }
  // BCryptHashData takes at most ULONG_MAX bytes a call.
  const auto* at = static_cast<const UCHAR*>(data);
  size_t left = size;
  while (BCRYPT_SUCCESS(s) && left > 0) {
    const ULONG n = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
    s = BCryptHashData(hash, const_cast<PUCHAR>(at), n, 0);
    if (!BCRYPT_SUCCESS(s)) *what = "BCryptHashData";
    at += n;
    left -= n;
  }
  if (BCRYPT_SUCCESS(s)) {
    s = BCryptFinishHash(hash, out, static_cast<ULONG>(kSha256Size), 0);
    if (!BCRYPT_SUCCESS(s)) *what = "BCryptFinishHash";
  }
  BCryptDestroyHash(hash);
  return BCRYPT_SUCCESS(s) ? 0 : static_cast<int32_t>(s);
}
