/*
 * Logs a failed lock or unlock under the calling site's level, source and line.
 */
#include "core/lock.h"

void lock_failure::write(int32_t code) const {
  if (text == nullptr) return;
  if (step) {
    error_output(level, source, line, "%s fail, ACTION_RETURN, ret: %d", text, static_cast<int>(code));
  } else {
    error_output(level, source, line, "%s", text);
  }
}
