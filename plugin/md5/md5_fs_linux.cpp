// Linux side of the MD5 file-system seam: stat(2) (64-bit on x86-64) and
// renameat2 with RENAME_NOREPLACE.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "md5/md5_fs.h"

int32_t md5_fs_stat(const char* path, md5_file_status* out) {
  return md5_fs_stat_with<struct stat>([](const char* p, struct stat* st) { return ::stat(p, st); }, path, out);
}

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
