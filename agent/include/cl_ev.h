// cl_ev: the agent's event-loop and thread library.
//
// Threads: cl_ev_create_isolated_thread starts a detached-from-the-loop thread
// and hands back its handle (a Win32 HANDLE on Windows; on Linux a handle of
// this library, released with cl_thread_handle_close).
// Timers: one-shot; a due timer's callback runs on the thread that calls
// cl_ev_loop_nowait/cl_event_loop_once, once.
#pragma once

#include <stdint.h>

#include "kiv_api.h"

#if defined(CL_EV_BUILD)
#define CL_EV_API KIV_EXPORT
#else
#define CL_EV_API
#endif

KIV_BEGIN_DECLS

typedef void* cl_thread_handle;
typedef void* (*cl_thread_func)(void* arg);
typedef void (*cl_timer_cb)(void* arg);
typedef struct cl_timer cl_timer;

// 0 on success with *handle set; non-zero on failure (*handle may still be
// set when the thread was made but could not be started properly).
CL_EV_API int32_t cl_ev_create_isolated_thread(cl_thread_handle* handle, void* attr, void* stack,
                                               cl_thread_func func, void* arg, uint32_t flags,
                                               uint32_t* id);
// Arms a one-shot timer: cb(arg) runs once, about `ms` later, during a loop
// pass. Null on failure.
CL_EV_API cl_timer* cl_timer_start(uint32_t ms, cl_timer_cb cb, void* arg);
// Prepares a non-blocking pass (flag is accepted for compatibility). 0.
CL_EV_API int32_t cl_ev_loop_nowait(int32_t flag);
// Runs every due timer once; the number of callbacks run.
CL_EV_API int32_t cl_event_loop_once(void);

#if !defined(_WIN32)
// Linux handle operations (Windows uses CloseHandle/TerminateThread).
CL_EV_API int32_t cl_thread_handle_close(cl_thread_handle handle);
CL_EV_API int32_t cl_thread_terminate(cl_thread_handle handle, uint32_t code);
#endif

KIV_END_DECLS
