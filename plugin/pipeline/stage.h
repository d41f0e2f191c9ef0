// The pipe stage object and the assembly of the event pipeline (their calls
// for the other folders in pipeline.h).
//
// Stages are made once at start-up, never freed or relinked; the chain runs
// on the worker thread only, by nested receive calls. filter_count and
// filter_miss are read by the pipe dump from another thread: each is one
// 32-bit atomic, written and read whole.
#pragma once

#include <atomic>
#include <cstdint>

#include "pipeline/pipeline.h"

struct stream_pipe {
  char name[32];
  stream_pipe* prev;
  stream_pipe* next;
  void* data;
  std::atomic<int32_t> filter_count;
  std::atomic<int32_t> filter_miss;
  int32_t (*filter)(void* data);
  int32_t (*receive)(stream_pipe* stage);
};

// A stage's receive: runs its filter on its data and, when the filter lets
// the event through (or there is none), hands the data to the next stage.
int32_t stream_pipe_receive(stream_pipe* stage);
