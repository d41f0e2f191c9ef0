// The digest part of the OS seam: SHA-256 of a buffer in memory, from the
// OS's own cryptographic library (digest_linux.cpp, digest_win.cpp). No
// state of the plug-in; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSha256Size = 32;

// The SHA-256 of the `size` bytes at `data` (null only with size 0) into
// `out`. 0 with `out` filled; otherwise the failed call's error code (never
// 0), with its name in *what, and `out` undefined.
int32_t os_sha256(const void* data, size_t size, uint8_t out[kSha256Size], const char** what);
