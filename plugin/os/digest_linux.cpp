// Linux side of the digest seam: OpenSSL's one-shot EVP digest.
#include <errno.h>
#include <openssl/evp.h>

#include "os/digest.h"

int32_t os_sha256(const void* data, size_t size, uint8_t out[kSha256Size], const char** what) {
  *what = "EVP_Digest";
  if ((data == nullptr && size != 0) || out == nullptr) return EINVAL;
  unsigned int len = 0;
  // OpenSSL wants a non-null pointer even for no bytes.
  static const uint8_t kNothing = 0;
  // Fetched once and kept for the process's life: the digest named by
  // EVP_sha256() is looked up in the providers again at every use.
  static const EVP_MD* const kSha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  if (EVP_Digest(size == 0 ? &kNothing : data, size, out, &len, kSha256, nullptr) != 1) return EIO;
  return len == kSha256Size ? 0 : EIO;
}
