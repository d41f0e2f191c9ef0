// Thread start-up of cl_ev, shared by the per-OS files: cl_ev.cpp checks the
// arguments and makes the start record; thread_linux.cpp / thread_win.cpp
// start the OS thread, which runs thread_start_run on the record.
#pragma once

#include <stdint.h>

#include "cl_ev.h"

struct thread_start {
  cl_thread_func func;
  void* arg;
};

// On the new thread: frees the record, then runs its function.
void* thread_start_run(void* start);

// Starts an OS thread that runs thread_start_run(start). On success it owns
// `start`, sets *handle (and *id when not null) and gives 0; on failure the
// record stays the caller's and the result is non-zero.
int32_t os_thread_create(thread_start* start, cl_thread_handle* handle, uint32_t* id);
