// The bounded queue of records between the stand-in's source and its
// delivery thread. Beyond `max` waiting records a new one is lost; each
// loss is logged, limited, since a callback that stops taking records makes
// every later record a loss: the first line at once, then at most one a
// second saying how many records were lost since the line before.
//
// Not locked: the stand-in's state mutex (etw.cpp) guards a queue.
#pragma once

#include <cstddef>
#include <deque>

#include "etw_source.h"
#include "line_limit.h"

namespace etw {

class record_queue {
 public:
  explicit record_queue(size_t max) : max_(max) {}

  // Appends `record`; false, the record lost, when `max` records wait.
  bool push(proc_record&& record);
  bool empty() const { return records_.empty(); }
  // Takes out the oldest record; the queue must not be empty.
  proc_record pop();
  // Takes out every waiting record, oldest first, into *out (emptied first).
  void take_all(std::deque<proc_record>* out);

 private:
  const size_t max_;
  std::deque<proc_record> records_;
  kiv_stand_in::line_limit loss_lines_;
};

}  // namespace etw
