// Arbitrary bytes as the configuration file, through the base library's INI
// reader and the plug-in's loader (initialize_config).
//
// Oracle: every size within its accepted range (or its default), md5_db_max
// fixed; each list holds at most 100 entries, each a terminated text of at
// most 31 (hash-table lists) or 32 (name lists) characters, and exactly the
// entries the loading rules take from what the INI reader gives for the
// list's keys: the first min(cnt, 100) indexes up to the first missing key,
// those short enough, name lists in reverse order.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/list.h"
#include "fuzz_program_dir.h"
#include "fuzz_support.h"
#include "kivbase.h"
#include "plugin_fixture.h"
#include "startup/config.h"
#include "test_support.h"

namespace {

kivtest::TempProgramDir* g_dir = nullptr;
const char* kRel = "config/cap_process_conf.ini";

// What the rules take from the file for one list, read with the INI reader.
std::vector<std::string> expected_entries(ini_handle_t* ini, const char* section, size_t max_text) {
  std::vector<std::string> out;
  if (ini == nullptr) return out;
  const char* cnt = ini_file_get(ini, section, "cnt");
  if (cnt == nullptr) return out;
  long n = std::strtol(cnt, nullptr, 10);
  if (n > 100) n = 100;
  for (long i = 0; i < n; ++i) {
    const std::string key = std::string(section) + "_" + std::to_string(i);
    const char* text = ini_file_get(ini, section, key.c_str());
    if (text == nullptr) break;
    if (std::strlen(text) <= max_text) out.emplace_back(text);
  }
  return out;
}

std::vector<std::string> names_of(struct link* head) {
  std::vector<std::string> out;
  for (struct link* l = head->next; l != head; l = l->next) {
    const filter_list* entry = list_entry(l, filter_list, link);
    FUZZ_CHECK(fuzz::terminated(entry->name, sizeof(entry->name)), "a name-list entry without terminator");
    out.emplace_back(entry->name);
    FUZZ_CHECK(out.size() <= 100, "a name list of more than 100 entries");
  }
  return out;
}

std::set<std::string> keys_of(xhash_t* table) {
  std::set<std::string> keys;
  xhash_walk(table, &keys, [](const void* key, uint32_t len, void*, void* arg) -> int32_t {
    const auto* text = static_cast<const char*>(key);
    FUZZ_CHECK(len >= 1 && len <= 32 && text[len - 1] == 0 && std::strlen(text) == len - 1,
               "a hash-list key of %u bytes that is not a text of at most 31 characters with its terminator", len);
    static_cast<std::set<std::string>*>(arg)->emplace(text, len - 1);
    return 0;
  });
  return keys;
}

void free_names(struct link* head) {
  while (!list_empty(head)) {
    struct link* l = head->next;
    list_del(l);
    std::free(list_entry(l, filter_list, link));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = &fuzz::start_in_program_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_dir->write_file(kRel, std::string(reinterpret_cast<const char*>(data), size));
  process_context& ctx = g_process_context;
  xhash_clear(ctx.black_list);
  xhash_clear(ctx.white_list);
  free_names(&ctx.vip_list);
  free_names(&ctx.cmdline_list);
  ctx.process_hash_size = ctx.md5_hash_size = ctx.redo_hash_size = ctx.md5_db_max = 0xDEADu;

  FUZZ_CHECK(initialize_config(&ctx) == 0, "initialize_config failed");

  FUZZ_CHECK(ctx.process_hash_size >= 1 && ctx.process_hash_size <= 4999, "process_hash_size %u",
             ctx.process_hash_size);
  FUZZ_CHECK(ctx.md5_hash_size >= 1 && ctx.md5_hash_size <= 4999, "md5_hash_size %u", ctx.md5_hash_size);
  FUZZ_CHECK(ctx.redo_hash_size <= 4999, "redo_hash_size %u", ctx.redo_hash_size);
  FUZZ_CHECK(ctx.md5_db_max == 102400, "md5_db_max %u", ctx.md5_db_max);

  ini_handle_t* ini = ini_file_load(g_dir->path(kRel).c_str());
  struct hash_case {
    const char* section;
    xhash_t* table;
  };
  for (const hash_case& c : {hash_case{"black_process", ctx.black_list}, hash_case{"white_process", ctx.white_list}}) {
    const std::set<std::string> got = keys_of(c.table);
    FUZZ_CHECK(got.size() == xhash_count(c.table) && got.size() <= 100, "%s: %zu entries", c.section, got.size());
    const std::vector<std::string> want = expected_entries(ini, c.section, 31);
    FUZZ_CHECK(got == std::set<std::string>(want.begin(), want.end()), "%s: not the entries of the file", c.section);
  }
  struct name_case {
    const char* section;
    struct link* head;
  };
  for (const name_case& c :
       {name_case{"nofilter_process", &ctx.vip_list}, name_case{"cmdline_process", &ctx.cmdline_list}}) {
    std::vector<std::string> want = expected_entries(ini, c.section, 32);
    std::vector<std::string> reversed(want.rbegin(), want.rend());
    FUZZ_CHECK(names_of(c.head) == reversed, "%s: not the entries of the file, last first", c.section);
  }
  ini_file_free(ini);
  return 0;
}
