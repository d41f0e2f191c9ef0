// The pipe stage object and the assembly of the event pipeline.
//
// Stages are made once at start-up, never freed or relinked; the chain runs
// on the worker thread only, by nested receive calls. filter_count and
// filter_miss are read by the pipe dump from another thread: each is one
// 32-bit atomic, written and read whole.
#pragma once

#include <atomic>
#include <cstdint>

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

stream_pipe* stream_pipe_init(const char* name);
int32_t stream_pipe_build(stream_pipe* entry);
int32_t stream_pipe_receive(stream_pipe* stage);
void stream_pipe_print(const stream_pipe* stage);
