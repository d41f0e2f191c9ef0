// The ETW subscription: the producer of the plug-in's event ring.
//
// etw_proc_enable subscribes etw_proc_callback to the process events of the
// ETW plug-in (its etw_set_cb, looked up until found, then kept); worker
// thread. etw_proc_callback runs on the ETW plug-in's thread, one call at a
// time, and is the ring's one producer (intake/consumer.h): it counts each
// process-creation record in exec_event, reads the new process
// (etw_read_event, process/system_read.h) and puts it into the ring; a
// record that cannot be read or finds the ring full is dropped and counted
// (intake_drop_events, ring_full_events). No lock.
#pragma once

#include <cstdint>

#include "intake/intake.h"
#include "plugins/etw.h"

// The subscription's call, etw_proc_enable, is in intake.h; this is the
// callback it subscribes.
int32_t etw_proc_callback(void* arg, const etw_record* record);
