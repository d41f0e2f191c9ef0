// The last stage: the "Process Creation" message of an event and its upload.
//
// The stage writes the uploaded object of an event, with the inner message
// (the event's own object, printed) as the string value of its "message",
// from the event's records and the host header of the host-state plug-in,
// in one pass and byte for byte as cJSON prints the two objects
// (pipeline/json_text.h), and hands the text to the upload plug-in. Both sibling plug-ins are loaded by file name on
// first need and their symbols kept. Worker thread only: the loaders'
// cached state needs no lock.
#pragma once

#include <cstdint>

#include "plugins/host_state_utils.h"

// The result of get_log_ctm_header_util, 0 on success; -100 when the
// host-state plug-in or its export cannot be loaded.
int32_t log_header_get(log_ctm_header* header);
// The result of _upload2mgr(0, text, length, 1); -100 when the upload
// plug-in or its export cannot be loaded. `length` excludes the terminator.
int32_t upload2mgr_call(const char* text, uint32_t length);
