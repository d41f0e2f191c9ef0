// The process record (process_info of cap_process_api.h), the event of a
// new process as it was read at its creation, and the records of the event
// in flight.
//
// event_records are sixteen records in static storage used by one event at a
// time on the worker thread only (no lock): record 0 the new process,
// records 1 to 15 its ancestors. Dispatch fills record 0, the pipeline's
// stages the rest.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "os/md5_fs.h"

constexpr int kEventRecordCount = 16;
extern process_info event_records[kEventRecordCount];

// What the system told of a record's image file when the record was read.
enum class image_fact : int8_t {
  by_path = 0,  // this OS tells nothing beyond the path: the image is hashed by its path
  known,        // `status` is the status of the very file the process ran
  unknown,      // the process was gone before its image could be examined
};
// What a record read from the system came with: the facts of its image
// file, and whether its parent was read.
struct record_image {
  md5_file_status status;  // with `known`
  image_fact fact;
  bool path_changed;  // the record's path is not the system's own text, whole (never opened by name)
  // The parent could not be read and the caller knew none: the record's ppid
  // 0 and its guid are no facts. Such a record is handed out but never
  // kept, so that the next need reads the process again.
  bool parent_unknown;
};
// The image facts of event_records, index for index; emptied with them.
extern record_image event_images[kEventRecordCount];

// One process-creation event, as read when the system told of it
// (etw_read_event, process/system_read.h). Owns its five texts (malloc'd,
// freed with free); ownership moves with the bytes, through the event ring
// to the worker thread, which frees them once the event is dispatched.
struct proc_event {
  uint32_t pid;
  uint32_t ppid;
  char* img;        // never null in a queued event
  char* cmd;        // never null in a queued event
  char* img_path;   // or null
  char* user;       // or null
  char* cwd;        // or null
  uint32_t login_id;
  uint32_t login_type;
  record_image image;  // the image file that ran, taken as the event is read
};
// Frees the event's texts and nulls them; null is ignored.
void proc_event_free(proc_event* event);

// Empties a record (numbers 0, first byte of every text 0); null is ignored.
void proc_info_reset(process_info* info);
// Makes the record of the system process (pid 4) without reading the system.
void proc_info_make_system(process_info* info);
// guid = ppid << 32 | pid, both as 32-bit values.
uint64_t proc_guid(int32_t pid, int32_t ppid);
void proc_info_dump(const process_info* info);
