// Test hooks of the upload stage. Call only while no event runs through the
// pipeline.
#pragma once

#include "core/sibling_testing.h"
#include "pipeline/upload_internal.h"
#include "plugins/host_state_utils.h"
#include "plugins/upload2mgr.h"

// Forgets the loaded sibling plug-ins (the modules stay open).
inline void upload_loaders_reset_for_test() {
  sibling_set_for_test(&host_state_symbol, nullptr);
  sibling_set_for_test(&upload_symbol, nullptr);
}

// Stands in for the two sibling plug-ins: the loaders use these functions
// as if they had loaded them (null leaves a loader to load by file name).
inline void upload_loaders_set_for_test(get_log_ctm_header_util_fn header, upload2mgr_fn upload) {
  sibling_set_function_for_test(&host_state_symbol, header);
  sibling_set_function_for_test(&upload_symbol, upload);
}

// The file names the loaders open (null: the plug-ins' own names).
inline void upload_loaders_files_for_test(const char* host_state_file, const char* upload_file) {
  sibling_file_for_test(&host_state_symbol, host_state_file);
  sibling_file_for_test(&upload_symbol, upload_file);
}
