// The process event ring and the ETW subscription.
//
// One ring of proc_ring_size slots (a power of two from 1024 to 65536,
// from the configuration; 1024 by default), made at start-up after the
// configuration was read, and never freed. Exactly one producer
// (etw_proc_callback, on the ETW plug-in's thread) and one consumer
// (proc_ring_consume, on the worker thread); no lock. Each side loads its own
// counter relaxed and the other's with acquire, and publishes its own with
// release after the slot copy; the counters run freely and wrap at 2^32.
// The n-th write and read use slot n mod capacity: a power of two divides
// 2^32, so the slot order runs on unbroken across the wrap.
// The producer sets the worker's wake-up event only for an event written
// into an empty ring (the worker waits only on an empty ring); so the
// producer's store of its counter and its look at the worker's, and the
// worker's store and look, are sequentially consistent: one side always
// sees the other's store, and no such event goes unsignalled.
#pragma once

#include <cstdint>

#include "plugins/etw.h"
#include "process/record.h"

struct process_context;

// One process-creation event. Owns its five texts (malloc'd, freed with
// free); ownership moves with the bytes into a slot and out to the consumer.
struct proc_event {
  uint32_t pid;
  uint32_t ppid;
  char* img;        // never null in a queued event
  char* cmd;        // never null in a queued event
  char* img_path;   // or null
  char* user;       // or null
  char* cwd;        // or null
  uint32_t login_id;
  uint32_t login_type;
  record_image image;  // the image file that ran, taken as the event is read
};

// The default capacity, also the least; the most the configuration may ask.
constexpr uint32_t kProcRingCapacity = 1024;
constexpr uint32_t kProcRingMaxCapacity = 65536;

// Makes the ring with context->proc_ring_size slots; any value other than
// a power of two from kProcRingCapacity to kProcRingMaxCapacity (0: not
// configured) gives kProcRingCapacity. The configuration has already
// logged a value it replaced.
int32_t proc_ring_create(process_context* context);
int32_t etw_proc_enable();
int32_t etw_proc_callback(void* arg, const etw_record* record);
int32_t etw_read_event(const etw_record* record, proc_event* event);
void proc_event_free(proc_event* event);
void proc_ring_consume();
