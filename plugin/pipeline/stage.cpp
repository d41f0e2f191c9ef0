#include "pipeline/stage.h"

#include <new>

#include "core/alloc.h"
#include "core/log.h"
#include "kivbase.h"

stream_pipe* stream_pipe_init(const char* name) {
  if (name == nullptr) return nullptr;
  auto* stage = static_cast<stream_pipe*>(cp_calloc(1, sizeof(stream_pipe)));
  if (stage == nullptr) return nullptr;
  // A zero-filled block is not yet an object with atomic members.
  stage = new (stage) stream_pipe{};
  str_snprintf(stage->name, sizeof(stage->name), "%s", name);
  stage->receive = stream_pipe_receive;
  return stage;
}

namespace {
// The next stage's result is dropped, so a caller learns only what its own stage's filter
// returned.
void pass_on(stream_pipe* stage) {
  stream_pipe* next = stage->next;
  if (next == nullptr) return;
  next->data = stage->data;
  if (next->receive != nullptr) next->receive(next);
}
}  // namespace

int32_t stream_pipe_receive(stream_pipe* stage) {
  if (stage == nullptr) return -1;
  CP_LOG(LOG_TRACE, SRC_PROC_BASE, "pipe:%s receive data", stage->name);
  if (stage->filter == nullptr) {
    pass_on(stage);
    return 0;
  }
  stage->filter_count.fetch_add(1, std::memory_order_relaxed);
  int32_t result = stage->filter(stage->data);
  if (result == 0) {
    pass_on(stage);
    return 0;
  }
  // Any non-zero result counts, including the 1 that proc_upload_info_build returns after sending.
  stage->filter_miss.fetch_add(1, std::memory_order_relaxed);
  return result;
}

int32_t stream_pipe_enter(stream_pipe* entry, void* data, bool* entered) {
  *entered = entry != nullptr && entry->receive != nullptr;
  if (!*entered) return -1;
  entry->data = data;
  return entry->receive(entry);
}

void stream_pipe_print(const stream_pipe* stage) {
  for (; stage != nullptr; stage = stage->next) {
    CP_LOG(LOG_MILESTONE, SRC_PROC_BASE, "pipe_name:%s |filter_count:%d |filter_miss:%d\t", stage->name,
           stage->filter_count.load(std::memory_order_relaxed), stage->filter_miss.load(std::memory_order_relaxed));
  }
}
