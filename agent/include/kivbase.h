// libkivbase: the agent's base library.
//
// Services: hash tables, locks, logging, INI access, program-directory paths,
// library loading, the uptime clock, file MD5, CRC-32, the module registry and
// two JSON item makers. No operation locks for its caller: a hash table is
// guarded by whoever owns it. Everything here is callable from any thread
// unless said otherwise; logging is thread-safe.
//
// Besides what the agent's own base library offers, this one exports a few
// names for the stand-ins and tests (the read side of th_rwlock,
// kiv_last_error, kiv_sleep_msec, xhash_destroy). The plug-in imports none
// of them: plugin/kivbase_imports.txt lists what it may import.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>  // before the basename macro below, so libc's own declarations stay untouched

#include "kiv_api.h"

#if defined(KIVBASE_BUILD)
#define KIVBASE_API KIV_EXPORT
#else
#define KIVBASE_API
#endif

// Format checking only where the compiler's printf dialect knows "%I64u" and
// "%S" (MinGW's ms_printf); glibc's dialect reads "%I64u" as the 'I' flag and
// would reject every 64-bit argument.
#if defined(__GNUC__) && defined(_WIN32)
#define KIV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KIV_PRINTF(fmt_index, first_arg)
#endif

KIV_BEGIN_DECLS

// ---- Hash table ------------------------------------------------------------
// Keys are copied on insert; values are pointer-sized and owned by the caller
// unless a value_free callback is given, which then receives every value that
// leaves the table (delete, replace, clear).
typedef struct xhash xhash_t;
typedef void (*xhash_value_free_fn)(void* value);
typedef uint32_t (*xhash_hash_fn)(const void* key);
// 0 when the stored key `a` equals the probe `b` of `len` bytes.
typedef int32_t (*xhash_equal_fn)(const void* a, uint32_t len, const void* b);
// Non-zero ends the walk with that result. The callback may delete the entry
// it was called for, and no other.
typedef int32_t (*xhash_walk_fn)(const void* key, uint32_t keylen, void* value, void* arg);

KIVBASE_API xhash_t* xhash_create(xhash_value_free_fn value_free, void* reserved);
KIVBASE_API xhash_t* xhash_create2(xhash_value_free_fn value_free, xhash_hash_fn hash_fn,
                                   xhash_equal_fn equal_fn, void* reserved);
// 0 on success (also when it replaced a value), -1 on bad arguments or no memory.
KIVBASE_API int32_t xhash_insert(xhash_t* h, const void* key, uint32_t keylen, void* value);
// 0 and *value written when found; non-zero (and *value untouched) otherwise.
KIVBASE_API int32_t xhash_search(xhash_t* h, const void* key, uint32_t keylen, void** value);
// 0 when an entry was removed (its value released before return), non-zero otherwise.
// The key may point into the value being released.
KIVBASE_API int32_t xhash_delete(xhash_t* h, const void* key, uint32_t keylen);
// Unlike the other calls, safe on any thread while the owner changes the table.
KIVBASE_API uint32_t xhash_count(xhash_t* h);
KIVBASE_API int32_t xhash_walk(xhash_t* h, void* arg, xhash_walk_fn cb);
KIVBASE_API void xhash_clear(xhash_t* h);
// Releases the table and every value. Not used by long-lived owners.
KIVBASE_API void xhash_destroy(xhash_t* h);

// ---- Locks -----------------------------------------------------------------
// The init calls store a new lock in *slot. Every call gives 0 on success and
// a non-zero code otherwise (a null lock gives 22, EINVAL), never a crash.
// A mutex is re-entrant for the thread that holds it: it may lock again, and
// the last of its matching unlocks releases it. An unlock by a thread that
// does not hold the lock is refused with 1 (EPERM).
typedef struct th_mutex th_mutex_t;
typedef struct th_rwlock th_rwlock_t;
KIVBASE_API int32_t th_mutex_init(th_mutex_t** slot);
KIVBASE_API int32_t th_mutex_lock(th_mutex_t* m);
KIVBASE_API int32_t th_mutex_unlock(th_mutex_t* m);
KIVBASE_API int32_t th_rwlock_init(th_rwlock_t** slot);
KIVBASE_API int32_t th_rwlock_rdlock(th_rwlock_t* l);
KIVBASE_API int32_t th_rwlock_rdunlock(th_rwlock_t* l);
KIVBASE_API int32_t th_rwlock_wrlock(th_rwlock_t* l);
KIVBASE_API int32_t th_rwlock_wrunlock(th_rwlock_t* l);

// ---- Logging ---------------------------------------------------------------
// Levels: 0 error, 1 failure, 2 milestone, 3 trace. Entries less important
// than KIV_LOG_LEVEL (environment, 0..3, default 2) are dropped.
// One entry: "YYYY-MM-DD HH:MM:SS.mmm L<level> <source>:<line> <message>\n".
// Before autolog_init entries go to standard error.
// Besides printf's conversions the format understands "%I64u"/"%I64d"
// (64-bit) and "%S" (a 16-bit UTF-16 text, printed as UTF-8), on every platform.
KIVBASE_API void error_output(int32_t level, const char* source, int32_t line, const char* format, ...)
    KIV_PRINTF(4, 5);
// Appends to path + ".log" (directories made as needed), rotating at 10 MiB
// and keeping `keep` old files. 0 on success.
KIVBASE_API int32_t autolog_init(const char* path, int32_t keep);

// Bounded, always terminated when size > 0; gives the full formatted length.
// Understands the same extra conversions as error_output.
KIVBASE_API int32_t str_snprintf(char* buf, size_t size, const char* format, ...) KIV_PRINTF(3, 4);

// ---- INI files ---------------------------------------------------------------
typedef struct ini_handle ini_handle_t;
// Reads only a regular file of at most 1 MiB, never blocking on its open;
// anything else (a FIFO, a device, a directory, a larger file) gives null
// with the cause in kiv_last_error(), as a missing file does.
KIVBASE_API ini_handle_t* ini_file_load(const char* path);
// The value text (owned by the handle), or null for a missing section/key or a null handle.
KIVBASE_API const char* ini_file_get(ini_handle_t* handle, const char* section, const char* key);
KIVBASE_API void ini_file_free(ini_handle_t* handle);

// ---- Paths -------------------------------------------------------------------
// A leading "@" stands for the program directory: the directory of the running
// executable, or $KIV_PROGRAM_DIR when set. The result is normalised, uses the
// platform's separator and is terminated. 0 on success; -1 (and "" in out)
// when the result does not fit `size` bytes or on bad arguments.
KIVBASE_API int32_t dirutils_path_transform(const char* in, char* out, uint32_t size);

// ---- Libraries ---------------------------------------------------------------
// dll_open looks in the program directory first. On Linux a trailing ".dll"
// is read as ".so". Null on failure; the cause is kiv_last_error().
KIVBASE_API void* dll_open(const char* file);
KIVBASE_API void* dll_get_addr(void* handle, const char* symbol);
KIVBASE_API int32_t dll_close(void* handle);
// The calling thread's last failure cause: GetLastError() on Windows, the
// errno-style code recorded by the failing base-library call on Linux, which
// also leaves it in errno. Logging changes neither.
KIVBASE_API uint32_t kiv_last_error(void);

// ---- Clock -------------------------------------------------------------------
// Monotonic time since system start, truncated to 32 bits.
KIVBASE_API uint32_t get_uptime_msec(void);
KIVBASE_API uint32_t get_uptime_sec(void);
// Sleeps the calling thread. Part of the clock seam: test builds substitute
// a clock whose sleep only moves the fake time.
KIVBASE_API void kiv_sleep_msec(uint32_t ms);
// Prepares the timers of the event loop; once, before the main loop.
KIVBASE_API int32_t timer_init(void);

// ---- Misc ----------------------------------------------------------------------
// The last path component (either separator), or null when the path has none
// (null, empty, or ending in a separator). Points into `path`.
#if defined(_WIN32)
KIVBASE_API const char* basename(const char* path);
#else
// On Linux the C library owns the name `basename`: the function is kiv_basename
// and the exported alias `basename` carries the library's own symbol version,
// so only binaries linked against libkivbase bind to it.
KIVBASE_API const char* kiv_basename(const char* path);
#define basename(path) kiv_basename(path)
#endif

// 0 on success: out holds 32 lower-case hexadecimal characters and a
// terminator (size must be at least 33). -1 otherwise (out emptied).
KIVBASE_API int32_t get_file_md5(const char* path, char* out, int32_t size);
// Standard CRC-32 (zlib's).
KIVBASE_API uint32_t dravek_crc32(const void* buf, uint32_t len);

// ---- Module registry -----------------------------------------------------------
// "@/../var/run/agent_modules": one line per module process,
// "<pid> <module name> <last update, seconds since 1970>".
typedef struct module_entry {
  uint32_t pid;
  char name[64];
  uint64_t update_time;
} module_entry;
typedef int32_t (*module_walk_fn)(void* arg, const module_entry* entry);
// Reads the registry afresh and calls cb per live registration: its process
// runs, started no later than the line's time (within a second), and the
// line was written or refreshed within the registration's timeout (180 s
// when the registry does not know it). Malformed lines are logged and
// skipped. Non-zero from cb ends the walk. 0, or -1 when the registry cannot
// be read.
KIVBASE_API int32_t module_walk(module_walk_fn cb, void* arg);
KIVBASE_API int32_t load_keepalive_resource(void);
// Adds or replaces this process's line for `name`; `timeout` is the number of
// seconds after which a module that has not refreshed its line counts as
// dead (kept beside the registry, in "agent_modules.timeout").
KIVBASE_API int32_t reg_module(const char* name, int32_t timeout);
// Refreshes the time of every module this process registered.
KIVBASE_API int32_t update_module_time(void);

KIV_END_DECLS

// ---- JSON items ------------------------------------------------------------------
// `owner` names the container (object or array) that will hold the item. The
// items come from cJSON's allocator and are released with their container;
// an owner of a different allocator than cJSON's is not supported, so owner
// only has to be the container or null.
#include <cjson/cJSON.h>
KIV_BEGIN_DECLS
KIVBASE_API cJSON* cJSON_CreateString2(const char* text, void* owner);
KIVBASE_API cJSON* cJSON_CreateNumber2(double number, void* owner);
KIV_END_DECLS
