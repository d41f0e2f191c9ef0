// Source the base library shares with the other stand-ins' Windows code
// (header only: nothing here is part of the base library's interface).
// Included by Windows files only.
#pragma once

#include <windows.h>

namespace kivbase_shared {

// How long a replacing rename waits for readers to close the target: far
// longer than any read of a small file takes.
inline constexpr ULONGLONG kReplaceWaitMs = 2000;

// Renames `from` over `to`. A rename cannot replace a file that any handle
// holds open (Wine refuses it whatever the share flags): try again, first at
// once, then every few milliseconds, up to kReplaceWaitMs. FALSE with the
// last error set when it did not succeed.
inline BOOL move_replacing(const char* from, const char* to) {
  const ULONGLONG start = GetTickCount64();
  for (DWORD pause = 0;; pause = pause < 8 ? pause + 1 : pause) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return TRUE;
    const DWORD e = GetLastError();
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || GetTickCount64() - start >= kReplaceWaitMs) {
      SetLastError(e);
      return FALSE;
    }
    Sleep(pause);
  }
}

}  // namespace kivbase_shared
