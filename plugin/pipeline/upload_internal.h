// The upload stage's loaded sibling plug-ins, for upload.cpp and its test
// hooks (pipeline/upload_testing.h). Worker thread only.
#pragma once

#include "core/sibling.h"

// get_log_ctm_header_util of "mur_host_state.3.dll".
extern sibling_symbol host_state_symbol;
// _upload2mgr of "mur_upload2mgr.2.dll".
extern sibling_symbol upload_symbol;
