// The event intake as the other folders see it: the plug-in's event ring
// made at start-up, the worker's consumer that takes each event out and
// dispatches it, and the ETW subscription that fills it. The ring, its
// producer's callback and the dispatch (consumer.h, etw_subscription.h,
// ring.h, dispatch.h inside this folder) stay inside intake/.
#pragma once

#include <cstdint>

struct process_context;

// ---- The ring and its consumer (consumer.h inside this folder).

// The default capacity, also the least; the most the configuration may ask.
constexpr uint32_t kProcRingCapacity = 1024;
constexpr uint32_t kProcRingMaxCapacity = 65536;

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

// ---- The ETW subscription, the ring's producer (etw_subscription.h).

// 0 once subscribed; -1 (logged) when the library, its etw_set_cb or the
// subscription failed. Worker thread.
int32_t etw_proc_enable();
