#include "process/system_read.h"

#include <cstring>

#include "core/alloc.h"
#include "core/context.h"
#include "core/log.h"
#include "md5/md5.h"
#include "os/os.h"

namespace {
// The record's 1025-byte text fields take 1023 bytes and the terminator.
constexpr uint32_t kRecordText = 1024;
// The buffer of the new process's image path.
constexpr uint32_t kEventTextSize = 1024;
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

int32_t etw_read_event(const etw_record* record, proc_event* event) {
  if (event == nullptr) return -1;
  std::memset(event, 0, sizeof(*event));
  if (record == nullptr) return -1;
  event->pid = record->pid;
  event->ppid = record->ppid;
  if (record->image_name == nullptr) return -1;
  event->img = narrow_to_text_dup(record->image_name);
  if (event->img == nullptr) return -1;
  // A command line too long for the event keeps its longest prefix that
  // fits: padding the arguments must not hide the process.
  bool cut = false;
  event->cmd = wide_to_text_dup(record->command_line, &cut);
  if (event->cmd == nullptr) {
    proc_event_free(event);
    return -1;
  }
  if (cut) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_WINDOWS, "command line of pid %d cut to %u bytes (full length %u UTF-16 units)",
           static_cast<int32_t>(record->pid), static_cast<uint32_t>(std::strlen(event->cmd)),
           static_cast<uint32_t>(utf16_length(record->command_line)));
  }
  // Best effort: a process that has already ended still gives an event.
  // A text that was read but cannot be kept (no memory) drops the event
  // instead: it would go out without it as if the process had ended.
  const process_reader* reader = os_reader();
  // The image's status first, as close to the exec as the event comes: it
  // names the file that ran, whatever is put at its path afterwards.
  system_read_image(reader, event->pid, &event->image);
  char buffer[kEventTextSize];
  const int32_t path = reader->image_path(event->pid, buffer, kEventTextSize);
  if (path >= 0 && (event->img_path = cp_strdup(buffer)) == nullptr) {
    proc_event_free(event);
    return -1;
  }
  event->image.path_changed = path == kOsPathChanged;
  // Read into the record's own field size: a reader that cuts a long name
  // (Windows with utf8) cuts it for the new process as it does for
  // ancestors and lookups, where a longer buffer would give a name the
  // field cannot take whole.
  char user[sizeof(process_info::user_name)];
  if (reader->user_name(event->pid, user, sizeof(user)) == 0 && (event->user = cp_strdup(user)) == nullptr) {
    proc_event_free(event);
    return -1;
  }
  bool no_memory = false;
  event->cwd = os_current_dir_dup(event->pid, &no_memory);
  if (no_memory) {
    proc_event_free(event);
    return -1;
  }
  reader->get_logon_session_info(record->session_id, &event->login_id, &event->login_type);
  return 0;
}
