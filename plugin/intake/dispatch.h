// Event dispatch: the step between the ring and the pipeline.
//
// Fills record 0 of event_records (process/processes.h) from an event the
// consumer (intake/consumer.h) took out of the ring, and hands the records
// to the pipeline's entry stage; worker thread only.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "process/processes.h"

int32_t set_data(const proc_event* event);
int32_t child_info_fill(process_info* record, const proc_event* event);
