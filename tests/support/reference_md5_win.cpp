/*
 * Hashes the buffer through a BCrypt provider and hash object, and returns an empty string if any
 * step fails.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "reference_md5.h"

namespace kivtest {

std::string reference_md5(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // BCrypt returns an NTSTATUS, where a negative value means failure.
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) return {};
  std::string result;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[16];
  if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0) {
    bool ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                             static_cast<ULONG>(data.size()), 0) >= 0 &&
              BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    // Destroyed on success and failure alike, and before the provider it was created from is
    // closed.
    BCryptDestroyHash(hash);
    if (ok) {
      char hex[33];
      for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
      result.assign(hex, 32);
    }
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return result;
}

}  // namespace kivtest
