// File MD5 on Linux: read(2) in large blocks into OpenSSL's EVP digest.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "md5_file.h"

namespace kivbase {

// Feeds the file to the digest block by block until end of file or a nonzero rc; once the file is
// open, both ends share one cleanup. Failed EVP calls are reported as ENOMEM or EIO.
uint32_t md5_of_file(const char* path, unsigned char* buf, size_t buf_size, unsigned char digest[16],
                     const char** what) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *what = "open";
    return static_cast<uint32_t>(errno);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint32_t rc = 0;
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    *what = "EVP_DigestInit_ex";
    rc = ENOMEM;
  }
  while (rc == 0) {
    ssize_t n = ::read(fd, buf, buf_size);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; rc is still 0, so the loop reads
      // again.
      if (errno == EINTR) continue;
      *what = "read";
      rc = static_cast<uint32_t>(errno);
    } else if (n == 0) {
      // An empty file comes here on the first read and gets the MD5 of no bytes.
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != 16) {
        *what = "EVP_DigestFinal_ex";
        rc = EIO;
      }
      break;
    } else if (EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) != 1) {
      *what = "EVP_DigestUpdate";
      rc = EIO;
    }
  }
  // ctx may be null here, which EVP_MD_CTX_free accepts.
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return rc;
}

}  // namespace kivbase
