/*
 * Polls a file by path and passes its finished lines to a callback, reading on from a remembered
 * byte offset. poll compares the file's id and size with the remembered ones to pick where to
 * resume, then drain reads until nothing more comes.
 */
#include "spool_follower.h"

#include <utility>

#include "host_os.h"

spool_follower::spool_follower(std::string path, sink to) : path_(std::move(path)), sink_(std::move(to)) {
  const host_os::file_state s = host_os::stat_file(path_.c_str());
  if (s.exists) {
    known_ = true;
    id_ = s.id;
    offset_ = s.size;
  }
}

void spool_follower::poll() {
  const host_os::file_state now = host_os::stat_file(path_.c_str());
  if (!now.exists) return;
  const uint64_t id = now.id;
  if (!known_) {
    start(id);
  } else if (id != id_) {
    const std::string rotated = path_ + ".1";
    const host_os::file_state old = host_os::stat_file(rotated.c_str());
    // Must precede start, which discards the offset and partial line still needed here.
    if (old.exists && old.id == id_) drain(rotated);
    start(id);
  } else if (now.size < offset_) {
    start(id);
  }
  drain(path_);
}

void spool_follower::start(uint64_t id) {
  known_ = true;
  id_ = id;
  offset_ = 0;
  partial_.clear();
}

void spool_follower::drain(const std::string& path) {
  for (;;) {
    const int64_t n = host_os::read_file_from(path.c_str(), offset_, 1u << 20, partial_);
    if (n <= 0) break;
    offset_ += static_cast<uint64_t>(n);
    size_t begin = 0;
    for (size_t nl; (nl = partial_.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      sink_(partial_.substr(begin, nl - begin + 1));
    }
    // After "ab\ncd" only "cd" stays, for the next read to complete.
    partial_.erase(0, begin);
  }
}
