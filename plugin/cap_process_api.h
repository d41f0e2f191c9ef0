// The exports of cap_process for the agent and its other plug-ins.
//
// Every export may be called from any thread of the caller's at any time
// after mur_cap_process_init has returned; before the plug-in has made its
// tables an export reports failure instead of waiting. Nothing throws.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kiv_api.h"

#if defined(CAP_PROCESS_BUILD) && !defined(_WIN32)
#define CAP_EXPORT __attribute__((visibility("default")))
#else
// Windows: the export list (a .def file generated from exports.txt) decides.
#define CAP_EXPORT
#endif

// The process information record. Other plug-ins read its fields directly,
// so its layout is fixed: natural alignment, 3304 bytes. Every text field is
// zero-terminated within its size.
typedef struct process_info {
  uint64_t guid;          // ppid in the upper 32 bits, pid in the lower
  uint64_t update_time;   // uptime seconds of the last save-stage hit, 0 when none
  int32_t pid;
  int32_t ppid;
  int8_t ppid_flag;       // never set: always 0
  char cur_path[1025];
  char path[1025];
  char md5[33];
  char cmdline[1025];
  char user_name[33];
  char app_type[128];
  uint32_t login_id;
  uint32_t login_type;
} process_info;

#ifdef __cplusplus
static_assert(offsetof(process_info, guid) == 0, "guid offset");
static_assert(offsetof(process_info, update_time) == 8, "update_time offset");
static_assert(offsetof(process_info, pid) == 16, "pid offset");
static_assert(offsetof(process_info, ppid) == 20, "ppid offset");
static_assert(offsetof(process_info, ppid_flag) == 24, "ppid_flag offset");
static_assert(offsetof(process_info, cur_path) == 25, "cur_path offset");
static_assert(offsetof(process_info, path) == 1050, "path offset");
static_assert(offsetof(process_info, md5) == 2075, "md5 offset");
static_assert(offsetof(process_info, cmdline) == 2108, "cmdline offset");
static_assert(offsetof(process_info, user_name) == 3133, "user_name offset");
static_assert(offsetof(process_info, app_type) == 3166, "app_type offset");
static_assert(offsetof(process_info, login_id) == 3296, "login_id offset");
static_assert(offsetof(process_info, login_type) == 3300, "login_type offset");
static_assert(sizeof(process_info) == 3304, "process_info size");
#endif

// A monitor callback: called with an image path and the new-file flag.
typedef int32_t (*process_monitor_cb)(const char* path, uint32_t flag);

KIV_BEGIN_DECLS

CAP_EXPORT int32_t mur_cap_process_init(void);

CAP_EXPORT int32_t _init_process_info(int32_t count);
CAP_EXPORT void _free_process_info(void);
CAP_EXPORT int32_t _query_process_info(int32_t pid, int32_t depth);
CAP_EXPORT int32_t _query_process_info_once(int32_t pid, int32_t depth);
CAP_EXPORT process_info* _pop_process_info(void);
CAP_EXPORT process_info* _pick_process_info(int32_t index);
CAP_EXPORT void _memset_process_info(process_info* info);

CAP_EXPORT int32_t _get_process_info(int32_t pid, process_info* info);
CAP_EXPORT int32_t _add_app_type(int32_t pid, const char* app_type, uint32_t len);

CAP_EXPORT int32_t _register_process_monitor(const char* name, uint32_t inactive, process_monitor_cb callback);
CAP_EXPORT int32_t _delete_process_monitor(const char* name);

CAP_EXPORT int32_t get_md5_info(const char* path, char* md5, int32_t size, uint32_t* new_file);

KIV_END_DECLS
