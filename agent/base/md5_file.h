// MD5 of a file's content, one implementation per OS (md5_linux.cpp over
// OpenSSL EVP, md5_win.cpp over BCrypt). The file is streamed through the
// caller's buffer in large reads; nothing of ours touches single bytes.
// Any thread; the Windows algorithm provider is opened once and shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivbase {

// 0 and the 16-byte digest, or the OS error code with the name of the step
// that failed in *what.
uint32_t md5_of_file(const char* path, unsigned char* buf, size_t buf_size, unsigned char digest[16],
                     const char** what);

}  // namespace kivbase
