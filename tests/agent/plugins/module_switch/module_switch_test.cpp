// The module-switch stand-in loaded as the plug-in loads it: the record's
// values follow "@/../config/module_switch.ini" while the library runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kivbase.h"
#include "plugins/module_switch.h"
#include "runtime_env.h"
#include "runtime_test_os.h"

namespace {

using namespace std::chrono_literals;

struct seen {
  uint16_t valid;
  uint32_t set;
  int16_t a;
  int16_t b;
  bool operator==(const seen&) const = default;
};

seen read_record(const ms_conf* c) {
  return {__atomic_load_n(&c->ms_valid, __ATOMIC_RELAXED), __atomic_load_n(&c->ms_set, __ATOMIC_RELAXED),
          __atomic_load_n(&c->etw_switch_a, __ATOMIC_RELAXED), __atomic_load_n(&c->etw_switch_b, __ATOMIC_RELAXED)};
}

void PrintTo(const seen& s, std::ostream* os) {
  *os << "{valid " << s.valid << ", set " << s.set << ", a " << s.a << ", b " << s.b << "}";
}

// Waits (generously) for the watcher to take up a change.
bool becomes(const ms_conf* c, const seen& want) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (read_record(c) == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ModuleSwitch, RecordFollowsTheFileWhileRunning) {
  const std::string config = rt::under_root("/config");
  const std::string ini = rt::under_root("/config/module_switch.ini");
  std::filesystem::create_directories(config);
  auto write = [&](const std::string& text) {
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
  };
  write("[switch]\nvalid=1\nset=1\netw_a=0\netw_b=-1\n");

  // Loaded from the program directory, as the plug-in loads it.
  const std::string file = "mur_module_switch.1" + rt::library_suffix();
  const std::string sep(1, rt::separator());
  std::filesystem::copy_file(rt::exe_dir() + sep + file, rt::program_bin() + sep + file,
                             std::filesystem::copy_options::overwrite_existing);
  void* lib = dll_open("mur_module_switch.1.dll");
  ASSERT_NE(lib, nullptr);
  auto* conf = static_cast<const ms_conf*>(dll_get_addr(lib, MS_CONF_SYMBOL));
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(read_record(conf), (seen{1, 1, 0, -1})) << "read when the library loads";

  struct step {
    const char* text;  // null: the file is removed
    seen want;
  };
  const step steps[] = {
      {"[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n", {1, 0, 1, 0}},
      {"[switch]\nvalid = 1\nset = 0\netw_a = 0\n", {1, 0, 0, 0}},  // a missing key reads 0
      {"[other]\nvalid=1\netw_a=5\n", {0, 0, 0, 0}},               // no "switch" section
      {"[switch]\nvalid=1\nset=2\netw_a=32767\netw_b=-32768\n", {1, 2, 32767, -32768}},
      {"[switch]\nvalid=1\netw_a=32768\netw_b=1x\nset=-1\n", {1, 0, 0, 0}},  // out of range or not numbers
      {nullptr, {0, 0, 0, 0}},                                               // no file: every switch on
      {"[switch]\nvalid=1\netw_a=1\n", {1, 0, 1, 0}},                        // and back
  };
  for (const step& s : steps) {
    if (s.text == nullptr) {
      std::filesystem::remove(ini);
    } else {
      write(s.text);
    }
    EXPECT_TRUE(becomes(conf, s.want)) << (s.text ? s.text : "(removed)") << " gave "
                                       << testing::PrintToString(read_record(conf));
  }

  // What the base library refuses to read (larger than 1 MiB, a FIFO, a link
  // to /dev/zero) leaves the record as it is, without stopping the watcher:
  // the next good file is followed again. Each text has a size of its own,
  // since the watcher sees a change by the file's time and size.
  const std::string too_big = "[switch]\nvalid=0\n" + std::string(size_t{2} << 20, ';');
  int round = 0;
  for (const std::string kind : {"too big", "fifo", "zero"}) {
    SCOPED_TRACE(kind);
    const std::string special = ini + ".special";
    if (kind != "too big" && !rt::make_special_file(special, kind)) continue;  // none of this kind here
    ++round;
    const seen before{1, static_cast<uint32_t>(round % 2), static_cast<int16_t>(round), 0};
    write("[switch]\nvalid=1\nset=" + std::to_string(before.set) + "\netw_a=" + std::to_string(before.a) + "\n" +
          std::string(static_cast<size_t>(round), '#') + "\n");
    ASSERT_TRUE(becomes(conf, before));
    if (kind == "too big") {
      write(too_big);
    } else {
      std::filesystem::rename(special, ini);
    }
    // Three of the watcher's polls: time enough for a wrong value to show.
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end && read_record(conf) == before) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_record(conf), before);
    std::filesystem::remove(ini);
  }
  write("[switch]\nvalid=1\nset=1\netw_a=19\n##########\n");
  EXPECT_TRUE(becomes(conf, (seen{1, 1, 19, 0}))) << testing::PrintToString(read_record(conf));
}

}  // namespace
