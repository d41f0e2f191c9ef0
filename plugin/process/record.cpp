#include "process/processes.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"

process_info event_records[kEventRecordCount];
record_image event_images[kEventRecordCount];

void proc_info_reset(process_info* info) {
  if (info == nullptr) return;
  info->guid = 0;
  info->update_time = 0;
  info->pid = 0;
  info->ppid = 0;
  info->ppid_flag = 0;
  info->cur_path[0] = '\0';
  info->path[0] = '\0';
  info->md5[0] = '\0';
  info->cmdline[0] = '\0';
  info->user_name[0] = '\0';
  info->app_type[0] = '\0';
  info->login_id = 0;
  info->login_type = 0;
}

void proc_info_make_system(process_info* info) {
  if (info == nullptr) return;
  proc_info_reset(info);
  info->pid = 4;
  info->ppid = 0;
  // The reset left the guid 0, so it is set here; with parent 0 it equals the pid, 4.
  info->guid = proc_guid(4, 0);
  std::memcpy(info->path, "system", sizeof("system"));
  std::memcpy(info->cmdline, "system", sizeof("system"));
}

uint64_t proc_guid(int32_t pid, int32_t ppid) {
  // Going through uint32_t first keeps a negative pid from sign-extending over the ppid half; pid
  // 8 with ppid 4 gives 0x400000008.
  return (static_cast<uint64_t>(static_cast<uint32_t>(ppid)) << 32) | static_cast<uint32_t>(pid);
}

void proc_info_dump(const process_info* info) {
  if (info == nullptr) return;
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "==dump\npid: %d\nppid: %d\ncur path: %s\npath: %s\ncmdline: %s\n", info->pid,
         info->ppid, info->cur_path, info->path, info->cmdline);
}

void proc_event_free(proc_event* event) {
  if (event == nullptr) return;
  free(event->img);
  free(event->cmd);
  free(event->img_path);
  free(event->user);
  free(event->cwd);
  event->img = nullptr;
  event->cmd = nullptr;
  event->img_path = nullptr;
  event->user = nullptr;
  event->cwd = nullptr;
}
