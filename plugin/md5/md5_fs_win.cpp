// Windows side of the MD5 file-system seam: _stat64 (64-bit size and times;
// st_ctime is the creation time there) and MoveFileExA without
// MOVEFILE_REPLACE_EXISTING.
#include <windows.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "md5/md5_fs.h"

int32_t md5_fs_stat(const char* path, md5_file_status* out) {
  struct _stat64 st{};
  if (path == nullptr || out == nullptr) return EINVAL;
  if (::_stat64(path, &st) != 0) return errno;
  out->size = static_cast<int64_t>(st.st_size);
  out->mtime = static_cast<int64_t>(st.st_mtime);
  out->ctime = static_cast<int64_t>(st.st_ctime);
  return 0;
}

int32_t md5_fs_move_aside(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  if (::MoveFileExA(from, to, 0) != 0) return 0;
  return static_cast<int32_t>(::GetLastError());
}
