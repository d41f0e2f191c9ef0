// The plug-in's event ring and its consumer.
//
// One ring (intake/ring.h) of proc_ring_size slots (a power of two from
// 1024 to 65536, from the configuration; 1024 by default), made at start-up
// by proc_ring_create after the configuration was read, and never freed.
// Its one producer is the ETW callback (intake/etw_subscription.h, on the
// ETW plug-in's thread); its one consumer is proc_ring_consume, on the
// worker thread, which hands each event to set_data (intake/dispatch.h).
// No lock: g_ring is published once, with release, and read with acquire.
#pragma once

#include <atomic>
#include <cstdint>

#include "intake/ring.h"

struct process_context;

// The default capacity, also the least; the most the configuration may ask.
constexpr uint32_t kProcRingCapacity = 1024;
constexpr uint32_t kProcRingMaxCapacity = 65536;

// The ring once made (null before).
extern std::atomic<proc_ring*> g_ring;

// Makes the ring with context->proc_ring_size slots; any value other than
// a power of two from kProcRingCapacity to kProcRingMaxCapacity (0: not
// configured) gives kProcRingCapacity. The configuration has already
// logged a value it replaced. Sets fork_hash_max, and proc_ready once the
// ring is there. Start-up only.
int32_t proc_ring_create(process_context* context);

// Takes the next event out of the ring and dispatches it; on an empty ring
// waits for one first, up to 5 s, shorter while a limited log line waits to
// be told. Without a ring, sleeps 100 ms. Worker thread only.
void proc_ring_consume();
