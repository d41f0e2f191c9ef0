// The parts of caphost's OS layer that are the same on every OS.
#include "host_os.h"

namespace host_os {

// Reads one reply line through a caller's callback and turns digests into text. Whatever follows
// the first newline in the last chunk is dropped, so a connection serves one reply; a stream that
// ends before a newline counts as io_error.
ipc_result read_reply_line(read_some_fn read_some, void* connection, std::string& reply, std::string& error) {
  reply.clear();
  char buf[256];
  while (reply.find('\n') == std::string::npos) {
    const int64_t n = read_some(connection, buf, sizeof buf, error);
    if (n < 0) return ipc_result::io_error;
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  const size_t nl = reply.find('\n');
  if (nl == std::string::npos) {
    error = "no reply line";
    return ipc_result::io_error;
  }
  reply.resize(nl);
  return ipc_result::ok;
}

std::string md5_hex(const unsigned char* digest) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    // High half first: byte 0x3f gives "3", then "f".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

}  // namespace host_os
