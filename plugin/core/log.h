// Logging of the plug-in: every line goes through the base library's
// error_output with a level and the name of the source module.
#pragma once

#include "kivbase.h"

// Source module names as they appear in the log.
#define SRC_CAP_PROCESS "cap_process"
#define SRC_CAP_PROCESS_WINDOWS "cap_process_windows"
#define SRC_CAP_PROCESS_IMPL "cap_process_impl"
#define SRC_CAP_PROCESS_IMPL_WINDOWS "cap_process_impl_windows"
#define SRC_PROC_BASE "proc_base"
#define SRC_PROC_PIPE_BUILDING "proc_pipe_building"
#define SRC_MODULE_SWITCH "module_switch"
#define SRC_UPLOAD2MGR "upload2mgr"
#define SRC_HOST_STATE_UTILS "host_state_utils"

// Levels.
#define LOG_ERROR 0
#define LOG_FAILURE 1
#define LOG_MILESTONE 2
#define LOG_TRACE 3

#define CP_LOG(level, source, ...) error_output((level), (source), __LINE__, __VA_ARGS__)
