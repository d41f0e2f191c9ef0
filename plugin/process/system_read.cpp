/*
 * Reads one live process through a set of OS primitives into a record the caller prepared. Each
 * step writes straight into the record, so a failed read can leave the parent and the path already
 * filled in. The short overload supplies this system's primitives and hands over to the general
 * one, which makes the checks.
 */
#include "process/system_read.h"

#include "core/context.h"
#include "core/log.h"
#include "os/os.h"

namespace {
// The record's 1025-byte text fields take 1023 bytes and the terminator.
constexpr uint32_t kRecordText = 1024;
}  // namespace

int32_t system_read_process(int32_t pid, process_info* record) { return system_read_process(os_reader(), pid, record); }

// The lines name the Windows calls on every OS (see core/log.h).
int32_t system_read_process(const process_reader* os, int32_t pid, process_info* record) {
  // Refused before the record is touched. The range check takes the signed pid, ahead of the cast
  // to the unsigned form the other primitives use.
  if (pid == 0 || pid == 4 || os == nullptr || record == nullptr || !os->pid_in_range(pid)) return -1;
  const uint32_t upid = static_cast<uint32_t>(pid);

  uint32_t ppid = 0;
  if (os->get_process_parentid(upid, &ppid) == 0) {
    record->ppid = static_cast<int32_t>(ppid);
  } else {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "get_process_parentid fail.");
  }
  // Failing here returns before the command line is tried, so a missing image path does not raise
  // cmd_miss.
  if (os->image_path(upid, record->path, sizeof(record->path)) != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "GetProcessImageFileNameByPid fail.");
    return -1;
  }
  const os_text_read cmdline = os->command_line(upid, record->cmdline, kRecordText);
  if (cmdline.status != os_text_status::read) {
    // Raised for any status but read, a failed text conversion included; only the log line tells
    // the cases apart.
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
