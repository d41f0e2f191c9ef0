#include "record_queue.h"

#include <utility>

#include "kivbase.h"

namespace etw {

bool record_queue::push(proc_record&& record) {
  if (records_.size() < max_) {
    records_.push_back(std::move(record));
    return true;
  }
  uint64_t left_out = 0;
  if (!loss_lines_.pass(&left_out)) return false;
  if (left_out == 0) {
    error_output(0, kSource, __LINE__, "record queue full, records lost");
  } else {
    // left_out counts the losses not logged; the one at hand is added, so 4 left out print as 5.
    error_output(0, kSource, __LINE__, "record queue full, records lost (%llu since the last line)",
                 static_cast<unsigned long long>(left_out + 1));
  }
  return false;
}

proc_record record_queue::pop() {
  proc_record record = std::move(records_.front());
  records_.pop_front();
  return record;
}

void record_queue::take_all(std::deque<proc_record>* out) {
  out->clear();
  out->swap(records_);
}

}  // namespace etw
