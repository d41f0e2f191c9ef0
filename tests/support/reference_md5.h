// An MD5 for tests, computed in one call by the platform's crypto library
// (OpenSSL on Linux, BCrypt on Windows) over a whole buffer: independent of
// the base library's streaming, buffering and hex formatting.
#pragma once

#include <string>

namespace kivtest {

// 32 lower-case hexadecimal characters; "" if the crypto library fails.
std::string reference_md5(const std::string& data);

}  // namespace kivtest
