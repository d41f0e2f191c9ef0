// The calls initialize_resource makes into the base library and the other
// parts of the plug-in, as one record, so tests can fail any step and see
// what the steps after it do (startup/resources_testing.h). Set only while
// no worker thread runs.
#pragma once

#include <cstdint>

#include "kivbase.h"

struct sqlite3;
struct stream_pipe;

struct resource_calls {
  xhash_t* (*create)(xhash_value_free_fn value_free, void* reserved);
  xhash_t* (*create2)(xhash_value_free_fn value_free, xhash_hash_fn hash_fn, xhash_equal_fn equal_fn,
                      void* reserved);
  int32_t (*md5_db_create)(sqlite3** slot, bool handle_errors);
  int32_t (*mutex_init)(th_mutex_t** slot);
  int32_t (*rwlock_init)(th_rwlock_t** slot);
  int32_t (*load_keepalive)();
  int32_t (*reg_module)(const char* name, int32_t timeout);
  stream_pipe* (*pipe_init)(const char* name);
  int32_t (*pipe_build)(stream_pipe* entry);
};

// The real calls, and the ones initialize_resource makes.
extern const resource_calls kResourceRealCalls;
extern resource_calls g_resource_calls;
