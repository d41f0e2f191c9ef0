// Linux side of the MD5 file-system seam: stat(2) (64-bit on x86-64),
// open(2) with O_NONBLOCK and fstat(2) before any read, OpenSSL's EVP MD5,
// mkdir(2) with the mode it is to keep, realpath(3), lstat(2), access(2), and renameat2
// with RENAME_NOREPLACE.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/guard.h"
#include "os/md5_fs.h"

namespace {

constexpr size_t kReadBlock = 256 * 1024;

// Reads the open regular file `fd` into a new MD5 digest, at most `limit` bytes.
int32_t hash_descriptor(int fd, int64_t limit, unsigned char digest[16], const char** what) {
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(kReadBlock));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int32_t rc = 0;
  if (buf == nullptr || ctx == nullptr) {
    *what = "malloc";
    rc = ENOMEM;
  } else if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    *what = "EVP_DigestInit_ex";
    rc = EIO;
  }
  int64_t total = 0;
  while (rc == 0) {
    ssize_t n = ::read(fd, buf, kReadBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      *what = "read";
      rc = errno;
    } else if (n == 0) {
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != 16) {
        *what = "EVP_DigestFinal_ex";
        rc = EIO;
      }
      break;
    } else if ((total += n) > limit) {
      *what = "read";
      rc = kMd5FsTooBig;
    } else if (EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) != 1) {
      *what = "EVP_DigestUpdate";
      rc = EIO;
    }
  }
  EVP_MD_CTX_free(ctx);
  std::free(buf);
  return rc;
}

}  // namespace

namespace {

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

void status_of(const struct stat& st, md5_file_status* out) {
  out->size = static_cast<int64_t>(st.st_size);
  out->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  out->ctime = static_cast<int64_t>(st.st_ctim.tv_sec);
  out->regular = S_ISREG(st.st_mode);
  out->device = static_cast<uint64_t>(st.st_dev);
  out->file_id = static_cast<uint64_t>(st.st_ino);
  out->mtime_ns = nanoseconds(st.st_mtim);
  out->ctime_ns = nanoseconds(st.st_ctim);
}

// Whether the opened file is the one the caller took the status of (no
// expectation: any file is).
bool is_expected(const struct stat& st, const md5_file_status* expect, md5_fs_match match) {
  if (expect == nullptr) return true;
  md5_file_status opened{};
  status_of(st, &opened);
  return md5_fs_matches(opened, *expect, match);
}

}  // namespace

int32_t md5_fs_stat(const char* path, md5_file_status* out) {
  if (path == nullptr || out == nullptr) return EINVAL;
  struct stat st{};
  if (::stat(path, &st) != 0) return errno;
  status_of(st, out);
  return 0;
}


bool md5_fs_path_is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }

int32_t md5_fs_hash(const char* path, int64_t limit, const md5_file_status* expect, unsigned char digest[16],
                    const char** what, md5_fs_match match) {
  *what = "open";
  if (path == nullptr || digest == nullptr) return EINVAL;
  // O_NONBLOCK: opening a FIFO without a writer (or a device) returns at
  // once; it changes nothing for a regular file.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st{};
  int32_t rc = 0;
  if (::fstat(fd, &st) != 0) {
    *what = "fstat";
    rc = errno;
  } else if (!S_ISREG(st.st_mode)) {
    *what = "fstat";
    rc = kMd5FsNotRegular;
  } else if (!is_expected(st, expect, match)) {
    *what = "fstat";
    rc = kMd5FsChanged;
  } else if (static_cast<int64_t>(st.st_size) > limit) {
    *what = "fstat";
    rc = kMd5FsTooBig;
  } else {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    rc = hash_descriptor(fd, limit, digest, what);
  }
  ::close(fd);
  return rc;
}

int32_t md5_fs_sqlite_name(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr) return -1;
  size_t n = std::strlen(path);
  if (n >= size) return -1;
  std::memcpy(out, path, n + 1);
  return 0;
}

namespace {

int32_t make_parent_dirs(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return 0;  // the current or the root directory
  std::string dir(path, static_cast<size_t>(slash - path));
  // Each prefix ending before a '/', then the whole: the umask can only take
  // more away from 0755, never give others the right to write.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string prefix = at == std::string::npos ? dir : dir.substr(0, at);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

int32_t md5_fs_make_parent_dirs(const char* path) {
  if (path == nullptr) return EINVAL;
  // The names are made in std::strings: out of memory is a directory not made.
  return guarded("md5_fs_make_parent_dirs", ENOMEM, [path] { return make_parent_dirs(path); });
}

int32_t md5_fs_resolve_dir(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr || size == 0) return EINVAL;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return EINVAL;  // the database's name is always a full path
  const std::string dir = slash == path ? std::string("/") : std::string(path, static_cast<size_t>(slash - path));
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return errno;
  const std::string whole = (std::strcmp(resolved, "/") == 0 ? std::string() : std::string(resolved)) + slash;
  std::free(resolved);
  if (whole.size() >= size) return ENAMETOOLONG;
  std::memcpy(out, whole.c_str(), whole.size() + 1);
  return 0;
}

md5_fs_entry md5_fs_entry_at(const char* path) {
  struct stat st {};
  if (path == nullptr || ::lstat(path, &st) != 0) return md5_fs_entry::none;
  return S_ISREG(st.st_mode) ? md5_fs_entry::regular : md5_fs_entry::other;
}

bool md5_fs_writable(const char* path) { return path != nullptr && ::access(path, W_OK) == 0; }

int32_t md5_fs_move_aside(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing
  // target just the same, then the old name goes.
  if (::link(from, to) != 0) return errno;
  if (::unlink(from) != 0) return errno;
  return 0;
}
