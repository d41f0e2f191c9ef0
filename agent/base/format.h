// The formatter behind str_snprintf and error_output: printf's conversions
// plus "%I64d/u/x" (64-bit), "%I32..." and "%I..." (pointer-sized), "%S"
// (a 16-bit UTF-16 text) and "%C" (one UTF-16 unit), printed the same way on
// every platform. Wide texts ("%S", "%ls", "%C", "%lc") come out as UTF-8;
// broken surrogates become U+FFFD. A precision on a wide text bounds the code
// units read, so an unterminated text with a precision is safe. "%n" writes
// nothing. A null "%s"/"%S" prints "(null)". Unknown conversions are copied
// as they stand, consuming no argument.
//
// Pure function of its arguments: any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace kivbase {

// Writes at most size - 1 bytes and a terminator (nothing when size is 0) and
// gives the full length of the formatted text.
size_t format_to(char* buf, size_t size, const char* format, va_list args);

}  // namespace kivbase
