// A single-producer/single-consumer queue of process-creation events.
//
// A queue and nothing else: it knows the event only as bytes that move with
// their texts (process/processes.h), and nothing of who puts them in, what
// becomes of them or what a full ring means to the plug-in; the plug-in's
// one ring and its two sides are intake/consumer.h and
// intake/etw_subscription.h.
//
// A ring of `capacity` slots (a power of two) and two counters, no lock.
// Exactly one producer thread calls proc_ring_put and exactly one consumer
// thread proc_ring_take; proc_ring_wake may come from any thread. Each side
// loads its own counter relaxed and the other's with acquire, and publishes
// its own with release after the slot copy; the counters run freely and
// wrap at 2^32. The n-th write and read use slot n mod capacity: a power of
// two divides 2^32, so the slot order runs on unbroken across the wrap.
// The producer sets the consumer's wake-up event only while the consumer
// waits, or naps (below), on an empty ring: so the consumer's store of what
// it is doing and its look at the write counter, and the producer's store
// of that counter and its look at what the consumer does, are sequentially
// consistent: one side always sees the other's store, and no event finds
// the consumer asleep unsignalled.
//
// Waking a sleeping thread costs more than handling a lone event. So a
// consumer that has just taken an event and finds the ring empty first naps
// (up to `nap_msec`), and a producer leaves a napping consumer asleep unless
// the event must be taken at once (`wake`) or the ring is filling up (a
// quarter of its slots wait); the nap then ends with every event that came
// meanwhile taken in turn, one wake-up for all.
#pragma once

#include <cstdint>

#include "process/processes.h"

struct proc_ring;

// A ring of `capacity` slots (a power of two), empty; null when its memory
// or its wake-up event cannot be had.
proc_ring* proc_ring_make(uint32_t capacity);

// Producer: copies `event` into the next slot, the ring taking over its
// texts, and wakes a consumer that waits on the empty ring; a napping one
// only with `wake` (or a ring a quarter full). False when the ring is full:
// nothing is copied and the texts are still the caller's.
bool proc_ring_put(proc_ring* ring, const proc_event& event, bool wake);

enum class ring_take : int8_t {
  taken,        // `out` holds the next event and owns its texts
  timed_out,    // the ring stayed empty for the whole wait
  woken,        // the wait ended with the ring still empty (a left-over or outside wake-up)
  wait_failed,  // the wait itself failed
};
// Consumer: the next event into `out`. On an empty ring it first waits for
// one, up to wait_limit_msec() milliseconds (asked only then); when its last call
// took an event, it naps first, up to nap_msec (0: never), and a wake-up
// that ends the nap with the ring still empty ends the call as `woken`.
ring_take proc_ring_take(proc_ring* ring, proc_event* out, uint32_t (*wait_limit_msec)(), uint32_t nap_msec);

// Ends a wait of the consumer, whether or not there is an event. Any thread.
void proc_ring_wake(proc_ring* ring);
