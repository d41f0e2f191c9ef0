#include "startup/config.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "cap_process_config.h"
#include "core/alloc.h"
#include "core/context.h"
#include "core/log.h"
#include "intake/intake.h"
#include "os/os.h"

namespace {

using config_rules::list_form;

constexpr const char* kConfigFile = "@/../config/cap_process_conf.ini";
constexpr uint32_t kPathSize = 260;

// The context field each row of config_rules::kSizes sets, in its order.
constexpr uint32_t process_context::*kSizeFields[] = {
    &process_context::process_hash_size,
    &process_context::md5_hash_size,
    &process_context::redo_hash_size,
    &process_context::proc_ring_size,
    &process_context::throttle_iterations,
    &process_context::loss_notice,
};
static_assert(std::size(kSizeFields) == std::size(config_rules::kSizes), "one field per size row");
static_assert(std::string_view(config_rules::kSizes[0].key) == "process_hash_size" &&
                  std::string_view(config_rules::kSizes[1].key) == "md5_hash_size" &&
                  std::string_view(config_rules::kSizes[2].key) == "redo_hash_size" &&
                  std::string_view(config_rules::kSizes[3].key) == "proc_ring_size" &&
                  std::string_view(config_rules::kSizes[4].key) == "throttle_iterations" &&
                  std::string_view(config_rules::kSizes[5].key) == "loss_notice",
              "fields in the order of the size rows");
// The ring takes exactly what the rule lets through.
static_assert(config_rules::kSizes[3].min == kProcRingCapacity && config_rules::kSizes[3].max == kProcRingMaxCapacity &&
                  config_rules::kSizes[3].if_missing == kProcRingCapacity &&
                  config_rules::kSizes[3].if_out_of_range == kProcRingCapacity && config_rules::kSizes[3].power_of_two,
              "the ring size row matches the ring's bounds");
static_assert(sizeof(filter_list::name) == config_rules::max_text(list_form::name_list) + 1,
              "a name-list entry holds its longest text and the terminator");

// What each row of config_rules::kLists fills, in its order: a hash table or
// a name list of the context, and the step's name in the log.
struct list_target {
  const char* step;
  xhash_t* process_context::*table;
  struct link process_context::*names;
};
constexpr list_target kListTargets[] = {
    {"initialize_black_list", &process_context::black_list, nullptr},
    {"initialize_white_list", &process_context::white_list, nullptr},
    {"initialize_vip_list", nullptr, &process_context::vip_list},
    {"initialize_cmdline_process", nullptr, &process_context::cmdline_list},
};
static_assert(std::size(kListTargets) == std::size(config_rules::kLists), "one target per list row");
static_assert(std::string_view(config_rules::kLists[0].section) == "black_process" &&
                  std::string_view(config_rules::kLists[1].section) == "white_process" &&
                  std::string_view(config_rules::kLists[2].section) == "nofilter_process" &&
                  std::string_view(config_rules::kLists[3].section) == "cmdline_process",
              "targets in the order of the list rows");

// What each row of config_rules::kWords sets, in its order.
using word_apply = void (*)(size_t index);
constexpr word_apply kWordAppliers[] = {
    [](size_t index) { os_set_text_encoding(index == 1 ? text_encoding::utf8 : text_encoding::ansi); },
};
static_assert(std::size(kWordAppliers) == std::size(config_rules::kWords), "one setter per word row");
static_assert(std::string_view(config_rules::kWords[0].key) == "text_encoding" &&
                  std::string_view(config_rules::kEncodingWords[1]) == "utf8",
              "setters in the order of the word rows");

size_t read_word(ini_handle_t* handle, const config_rules::word_rule& row) {
  const char* text = ini_file_get(handle, row.section, row.key);
  config_rules::word_outcome outcome = config_rules::evaluate_word(row, text);
  if (outcome.source == config_rules::word_source::unknown) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "unknown value %s of [%s] %s, %s used\n", text, row.section, row.key,
           row.words[row.if_missing]);
  }
  return outcome.index;
}

// An optional key that the file sets is logged with the value taken, and a
// value it replaces with the reason; an absent one is not mentioned, so a
// file without it logs what it always did.
uint32_t read_size(ini_handle_t* handle, const config_rules::size_rule& row) {
  const char* text = ini_file_get(handle, row.section, row.key);
  const config_rules::size_outcome outcome = config_rules::evaluate_size(row, text);
  if (!row.optional || outcome.source == config_rules::size_source::missing) return outcome.value;
  if (outcome.source == config_rules::size_source::out_of_range) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "value %s of [%s] %s is not %sfrom %ld to %ld, %u used\n", text, row.section,
           row.key, row.power_of_two ? "a power of two " : "", row.min, row.max, static_cast<unsigned>(outcome.value));
  }
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS, "%s: %u\n", row.key, static_cast<unsigned>(outcome.value));
  return outcome.value;
}

// Reads "cnt" of the section: -1 (logged) when it is missing, else the
// count capped at 100 (may be 0 or negative: no entries).
bool read_count(ini_handle_t* handle, const char* name_pre, long* count) {
  const char* text = ini_file_get(handle, name_pre, "cnt");
  if (text == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_RETURN", "ini_file_get");
    return false;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success.", "ini_file_get");
  const config_rules::count_outcome n = config_rules::evaluate_count(text);
  if (n.capped) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "filter_list over max size %d.\n", static_cast<int>(config_rules::kListMax));
  }
  *count = n.count;
  return true;
}

const char* read_entry(ini_handle_t* handle, const char* name_pre, long index) {
  char key[config_rules::kKeySize];
  config_rules::entry_key(key, name_pre, index);
  return ini_file_get(handle, name_pre, key);
}

void log_outcome(const char* step, int32_t ret) {
  if (ret == 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success. ret: %d", step, 0);
  } else {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_BREAK, ret: %d", step, ret);
  }
}

// initialize_resource may have failed before making a table; such a list is
// skipped rather than loaded into nothing.
int32_t hash_list_step(xhash_t* table, ini_handle_t* handle, const char* name_pre) {
  if (table == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s table missing, list skipped", name_pre);
    return -1;
  }
  return load_hash_list(table, handle, name_pre);
}

int32_t name_list_step(struct link* head, ini_handle_t* handle, const char* name_pre) {
  // A head that was never made a list (both links null) cannot take entries.
  if (head->next == nullptr || head->prev == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s list missing, list skipped", name_pre);
    return -1;
  }
  return load_name_list(head, handle, name_pre);
}

}  // namespace

int32_t initialize_config(process_context* context) {
  assert(context != nullptr && "context");
  if (context == nullptr) return 0;

  char path[kPathSize] = {};
  dirutils_path_transform(kConfigFile, path, sizeof(path));
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "ini file %s\n", path);

  ini_handle_t* handle = ini_file_load(path);
  if (handle != nullptr) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success.", "ini_file_load");
  } else {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_BREAK", "ini_file_load");
  }

  load_hash_sizes(context, handle);
  load_word_keys(handle);
  for (size_t i = 0; i < std::size(kListTargets); ++i) {
    const config_rules::list_rule& rule = config_rules::kLists[i];
    const list_target& target = kListTargets[i];
    log_outcome(target.step, rule.form == list_form::hash_table
                                 ? hash_list_step(context->*target.table, handle, rule.section)
                                 : name_list_step(&(context->*target.names), handle, rule.section));
  }

  ini_file_free(handle);
  return 0;
}

void load_hash_sizes(process_context* context, ini_handle_t* handle) {
  if (context == nullptr) return;
  for (size_t i = 0; i < std::size(kSizeFields); ++i) {
    context->*kSizeFields[i] = read_size(handle, config_rules::kSizes[i]);
  }
  // The file's 0 turns the throttle off; the field's 0 is a context no file
  // was read into.
  if (context->throttle_iterations == 0) context->throttle_iterations = kThrottleOff;
  context->md5_db_max = config_rules::kMd5DbMax;
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS, "hash size: proc[%d] md5[%d] redo[%d]\n",
         static_cast<int>(context->process_hash_size), static_cast<int>(context->md5_hash_size),
         static_cast<int>(context->redo_hash_size));
}

void load_word_keys(ini_handle_t* handle) {
  for (size_t i = 0; i < std::size(config_rules::kWords); ++i) {
    const config_rules::word_rule& row = config_rules::kWords[i];
    size_t index = read_word(handle, row);
    kWordAppliers[i](index);
    CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS, "%s: %s\n", row.key, row.words[index]);
  }
}

int32_t load_hash_list(xhash_t* hash_table, ini_handle_t* handle, const char* name_pre) {
  assert(hash_table != nullptr && name_pre != nullptr && "hash_table && name_pre");
  if (hash_table == nullptr || name_pre == nullptr) return -1;
  if (handle == nullptr) return -1;

  long n = 0;
  if (!read_count(handle, name_pre, &n)) return -1;

  bool lost = false;
  for (long i = 0; i < n; ++i) {
    const char* text = read_entry(handle, name_pre, i);
    if (text == nullptr) return -1;
    size_t length = strlen(text);
    if (!config_rules::entry_fits(list_form::hash_table, length)) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "proc config over len %s\n", text);
      continue;
    }
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "val: %s", text);
    // The filters look names up with the same key form: text and terminator.
    if (xhash_insert(hash_table, text, static_cast<uint32_t>(length + 1), nullptr) != 0) {
      // The list is not what was configured: the others are still loaded,
      // and the step says so.
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_NONE, ret: %d", "xhash_insert", -1);
      lost = true;
    }
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s count %d", name_pre, static_cast<int>(xhash_count(hash_table)));
  return lost ? -1 : 0;
}

int32_t load_name_list(struct link* head, ini_handle_t* handle, const char* name_pre) {
  assert(head != nullptr && name_pre != nullptr && "head && name_pre");
  if (head == nullptr || name_pre == nullptr) return -1;
  if (handle == nullptr) return -1;

  long n = 0;
  if (!read_count(handle, name_pre, &n)) return -1;
  if (n <= 0) return 0;

  int32_t last_copy = -1;  // result of the last copy: the failure code once one was made
  for (long i = 0; i < n; ++i) {
    filter_list* entry = static_cast<filter_list*>(cp_calloc(1, sizeof(filter_list)));
    if (entry == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_RETURN", "malloc filter_list");
      // The last copy's length is the failure code; an empty text copied
      // last gives 0, which must not read as success.
      return last_copy > 0 ? last_copy : -1;
    }
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success.", "malloc filter_list");

    const char* text = read_entry(handle, name_pre, i);
    if (text == nullptr) {
      free(entry);
      return -1;
    }
    last_copy = str_snprintf(entry->name, sizeof(entry->name), "%s", text);
    if (last_copy < 0 || !config_rules::entry_fits(list_form::name_list, static_cast<size_t>(last_copy))) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "proc config over len %s\n", text);
      free(entry);
      continue;
    }
    list_add_front(head, &entry->link);
  }
  return 0;
}
