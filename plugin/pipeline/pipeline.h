// The event pipeline as the other folders see it: the chain of stages made
// once at start-up and entered by the worker thread with each event, its
// dump, and the loss notice of the periodic pass. A stage (stage.h inside
// this folder) is opaque outside pipeline/: start-up makes and links the
// chain, the dispatch enters it, the pipe dump prints it.
#pragma once

#include <cstdint>

struct stream_pipe;

// ---- The chain of stages (stage.h inside this folder holds the stage).

// A stage of the given name with no filter; null for a null name or no
// memory. Start-up only.
stream_pipe* stream_pipe_init(const char* name);
// Links the working stages behind `entry`, in chain order; a stage that
// cannot be made is left out and the result is -1 (also for a null entry).
// Start-up only.
int32_t stream_pipe_build(stream_pipe* entry);
// Hands `data` to the entry stage and runs the chain from it: what the
// chain gave, 0 when the event went through. Without an entry stage (null,
// or one that cannot receive) nothing runs, *entered is false and the
// result -1. Worker thread only.
int32_t stream_pipe_enter(stream_pipe* entry, void* data, bool* entered);
// Logs every stage from `stage` on with its counters (the pipe dump, from
// the IPC thread: the counters are atomics).
void stream_pipe_print(const stream_pipe* stage);

// ---- The loss notice (loss_notice.cpp).
//
// With [upload] loss_notice = 1, a message of its own kind ("EVENTS_LOST")
// tells the server how many events were lost before the pipeline
// (ring_full_events, intake_drop_events) and in which interval, at most once
// per periodic pass and only when one of the two counters rose. Worker
// thread only (the periodic pass): its state needs no lock.

// Sends the notice when the counters rose since the last one sent (or since
// the first pass). A notice that cannot be sent is tried again at the next
// pass with everything lost meanwhile. 1 sent, 0 nothing to send or the
// notice is off, -1 not sent.
int32_t loss_notice_pass();
// Forgets what was sent (the counters were reset: the main loop starts).
void loss_notice_reset();
