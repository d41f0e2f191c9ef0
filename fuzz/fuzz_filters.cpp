// The list filters over arbitrary lists and chains: black, white, vip and
// command-line lists of any short texts, records with any path and command
// line bytes, and cmdline_position_check over any text.
//
// Oracle: a model of the rules written from their description. The base
// name is the last component after '/' or '\\', none when empty; the black
// list stops an event whose chain holds a listed name anywhere; a non-empty
// white list lets through only a chain holding a listed name; the
// command-line list stops a command line containing an entry; the vip list
// matches a listed name started without an argument (no space followed by
// more text). The counters rise once per match.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/list.h"
#include "fuzz_support.h"
#include "pipeline/list_filters.h"
#include "pipeline/stages.h"
#include "plugin_fixture.h"
#include "process/processes.h"

namespace {

// Texts that often share bytes with the records, so that matches happen.
std::string short_text(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  return s.c_str();
}

bool model_base_name(const std::string& path, std::string* name) {
  const size_t at = path.find_last_of("/\\");
  *name = at == std::string::npos ? path : path.substr(at + 1);
  return !name->empty();
}

bool model_has_argument(const std::string& cmdline) {
  const size_t space = cmdline.find(' ');
  return space != std::string::npos && space + 1 < cmdline.size();
}

struct names {
  std::vector<std::unique_ptr<filter_list>> entries;
  void add(struct link* head, const std::string& text) {
    entries.push_back(std::make_unique<filter_list>());
    std::snprintf(entries.back()->name, sizeof(entries.back()->name), "%s", text.c_str());
    list_add_front(head, &entries.back()->link);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fuzz_init();
  kivtest::fresh_context();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  process_context& ctx = g_process_context;
  xhash_clear(ctx.black_list);
  xhash_clear(ctx.white_list);
  list_init(&ctx.vip_list);
  list_init(&ctx.cmdline_list);
  names owned;

  std::set<std::string> black, white, vip;
  std::vector<std::string> cmdline_entries;
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) black.insert(short_text(in, 31));
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) white.insert(short_text(in, 31));
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) vip.insert(short_text(in, 32));
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) cmdline_entries.push_back(short_text(in, 32));
  for (const std::string& s : black) xhash_insert(ctx.black_list, s.c_str(), static_cast<uint32_t>(s.size() + 1), nullptr);
  for (const std::string& s : white) xhash_insert(ctx.white_list, s.c_str(), static_cast<uint32_t>(s.size() + 1), nullptr);
  for (const std::string& s : vip) owned.add(&ctx.vip_list, s);
  for (const std::string& s : cmdline_entries) owned.add(&ctx.cmdline_list, s);

  const int chain = in.ConsumeIntegralInRange<int>(1, kEventRecordCount);
  process_info* records = event_records;
  std::memset(records, 0, sizeof(process_info) * kEventRecordCount);
  for (int i = 0; i < chain; ++i) {
    records[i].pid = i + 1;
    const std::string path = short_text(in, 80);
    const std::string cmdline = short_text(in, 120);
    std::snprintf(records[i].path, sizeof(records[i].path), "%s", path.c_str());
    std::snprintf(records[i].cmdline, sizeof(records[i].cmdline), "%s", cmdline.c_str());
  }

  // The model.
  bool black_hit = false, white_hit = white.empty();
  int black_matches = 0, white_matches = 0;
  for (int i = 0; i < chain; ++i) {
    std::string name;
    const bool has_name = model_base_name(records[i].path, &name);
    if (!black.empty() && has_name && black.count(name) != 0) {
      black_hit = true;
      ++black_matches;
      break;
    }
    if (!white_hit && has_name && white.count(name) != 0) {
      white_hit = true;
      ++white_matches;
    }
  }
  const int32_t want_bw = black_hit || !white_hit ? -1 : 0;
  bool cmdline_hit = false;
  for (const std::string& e : cmdline_entries) {
    if (std::string(records[0].cmdline).find(e) != std::string::npos) cmdline_hit = true;
  }
  std::string name0;
  const bool vip_hit = model_base_name(records[0].path, &name0) && vip.count(name0) != 0 &&
                       !model_has_argument(records[0].cmdline);

  const uint32_t black_before = ctx.black_list_events.get(), white_before = ctx.white_list_events.get(),
                 vip_before = ctx.vip_list_events.get();
  const int32_t bw = black_white_list_filter_build(records);
  FUZZ_CHECK(bw == want_bw, "black/white filter gave %d, want %d", bw, want_bw);
  FUZZ_CHECK(ctx.black_list_events.get() - black_before == static_cast<uint32_t>(black_matches), "black count");
  FUZZ_CHECK(ctx.white_list_events.get() - white_before == static_cast<uint32_t>(white_matches), "white count");
  const int32_t cf = cmdline_filter_build(records);
  FUZZ_CHECK(cf == (cmdline_hit ? -1 : 0), "command-line filter gave %d", cf);
  const int32_t vm = vip_list_match(&records[0]);
  FUZZ_CHECK(vm == (vip_hit ? -1 : 0), "vip match gave %d", vm);
  FUZZ_CHECK(ctx.vip_list_events.get() - vip_before == (vip_hit ? 1u : 0u), "vip count");
  const std::string tail = short_text(in, 200);
  const int32_t pc = cmdline_position_check(tail.c_str());
  FUZZ_CHECK(pc == (model_has_argument(tail) ? -1 : 0), "position check gave %d", pc);
  FUZZ_CHECK(cmdline_position_check(nullptr) == -1, "position check of null");
  list_init(&ctx.vip_list);
  list_init(&ctx.cmdline_list);
  return 0;
}
