// Event dispatch: the step between the ring and the pipeline.
//
// event_records are sixteen records in static storage used by one event at a
// time on the worker thread only (no lock): record 0 the new process,
// records 1 to 15 its ancestors.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "intake/ring.h"

constexpr int EVENT_RECORD_COUNT = 16;
extern process_info event_records[EVENT_RECORD_COUNT];

int32_t set_data(const proc_event* event);
int32_t child_info_fill(process_info* record, const proc_event* event);
