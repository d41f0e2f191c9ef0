// Test support of the pipeline stages: the process-wide state that the
// stages keep for the life of the plug-in, put back to its start.
//
// Call only while no event runs through the pipeline (the state belongs to
// the worker thread).
#pragma once

#include <cstdint>

#include "plugins/host_state_utils.h"
#include "plugins/upload2mgr.h"

// Forgets the monitor's pid and the stage's copy of it.
void enrichment_reset_for_test();
// Sets the time of the last purge of events_hash.
void redo_last_purge_set_for_test(uint32_t second);
// Forgets the loaded sibling plug-ins (the modules stay open).
void upload_loaders_reset_for_test();
// Stands in for the two sibling plug-ins: the loaders use these functions
// as if they had loaded them (null leaves a loader to load by file name).
void upload_loaders_set_for_test(get_log_ctm_header_util_fn header, upload2mgr_fn upload);
// The file names the loaders open (null: the plug-ins' own names).
void upload_loaders_files_for_test(const char* host_state_file, const char* upload_file);
