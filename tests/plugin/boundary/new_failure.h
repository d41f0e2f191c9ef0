// The C++ library's allocations made to fail: this test executable replaces
// the global operator new and new[] with ones that, once armed, throw
// std::bad_alloc at the n-th call made on the arming thread (the nothrow
// forms give null), once. Other threads never fail. The plug-in's objects
// and the library are linked into the executable, so every std::string and
// container of theirs allocates here.
#pragma once

#include <cstdint>

namespace kivtest {

// Made before the operation, it arms the n-th allocation of the calling
// thread; finish() after the operation disarms and says whether the n-th
// allocation came (and failed).
class NewFailurePoint {
 public:
  explicit NewFailurePoint(int64_t n);
  ~NewFailurePoint();
  NewFailurePoint(const NewFailurePoint&) = delete;
  NewFailurePoint& operator=(const NewFailurePoint&) = delete;

  bool finish();

 private:
  bool finished_ = false;
  bool reached_ = false;
};

}  // namespace kivtest
