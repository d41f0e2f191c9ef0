// The one seam to the operating system.
//
// process_reader: the primitives the plug-in reads a live process with, one
// OS read each, translated into the plug-in's terms (texts into fields,
// failures into results, the failing call's name and code into the log).
// The full read of a process, its order of steps and its counter are
// composed once above the seam (process/system_read.h). The real reader of
// each OS (reader_win.cpp / reader_linux.cpp) is installed by default; tests
// install a fake with os_set_reader. The reader may be called from any
// thread (worker, ETW callback thread, other plug-ins' threads) and takes no
// lock of the plug-in, so callers may hold proc_mutex.
//
// Also here: text conversion, the auto-reset wake-up event of the event
// ring, closing/terminating a thread handle of the runtime, sleeping, and
// the OS's last error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cap_process_api.h"
#include "os/md5_fs.h"

// What became of a text read from a process into a field.
enum class os_text_status : int8_t {
  read = 0,     // the field holds the text (or its longest prefix that fits, logged)
  unreadable,   // the process did not give it
  unconverted,  // it was read but could not be converted (Windows only; the field is empty)
};
struct os_text_read {
  os_text_status status;
  uint32_t error;  // with `unconverted`: the conversion's OS error code
};

struct process_reader {
  // Whether `pid` can name a process of this OS at all: Linux pids are
  // positive; on Windows every value is a pid (the DWORD of its bits).
  bool (*pid_in_range)(int32_t pid);
  // The parent pid read from the system. 0 / -1 (logs "OpenProcess fail" or
  // "NtQueryInformationProcess_ fail", on Windows with the pid and the
  // error code).
  int32_t (*get_process_parentid)(uint32_t pid, uint32_t* ppid);
  // The image path into `buffer` of `size` bytes (with terminator). 0 when
  // the buffer holds the system's own text whole; kOsPathChanged when it
  // holds the text made valid for the message (bytes that are not UTF-8 on
  // Linux) or cut at a whole character to fit (logged at level 3): such a
  // text names another file, or none, and is never opened by that name;
  // -1 when unreadable.
  int32_t (*image_path)(uint32_t pid, char* buffer, uint32_t size);
  // The command line into `field` of `size` bytes (with terminator); one
  // too long keeps its longest prefix of whole characters. An empty one is
  // unreadable.
  os_text_read (*command_line)(uint32_t pid, char* field, uint32_t size);
  // The name of the process's user into `buffer` of `size` bytes (with
  // terminator). 0 / -1.
  int32_t (*user_name)(uint32_t pid, char* buffer, uint32_t size);
  // The current directory into `field` of `size` bytes, as the command line.
  os_text_read (*current_dir)(uint32_t pid, char* field, uint32_t size);
  // Logon id and type of a terminal-services session. 0 on a match, -1
  // otherwise (outputs untouched).
  int32_t (*get_logon_session_info)(uint32_t session_id, uint32_t* login_id, uint32_t* login_type);
  // The status of the very file the process runs, whatever became of its
  // path since (renamed over, deleted, another mount namespace, a memory
  // file): Linux through /proc/<pid>/exe. 0 / -1 when unreadable /
  // kOsNoImageStatus on an OS that does not tell it (Windows), where the
  // image is known by its path alone.
  int32_t (*image_status)(uint32_t pid, md5_file_status* out);
  // The name that opens the very file the process runs while it lives
  // (Linux: "/proc/<pid>/exe") into `buffer` of `size` bytes. 0 / -1.
  int32_t (*image_live_name)(uint32_t pid, char* buffer, uint32_t size);
};

// image_path: the text is not the system's own, whole.
constexpr int32_t kOsPathChanged = 1;
// image_status: this OS tells no status of a process's image file.
constexpr int32_t kOsNoImageStatus = -2;

// The reader in use. Never null.
const process_reader* os_reader();
// Installs a reader (null restores the real one). For tests and start-up.
void os_set_reader(const process_reader* reader);
// The real reader of this OS.
const process_reader* os_real_reader();

// The current directory of `pid` from the reader in use as a heap text of
// at most 1022 bytes (the event's texts), or null. `no_memory`, when given,
// tells a directory that was read but could not be copied from one that
// could not be read.
char* os_current_dir_dup(uint32_t pid, bool* no_memory = nullptr);

// How the texts read from the system are written into records and
// messages. Windows: `ansi` (the default) converts UTF-16 to the ANSI code
// page, whose default character replaces what the code page lacks; `utf8`
// converts to UTF-8 and loses nothing. Linux writes UTF-8 either way. Set at
// start-up, before the first event; read by the readers on any thread.
enum class text_encoding : uint8_t { ansi, utf8 };
void os_set_text_encoding(text_encoding encoding);
text_encoding os_text_encoding();

// The outcome of writing a text into a field of fixed size.
enum class text_fit : int8_t {
  failed = -1,  // nothing could be converted; the field is empty
  whole = 0,    // the whole text is in the field
  cut = 1,      // the field holds the longest prefix of whole characters that fits
};

// The text, in the encoding set above, into `field` of `size` bytes
// (terminated), from `units` UTF-16 units.
text_fit wide_to_field(const uint16_t* text, size_t units, char* field, size_t size);

// Heap copy of a UTF-16 text in the encoding set above, at most 1022 bytes
// (the longest prefix of whole characters that fits; `cut`, when not null,
// says whether it was cut), or null when the text is null or cannot be
// converted.
char* wide_to_text_dup(const uint16_t* text, bool* cut = nullptr);

// Heap copy of a narrow text the system gave (Windows: in the ANSI code
// page; Linux: bytes meant as UTF-8) in the encoding set above, or null.
char* narrow_to_text_dup(const char* text);

// The one cut of a text in the encoding set above (Linux and `utf8`: UTF-8;
// `ansi`: the ANSI code page, whose lead bytes never part from their trail
// bytes): the bytes of its longest prefix of whole characters that takes at
// most `max_bytes`, which is the text's own length when it is no longer. It
// reads at most max_bytes + 1 bytes, so a text need not be terminated
// within them. 0 for null.
size_t os_text_whole_prefix(const char* text, size_t max_bytes);
// `text` into `field` of `field_size` bytes, terminated: whole when it fits
// with its terminator, else its longest prefix of whole characters that
// does. A null text gives an empty field; a text need not be terminated
// within its first field_size bytes.
void text_copy_whole(char* field, size_t field_size, const char* text);
// A text another plug-in gives for a message (the host-state plug-in's
// host and address texts) into `field` of `field_size` bytes, terminated:
// on Linux and with `utf8` valid UTF-8 (each byte that starts no
// well-formed sequence becomes U+FFFD), with `ansi` its bytes as they
// stand, in the code page like every other text of a message; either way
// its longest prefix of whole characters that fits. It reads at most
// field_size bytes, so a text need not be terminated within them; a null
// text gives an empty field.
void os_plugin_text_field(char* field, size_t field_size, const char* text);

// UTF-8 on every OS (text_utf8.cpp). Unpaired surrogates, and each byte that
// does not start a well-formed sequence, become U+FFFD; a text too long for
// `size` bytes with the terminator is cut at a whole character.
text_fit utf16_to_utf8_field(const uint16_t* text, size_t units, char* field, size_t size);
text_fit utf8_valid_field(const char* text, size_t length, char* field, size_t size);
// The same from a terminated text, of which at most `size` bytes are read
// (none gives less than one byte of the field, so no more can be needed:
// a character the bound parts is one that would not fit whole anyway).
// A null text gives an empty field.
void utf8_valid_text_field(const char* text, char* field, size_t size);
// Units of a terminated UTF-16 text (0 for null).
size_t utf16_length(const uint16_t* text);

// The cuts behind os_text_whole_prefix, the same on every OS and with its
// contract. UTF-8 (text_utf8.cpp): a byte that starts no well-formed
// sequence is a character of its own, as the conversions above see it; a
// lead byte whose sequence would end past the bound is left out.
size_t utf8_whole_prefix(const char* text, size_t max_bytes);
// A code page of one or two bytes a character (os.cpp): `is_lead`
// (not null) tells the bytes that take the next byte with them.
size_t code_page_whole_prefix(const char* text, size_t max_bytes, bool (*is_lead)(unsigned char byte));

// Auto-reset event: created not signalled.
struct os_event;
os_event* os_event_create();
void os_event_set(os_event* ev);
// 0 signalled, kOsWaitTimeout (258) on time-out, -1 on failure.
constexpr int32_t kOsWaitTimeout = 258;
int32_t os_event_wait(os_event* ev, uint32_t timeout_ms);
void os_event_destroy(os_event* ev);

// Thread handles of the runtime's cl_ev_create_isolated_thread.
void os_thread_terminate(void* handle, uint32_t code);
void os_thread_close(void* handle);

// Sleeps the calling thread (Sleep on Windows, nanosleep on Linux). Only the
// product library has this one (clock_*.cpp): unit tests link a stand-in
// that moves the base library's test clock instead.
void os_sleep_msec(uint32_t ms);

// The calling thread's last OS error: GetLastError() on Windows, errno on
// Linux. The base library's failing calls leave their cause there.
uint32_t os_last_error();
