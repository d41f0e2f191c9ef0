// Windows side of the MD5 file-system seam: _stat64 (64-bit size and times;
// st_ctime is the creation time there) and MoveFileExA without
// MOVEFILE_REPLACE_EXISTING.
#include <windows.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "md5/md5_fs.h"

int32_t md5_fs_stat(const char* path, md5_file_status* out) {
  return md5_fs_stat_with<struct _stat64>([](const char* p, struct _stat64* st) { return ::_stat64(p, st); }, path,
                                          out);
}

int32_t md5_fs_move_aside(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  if (::MoveFileExA(from, to, 0) != 0) return 0;
  return static_cast<int32_t>(::GetLastError());
}
