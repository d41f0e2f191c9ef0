#include "process/system_read.h"

#include "core/context.h"
#include "core/log.h"
#include "md5/md5_cache.h"
#include "os/os.h"

namespace {
// The record's 1025-byte text fields take 1023 bytes and the terminator.
constexpr uint32_t kRecordText = 1024;
}  // namespace

int32_t system_read_process(int32_t pid, process_info* record) { return system_read_process(os_reader(), pid, record); }
int32_t system_read_process(int32_t pid, process_info* record, record_image* image) {
  return system_read_process(os_reader(), pid, record, image);
}

void system_read_image(const process_reader* os, uint32_t pid, record_image* image) {
  image->status = md5_file_status{};
  image->path_changed = false;
  const int32_t rc = os->image_status(pid, &image->status);
  image->fact = rc == kOsNoImageStatus ? image_fact::by_path : rc == 0 ? image_fact::known : image_fact::unknown;
}

void system_image_md5(process_info* record, const record_image& image, uint32_t* new_file) {
  const auto size = static_cast<int32_t>(sizeof(record->md5));
  if (image.fact == image_fact::by_path) {
    get_md5_info(record->path, record->md5, size, new_file);
    return;
  }
  record->md5[0] = '\0';
  if (record->path[0] == '\0') return;
  if (image.fact == image_fact::unknown) {
    // The process was gone before its image could be examined: whatever is
    // at the path now may be another file.
    g_process_context.image_md5_unverified.raise();
    return;
  }
  char live[512];
  const bool have_live = os_reader()->image_live_name(static_cast<uint32_t>(record->pid), live, sizeof(live)) == 0;
  md5_image_info(record->path, image.path_changed, have_live ? live : nullptr, image.status, record->md5, size,
                 new_file);
}

// The lines name the Windows calls on every OS (see core/log.h).
int32_t system_read_process(const process_reader* os, int32_t pid, process_info* record, record_image* image) {
  if (pid == 0 || pid == 4 || os == nullptr || record == nullptr || !os->pid_in_range(pid)) return -1;
  const uint32_t upid = static_cast<uint32_t>(pid);

  uint32_t ppid = 0;
  const bool parent_read = os->get_process_parentid(upid, &ppid) == 0;
  if (parent_read) {
    record->ppid = static_cast<int32_t>(ppid);
  } else {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "get_process_parentid fail.");
  }
  record_image ignored{};
  if (image == nullptr) image = &ignored;
  system_read_image(os, upid, image);
  image->parent_unknown = !parent_read && record->ppid == 0;
  const int32_t path = os->image_path(upid, record->path, sizeof(record->path));
  if (path < 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "GetProcessImageFileNameByPid fail.");
    return -1;
  }
  image->path_changed = path == kOsPathChanged;
  const os_text_read cmdline = os->command_line(upid, record->cmdline, kRecordText);
  if (cmdline.status != os_text_status::read) {
    g_process_context.cmd_miss.raise();
    if (cmdline.status == os_text_status::unconverted) {
      CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "WideCharToMultiByte fail. pid %d, error %u", pid,
             cmdline.error);
    } else {
      CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "GetProcessCommandLineByProcessIdW fail.");
    }
    return -1;
  }
  if (os->user_name(upid, record->user_name, sizeof(record->user_name)) != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "GetProcessUserName fail, pid: %d", pid);
  }
  const os_text_read cwd = os->current_dir(upid, record->cur_path, kRecordText);
  if (cwd.status == os_text_status::unreadable) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "GetProcessCurrentDirectoryByProcessId fail");
  } else if (cwd.status == os_text_status::unconverted) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "WideCharToMultiByte fail, pid %d, error %u", pid, cwd.error);
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "READ PROC: PID %d IMAGE PATH %s CMD %s USER %s CWD %s\n", pid,
         record->path, record->cmdline, record->user_name, record->cur_path);
  return 0;
}

int32_t system_read_parent(uint32_t pid, uint32_t* ppid) { return os_reader()->get_process_parentid(pid, ppid); }
