// The ETW record path: etw_proc_callback with an arbitrary record (kind,
// pids, image name bytes, UTF-16 command line with lone surrogates and texts
// far longer than the event's 1022 bytes), the process already gone (the
// fake reader serves none).
//
// Oracle: a record of kind 0 with a pid other than 0 and 4 is queued (0),
// any other kind is ignored (0, nothing queued), pid 0 and 4 are dropped
// (-1, nothing queued). A queued event's command line is terminated, at most
// 1022 bytes, valid UTF-8 and exactly the longest whole-character prefix of
// the reference conversion; its image name is the reference conversion of
// the bytes; the texts the gone process cannot give are null.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "fake_reader.h"
#include "fuzz_support.h"
#include "intake/consumer.h"
#include "intake/etw_subscription.h"
#include "intake/ring_internal.h"
#include "plugin_fixture.h"

namespace {

kivtest::FakeReader* g_reader = nullptr;

// The next event out of the ring, as the consumer takes it; false when empty.
bool take(proc_event* event) {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  const uint32_t read = ring->read_count.load(std::memory_order_relaxed);
  if (ring->write_count.load(std::memory_order_acquire) == read) return false;
  *event = ring->slots[read % ring->capacity];
  ring->read_count.store(read + 1, std::memory_order_release);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fuzz_init();
  kivtest::fresh_context();
  g_reader = new kivtest::FakeReader();
  if (proc_ring_create(&g_process_context) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  etw_record record{};
  record.kind = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  // Mostly ordinary pids, now and then the two the plug-in drops.
  const uint8_t pid_pick = in.ConsumeIntegral<uint8_t>();
  record.pid = pid_pick == 0 ? 0 : pid_pick == 1 ? 4 : in.ConsumeIntegral<uint32_t>();
  record.ppid = in.ConsumeIntegral<uint32_t>();
  record.session_id = in.ConsumeIntegral<uint32_t>();
  std::string image = in.ConsumeRandomLengthString(2048);
  image = image.c_str();  // a narrow text ends at its first zero
  // The command line: UTF-16 units from the input, repeated to reach texts
  // of many KiB, terminated only at the end.
  const size_t repeat = in.ConsumeIntegralInRange<size_t>(1, 64);
  std::u16string piece;
  while (in.remaining_bytes() >= 2) {
    const auto unit = static_cast<char16_t>(in.ConsumeIntegral<uint16_t>());
    if (unit == 0) break;
    piece += unit;
  }
  std::u16string cmd;
  for (size_t i = 0; i < repeat; ++i) cmd += piece;
  record.image_name = image.c_str();
  record.command_line = reinterpret_cast<const uint16_t*>(cmd.c_str());

  const int32_t rc = etw_proc_callback(nullptr, &record);
  proc_event event{};
  const bool queued = take(&event);
  if (record.kind != 0) {
    FUZZ_CHECK(rc == 0 && !queued, "kind %u: result %d, queued %d", record.kind, rc, queued);
    return 0;
  }
  if (record.pid == 0 || record.pid == 4) {
    FUZZ_CHECK(rc == -1 && !queued, "pid %u: result %d, queued %d", record.pid, rc, queued);
    return 0;
  }
  FUZZ_CHECK(rc == 0 && queued, "pid %u: result %d, queued %d", record.pid, rc, queued);
  FUZZ_CHECK(event.pid == record.pid && event.ppid == record.ppid, "the pids changed");
  FUZZ_CHECK(event.cmd != nullptr && event.img != nullptr, "a queued event without texts");
  const std::string got_cmd = event.cmd;
  FUZZ_CHECK(got_cmd.size() <= 1022, "a command line of %zu bytes", got_cmd.size());
  FUZZ_CHECK(fuzz::well_formed_utf8(got_cmd), "a command line that is not valid UTF-8");
  FUZZ_CHECK(got_cmd == fuzz::cut_utf8(fuzz::utf16_to_utf8(cmd), 1022), "not the converted command line");
  FUZZ_CHECK(std::string(event.img) == fuzz::valid_utf8(image), "not the converted image name");
  FUZZ_CHECK(event.img_path == nullptr && event.user == nullptr && event.cwd == nullptr,
             "texts of a process that does not exist");
  FUZZ_CHECK(event.login_id == 0 && event.login_type == 0, "a logon session of a process that does not exist");
  proc_event_free(&event);
  return 0;
}
