// The plug-in's event ring and its consumer (their calls for the other
// folders in intake.h).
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

#include "intake/intake.h"
#include "intake/ring.h"

// The ring once made (null before).
extern std::atomic<proc_ring*> g_ring;
