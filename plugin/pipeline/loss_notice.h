// The loss notice: with [upload] loss_notice = 1, a message of its own kind
// ("EVENTS_LOST") tells the server how many events were lost before the
// pipeline (ring_full_events, intake_drop_events) and in which interval, at
// most once per periodic pass and only when one of the two counters rose.
// Worker thread only (the periodic pass): its state needs no lock.
#pragma once

#include <cstdint>

// Sends the notice when the counters rose since the last one sent (or since
// the first pass). A notice that cannot be sent is tried again at the next
// pass with everything lost meanwhile. 1 sent, 0 nothing to send or the
// notice is off, -1 not sent.
int32_t loss_notice_pass();
// Forgets what was sent (the counters were reset: the main loop starts).
void loss_notice_reset();
