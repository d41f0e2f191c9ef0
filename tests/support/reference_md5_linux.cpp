/*
 * Hashes the buffer with OpenSSL's one-shot EVP_Digest and formats the digest as hex.
 */
#include <openssl/evp.h>

#include <cstdio>

#include "reference_md5.h"

namespace kivtest {

std::string reference_md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) return {};
  char hex[33];
  // Each terminator is overwritten by the next pair; the last lands in hex[32].
  for (unsigned int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
}

}  // namespace kivtest
