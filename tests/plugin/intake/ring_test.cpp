// The event ring and the ETW callback: what is queued, what is dropped, in
// which order it comes out, and what the consumer logs for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/alloc_testing.h"
#include "core/context.h"
#include "diag/ipc_commands.h"
#include "fake_reader.h"
#include "fake_runtime.h"
#include "intake/consumer.h"
#include "intake/consumer_testing.h"
#include "intake/dispatch.h"
#include "intake/etw_subscription.h"
#include "kiv_testing.h"
#include "md5/md5.h"
#include "os/os.h"
#include "plugin_fixture.h"
#include "process/system_read.h"
#include "test_support.h"
#include "wall_clock_testing.h"

namespace {

using kivtest::FakeProcess;
using kivtest::FakeReader;
using kivtest::LogCapture;

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// An etw_record with owned texts.
struct record_holder {
  std::string image;
  std::u16string cmd;
  etw_record record{};

  record_holder(uint32_t pid, uint32_t ppid, std::string image_name, const std::string& command_line,
                uint32_t session = 0, uint32_t kind = 0)
      : image(std::move(image_name)), cmd(widen(command_line)) {
    record.kind = kind;
    record.pid = pid;
    record.ppid = ppid;
    record.session_id = session;
    record.image_name = image.c_str();
    record.command_line = reinterpret_cast<const uint16_t*>(cmd.c_str());
  }
};

int32_t push(uint32_t pid, const std::string& cmd = "app -x") {
  record_holder r(pid, 1, "app", cmd);
  return etw_proc_callback(nullptr, &r.record);
}

// The pids of the consumer's "ETW event" lines, in order.
std::vector<int> consumed_pids(const LogCapture& log) {
  std::vector<int> pids;
  for (const std::string& m : log.messages("cap_process_windows")) {
    int pid = 0;
    if (std::sscanf(m.c_str(), "ETW event: PID %d,", &pid) == 1) pids.push_back(pid);
  }
  return pids;
}

class Ring : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::fresh_context();
    proc_ring_test_destroy();
    ASSERT_EQ(proc_ring_create(&g_process_context), 0);
    g_process_context.exec_event.reset();
  }
  void TearDown() override { proc_ring_test_destroy(); }

  FakeReader reader;
};

TEST_F(Ring, CreateMarksTheContextReady) {
  EXPECT_EQ(g_process_context.proc_ready.load(), 1u);
  EXPECT_EQ(g_process_context.fork_hash_max, 0x3FFFFu);
}

TEST_F(Ring, EventIsCompletedFromTheLiveProcessAndLogged) {
  reader.add(FakeProcess{1234, 1, "/usr/bin/app", "app -x", "alice", "/home/alice", 3, 77, 2});
  LogCapture log;
  record_holder r(1234, 1, "app", "app -x", 3);
  ASSERT_EQ(etw_proc_callback(nullptr, &r.record), 0);
  EXPECT_TRUE(log.contains_at(3, "cap_process_windows", "pid: 1234, ppid: 1, cmdline: app -x"));
  proc_ring_consume();
  EXPECT_TRUE(log.contains_at(3, "cap_process_windows",
                              "ETW event: PID 1234, IMG app, CMD app -x, IMG PATH /usr/bin/app, USER alice, CWD "
                              "/home/alice, LOGIN ID 77, LOGIN TYPE 2, PPID 1\n"));
  EXPECT_TRUE(log.contains("receive pid:1234"));
  EXPECT_EQ(g_process_context.exec_event.get(), 1u);
}

TEST_F(Ring, ProcessGoneBeforeTheCallbackIsStillQueued) {
  LogCapture log;
  ASSERT_EQ(push(555), 0);
  proc_ring_consume();
  EXPECT_TRUE(log.contains(
      "ETW event: PID 555, IMG app, CMD app -x, IMG PATH N/A, USER N/A, CWD N/A, LOGIN ID 0, LOGIN TYPE 0, PPID 1"));
}

TEST_F(Ring, KindOtherThanZeroIsIgnored) {
  LogCapture log;
  record_holder r(1234, 1, "app", "app", 0, 1);
  EXPECT_EQ(etw_proc_callback(nullptr, &r.record), 0);
  EXPECT_EQ(g_process_context.exec_event.get(), 0u);
  EXPECT_EQ(proc_ring_test_pending(), 0u);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(reader.total_calls(), 0);
}

TEST_F(Ring, IdleAndSystemPidsAreCountedAndDroppedSilently) {
  LogCapture log;
  for (uint32_t pid : {0u, 4u}) EXPECT_EQ(push(pid), -1) << pid;
  EXPECT_EQ(g_process_context.exec_event.get(), 2u);
  EXPECT_EQ(proc_ring_test_pending(), 0u);
  EXPECT_FALSE(log.contains("pid: "));
}

// Each way an event is lost before the ring other than a full ring raises
// its own counter, so that exec_event is always the sum of what was queued,
// what the full ring dropped and what was dropped here.
TEST_F(Ring, EveryEventDroppedBeforeTheRingIsCountedAsSuch) {
  struct row {
    const char* what;
    uint32_t pid;
    bool no_image;
    bool no_ring;
  };
  const row rows[] = {
      {"pid 0", 0, false, false},
      {"pid 4", 4, false, false},
      {"a record without an image name", 103, true, false},
      {"no ring made", 104, false, true},
  };
  uint32_t dropped = 0;
  for (const row& r : rows) {
    if (r.no_ring) proc_ring_test_destroy();
    record_holder h(r.pid, 1, "app", "app -x");
    if (r.no_image) h.record.image_name = nullptr;
    EXPECT_EQ(etw_proc_callback(nullptr, &h.record), -1) << r.what;
    EXPECT_EQ(g_process_context.intake_drop_events.get(), ++dropped) << r.what;
    EXPECT_EQ(g_process_context.ring_full_events.get(), 0u) << r.what;
  }
  EXPECT_EQ(g_process_context.exec_event.get(), dropped);
  EXPECT_EQ(proc_ring_test_pending(), 0u);
}

// A command line too long for the event keeps its first 1022 bytes and the
// event is queued as any other.
TEST_F(Ring, LongCommandLineIsCutAndQueued) {
  uint32_t pid = 100;
  for (size_t length : {size_t{1022}, size_t{1023}, size_t{1024}, size_t{128} * 1024}) {
    std::string cmd;
    for (size_t i = 0; cmd.size() < length; ++i) cmd.push_back(static_cast<char>('a' + i % 26));
    LogCapture log;
    ASSERT_EQ(push(pid, cmd), 0) << length;
    EXPECT_TRUE(log.contains("pid: " + std::to_string(pid) + ", ppid: 1, cmdline: " + cmd.substr(0, 1022)))
        << length;
    EXPECT_EQ(log.contains_at(3, "cap_process_windows",
                              "command line of pid " + std::to_string(pid) + " cut to 1022 bytes (full length " +
                                  std::to_string(length) + " UTF-16 units)"),
              length > 1022)
        << length;
    proc_ring_consume();
    EXPECT_TRUE(log.contains("ETW event: PID " + std::to_string(pid) + ", IMG app, CMD " + cmd.substr(0, 1022) +
                             ", IMG PATH"))
        << length;
    EXPECT_EQ(log.contains(cmd.substr(0, 1023)), length == 1022) << length;
    ++pid;
  }
  EXPECT_EQ(proc_ring_test_pending(), 0u);
}

// A reader that cuts a user name too long for the record's 32 bytes (the
// Windows one with utf8) cuts it alike for the new process itself and for
// an ancestor read from the system.
TEST_F(Ring, ALongUserNameIsCutForTheEventAsForAnAncestor) {
  std::string name = "a";
  for (int i = 0; i < 20; ++i) name += "\xC3\xA9";  // 41 bytes
  FakeProcess p{1234, 1, "/usr/bin/app", "app -x", name, "/home/u"};
  p.user_cut = true;
  reader.add(p);
  std::string cut = "a";
  for (int i = 0; i < 15; ++i) cut += "\xC3\xA9";  // 31 bytes: one more letter would not fit
  process_info ancestor{};
  ASSERT_EQ(system_read_process(1234, &ancestor), 0);
  ASSERT_EQ(std::string(ancestor.user_name), cut);

  record_holder r(1234, 1, "app", "app -x");
  proc_event event;
  ASSERT_EQ(etw_read_event(&r.record, &event), 0);
  process_info record{};
  child_info_fill(&record, &event);
  EXPECT_EQ(std::string(record.user_name), cut);
  proc_event_free(&event);
}

TEST_F(Ring, RecordWithoutAnImageNameIsDroppedWithItsCommandLine) {
  LogCapture log;
  record_holder no_image(102, 1, "", "app");
  no_image.record.image_name = nullptr;
  EXPECT_EQ(etw_proc_callback(nullptr, &no_image.record), -1);
  EXPECT_TRUE(log.contains_at(3, "cap_process_windows", "ETW read event info failed: pid 102 CMD app\n"));
  EXPECT_EQ(proc_ring_test_pending(), 0u);
  EXPECT_EQ(g_process_context.exec_event.get(), 1u);
}

// Failing each allocation in turn: the read either fails owning nothing or
// gives an event with its image name and command line, the optional texts
// missing at most.
TEST_F(Ring, ReadEventUnderEachAllocationFailure) {
  reader.add(FakeProcess{1234, 1, "/usr/bin/app", "app -x", "alice", "/home/alice"});
  record_holder r(1234, 1, "app", "app -x");
  bool completed = false;
  for (int64_t n = 0; n < 16 && !completed; ++n) {
    proc_event event;
    cp_alloc_fail_once(n);
    int32_t rc = etw_read_event(&r.record, &event);
    cp_alloc_fail_reset();
    if (rc != 0) {
      EXPECT_TRUE(event.img == nullptr && event.cmd == nullptr && event.img_path == nullptr &&
                  event.user == nullptr && event.cwd == nullptr)
          << n;
      continue;
    }
    ASSERT_NE(event.img, nullptr);
    ASSERT_NE(event.cmd, nullptr);
    completed = event.img_path != nullptr && event.user != nullptr && event.cwd != nullptr;
    proc_event_free(&event);
  }
  EXPECT_TRUE(completed);
}

TEST_F(Ring, FullAt1024AndRecoversOnceOneIsTaken) {
  for (uint32_t i = 0; i < kProcRingCapacity; ++i) ASSERT_EQ(push(1000 + i), 0) << i;
  LogCapture log;
  EXPECT_EQ(push(5000), -1);
  EXPECT_TRUE(log.contains_at(0, "cap_process_windows", "proc ring buffer full\n"));
  EXPECT_EQ(proc_ring_test_pending(), kProcRingCapacity);
  proc_ring_consume();
  EXPECT_EQ(push(5001), 0);
  while (proc_ring_test_pending() != 0) proc_ring_consume();
  std::vector<int> pids = consumed_pids(log);
  ASSERT_EQ(pids.size(), kProcRingCapacity + 1);
  EXPECT_EQ(pids.front(), 1000);
  EXPECT_EQ(pids[kProcRingCapacity - 1], 1000 + static_cast<int>(kProcRingCapacity) - 1);
  EXPECT_EQ(pids.back(), 5001);
}

// A flood of drops is counted in full, and the log gets the first line and
// then one a second carrying how many it left out: nothing is lost from the
// account, and the log files are not cycled by one cause.
TEST_F(Ring, FloodOfDropsIsCountedAndItsLinesLimited) {
  for (uint32_t i = 0; i < kProcRingCapacity; ++i) ASSERT_EQ(push(1000 + i), 0) << i;
  kiv_test_clock_set_msec(5'000'000);
  LogCapture log;
  constexpr uint32_t kDrops = 100000;
  for (uint32_t i = 0; i < kDrops; ++i) {
    ASSERT_EQ(push(20000 + i % 1000), -1);
    if (i % 4 == 3) kiv_test_clock_advance_msec(1);  // the flood lasts 25 s
  }
  std::vector<std::string> lines;
  for (const auto& e : log.entries()) {
    if (e.message.find("proc ring buffer full") != std::string::npos) {
      EXPECT_EQ(e.level, 0);
      lines.push_back(e.message);
    }
  }
  EXPECT_LT(lines.size(), 100u);
  EXPECT_GE(lines.size(), 25u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "proc ring buffer full\n");
  uint64_t accounted = lines.size();
  for (size_t i = 1; i < lines.size(); ++i) {
    unsigned left_out = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "(%u like this left out) proc ring buffer full", &left_out), 1)
        << lines[i];
    accounted += left_out;
  }
  // The drops after the last line written are told by the next one.
  EXPECT_LE(accounted, kDrops);
  EXPECT_GT(accounted, kDrops - 4 * 1000u);
  EXPECT_EQ(g_process_context.ring_full_events.get(), kDrops);

  // The count follows md5_raw_num, before the intake's own drops.
  kivtest::fake_runtime().reset();
  dump_run_status();
  ASSERT_EQ(kivtest::fake_runtime().status_texts.size(), 1u);
  const std::string& status = kivtest::fake_runtime().status_texts[0];
  const std::string tail = "\nmd5_raw_num: 0\nring_full_events: 100000\nintake_drop_events: 0\nimage_md5_unverified: 0\nmd5_db_skipped: 0\nno_header_events: 0\n";
  ASSERT_GE(status.size(), tail.size());
  EXPECT_EQ(status.substr(status.size() - tail.size()), tail) << status;
  kiv_test_clock_use_real();
}

TEST_F(Ring, OrderIsKeptAcrossTheCounterWrap) {
  proc_ring_test_start_counters(0xFFFFFFFFu - 700);
  LogCapture log;
  // Fill past the wrap while full, then drain, twice, so both counters cross.
  std::vector<int> expected;
  int next = 10000;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < kProcRingCapacity; ++i) {
      ASSERT_EQ(push(static_cast<uint32_t>(next)), 0);
      expected.push_back(next++);
    }
    EXPECT_EQ(push(99), -1);
    while (proc_ring_test_pending() != 0) proc_ring_consume();
  }
  EXPECT_EQ(consumed_pids(log), expected);
}

// docs/configuration.md gives the ring's memory for each size from this.
static_assert(sizeof(proc_event) == 128, "a slot is 128 bytes on both targets: update the table in the docs");

// The configured size is the capacity, whatever it is: exactly that many
// events are held, the next one is dropped and counted, and the slots run
// on in order across the counters' wrap (which each fill here crosses). A
// value the configuration would not let through gives the default.
TEST_F(Ring, ConfiguredCapacityHoldsExactlyThatManyAcrossTheWrap) {
  struct Case {
    uint32_t configured;
    uint32_t capacity;
  };
  const Case cases[] = {{0, 1024}, {2048, 2048}, {65536, 65536}, {3000, 1024}, {131072, 1024}, {512, 1024}};
  kivtest::set_env("KIV_LOG_LEVEL", "0");  // keep the trace lines of 70,000 events off the terminal
  kiv_log_reload_level();
  for (const Case& c : cases) {
    SCOPED_TRACE("proc_ring_size " + std::to_string(c.configured));
    proc_ring_test_destroy();
    g_process_context.proc_ring_size = c.configured;
    ASSERT_EQ(proc_ring_create(&g_process_context), 0);
    g_process_context.proc_ring_size = 0;
    EXPECT_EQ(proc_ring_test_capacity(), c.capacity);
    g_process_context.ring_full_events.reset();
    proc_ring_test_start_counters(0xFFFFFFFFu - c.capacity / 2);

    LogCapture log;
    for (uint32_t i = 0; i < c.capacity; ++i) ASSERT_EQ(push(10000 + i), 0) << i;
    EXPECT_EQ(proc_ring_test_pending(), c.capacity);
    EXPECT_EQ(push(99), -1);
    EXPECT_EQ(g_process_context.ring_full_events.get(), 1u);
    while (proc_ring_test_pending() != 0) proc_ring_consume();
    ASSERT_EQ(push(10000 + c.capacity), 0) << "room again once taken";
    proc_ring_consume();
    const std::vector<int> pids = consumed_pids(log);
    ASSERT_EQ(pids.size(), c.capacity + 1);
    for (uint32_t i = 0; i <= c.capacity; ++i) ASSERT_EQ(pids[i], static_cast<int>(10000 + i)) << i;
  }
  kivtest::set_env("KIV_LOG_LEVEL", "3");
  kiv_log_reload_level();
}

// A wake-up the consumer did not wait for (one from outside the ring,
// like the log's, or one of an event already taken) ends its next wait at
// once: it finds the ring empty and returns.
TEST_F(Ring, LeftOverSignalMakesTheConsumerReturnAtOnce) {
  ASSERT_EQ(push(700), 0);
  proc_ring_consume();
  for (const bool after_a_take : {true, false}) {
    SCOPED_TRACE(after_a_take ? "napping after a take" : "waiting");
    proc_ring_wake(g_ring.load());
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    proc_ring_consume();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    EXPECT_TRUE(consumed_pids(log).empty());
    EXPECT_FALSE(log.contains("Wait ring out failed"));
  }
}

TEST_F(Ring, WithoutARingTheCallbackDropsAndTheConsumerSleeps) {
  proc_ring_test_destroy();
  kiv_test_clock_set_msec(1000);
  EXPECT_EQ(push(800), -1);
  proc_ring_consume();
  EXPECT_EQ(kiv_test_clock_slept_msec(), 100u);
  kiv_test_clock_use_real();
}

TEST_F(Ring, RingCreationFailureLeavesNoRing) {
  proc_ring_test_destroy();
  LogCapture log;
  cp_alloc_fail_after(0);
  EXPECT_EQ(proc_ring_create(&g_process_context), -1);
  cp_alloc_fail_reset();
  EXPECT_TRUE(log.contains_at(0, "cap_process_windows", "create process ring buffer failed\n"));
  EXPECT_EQ(g_process_context.proc_ready.load(), 0u);
  EXPECT_EQ(push(801), -1);
}

// One producer and one consumer thread at full speed: every event is either
// queued and consumed, in order, or counted as dropped.
TEST_F(Ring, ProducerAndConsumerAtFullSpeedAccountForEveryEvent) {
  kivtest::set_env("KIV_LOG_LEVEL", "0");  // keep tens of thousands of trace lines off the terminal
  kiv_log_reload_level();
  constexpr uint32_t kEvents = 50000;
  std::atomic<bool> producing{true};
  std::atomic<uint32_t> queued{0};
  std::atomic<uint32_t> dropped{0};
  LogCapture log;
  std::thread consumer([&] {
    while (producing.load() || proc_ring_test_pending() != 0) proc_ring_consume();
  });
  std::thread producer([&] {
    for (uint32_t i = 0; i < kEvents; ++i) {
      if (push(10 + i) == 0) {
        queued.fetch_add(1);
      } else {
        dropped.fetch_add(1);
      }
    }
    // Wakes the consumer should it be waiting; counted like the others.
    if (push(5) == 0) {
      queued.fetch_add(1);
    } else {
      dropped.fetch_add(1);
    }
    producing.store(false);
  });
  producer.join();
  consumer.join();
  kivtest::set_env("KIV_LOG_LEVEL", "3");
  kiv_log_reload_level();

  std::vector<int> pids = consumed_pids(log);
  EXPECT_EQ(queued.load() + dropped.load(), kEvents + 1);
  EXPECT_EQ(g_process_context.ring_full_events.get(), dropped.load());
  ASSERT_EQ(pids.size(), queued.load());
  EXPECT_EQ(proc_ring_test_pending(), 0u);
  if (!pids.empty() && pids.back() == 5) pids.pop_back();
  for (size_t i = 1; i < pids.size(); ++i) ASSERT_LT(pids[i - 1], pids[i]) << i;
  std::printf("%u events: %u queued, %u dropped\n", kEvents, queued.load(), dropped.load());
}

// The nap: after taking an event, a consumer that finds the ring empty
// sleeps a while and the producer leaves it asleep, unless the event must
// be taken at once or a quarter of the ring waits. Nothing put meanwhile is
// lost or taken out of order.
struct NapRing {
  proc_ring* ring = proc_ring_make(1024);
  ~NapRing() { ring_test_free(ring); }

  bool put(uint32_t pid, bool wake) {
    proc_event e{};
    e.pid = pid;
    return proc_ring_put(ring, e, wake);
  }
  // The first event, taken, and its signal with it: the next empty ring
  // finds the consumer fresh from a take, with no signal left over.
  void start() {
    ASSERT_TRUE(put(1, true));
    uint32_t pid = 0;
    ASSERT_EQ(take(&pid, 0), ring_take::taken);
    os_event_wait(ring->ready_event, 0);
  }
  // The next call of the consumer with a nap of `nap_ms` (and a wait of a minute).
  ring_take take(uint32_t* pid, uint32_t nap_ms) {
    proc_event e{};
    ring_take t = proc_ring_take(ring, &e, [] { return 60000u; }, nap_ms);
    if (t == ring_take::taken) *pid = e.pid;
    return t;
  }
};

// Takes every event, in a thread, until `count` have come out: their pids.
std::vector<uint32_t> take_in_thread(NapRing& r, size_t count, uint32_t nap_ms, std::atomic<bool>* done) {
  std::vector<uint32_t> pids;
  while (pids.size() < count) {
    uint32_t pid = 0;
    if (r.take(&pid, nap_ms) == ring_take::taken) pids.push_back(pid);
  }
  done->store(true);
  return pids;
}

TEST(RingNap, EventsPutDuringANapAreTakenAfterItInOrder) {
  NapRing r;
  ASSERT_NE(r.ring, nullptr);
  r.start();
  std::atomic<bool> done{false};
  std::vector<uint32_t> pids;
  std::thread consumer([&] { pids = take_in_thread(r, 100, 50, &done); });
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(r.put(100 + i, false));
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  consumer.join();
  ASSERT_EQ(pids.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(pids[i], 100 + i) << i;
}

// A nap of a minute: only a wake-up ends it within the test's time.
TEST(RingNap, AnEventThatMustBeTakenAtOnceOrAQuarterOfTheRingEndsTheNap) {
  for (const bool by_wake : {true, false}) {
    SCOPED_TRACE(by_wake ? "an event put with wake" : "a quarter of the ring waiting");
    NapRing r;
    ASSERT_NE(r.ring, nullptr);
    r.start();
    std::atomic<bool> done{false};
    const size_t expect = by_wake ? 2 : 256;
    std::vector<uint32_t> pids;
    const auto start = std::chrono::steady_clock::now();
    std::thread consumer([&] { pids = take_in_thread(r, expect, 60000, &done); });
    // Put while the consumer naps (it took an event and found the ring empty).
    while (r.ring->asleep.load() != kRingNapping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (by_wake) {
      ASSERT_TRUE(r.put(2, false));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(done.load()) << "an event that may wait woke the napping consumer";
      ASSERT_TRUE(r.put(3, true));
    } else {
      for (uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(r.put(10 + i, false));
    }
    consumer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the nap was not cut short";
    ASSERT_EQ(pids.size(), expect);
    EXPECT_EQ(pids.front(), by_wake ? 2u : 10u);
    EXPECT_EQ(pids.back(), by_wake ? 3u : 265u);
  }
}

// What lets an event wait for the napping worker: nothing of it depends
// on its process still running. Seen as the wake-up event a put sets.
TEST_F(Ring, OnlyAnImageTheCacheKnowsMayWaitForTheNap) {
  kivtest::TempProgramDir dir;
  dir.write_file("img/app", "an image");
  const std::string image = dir.path("img/app");
  kivtest::WallClockAhead ahead;  // the file is not stored within its own second
  md5_file_status known{};
  ASSERT_EQ(md5_fs_stat(image.c_str(), &known), 0);
  char md5[33] = {};
  uint32_t new_file = 0;
  ASSERT_EQ(get_md5_info(image.c_str(), md5, sizeof(md5), &new_file), 0);
  md5_file_status changed = known;
  changed.size += 1;
  struct Case {
    const char* what;
    bool image_known;
    md5_file_status image;
    bool wakes;
  } cases[] = {
      {"an image hashed by its path", false, {}, true},
      {"a known image the cache holds", true, known, false},
      {"a known image the cache does not hold", true, changed, true},
  };
  proc_ring* ring = g_ring.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcess p{900, 1, image, "app", "root", "/"};
    p.image_known = c.image_known;
    p.image = c.image;
    reader.add(p);
    os_event_wait(ring->ready_event, 0);  // no signal left over
    ring->asleep.store(kRingNapping);
    ASSERT_EQ(push(900), 0);
    ring->asleep.store(kRingAwake);
    EXPECT_EQ(os_event_wait(ring->ready_event, 0) == 0, c.wakes);
    while (proc_ring_test_pending() != 0) proc_ring_consume();
  }
}

TEST(OsEvent, AutoResetWithTimeoutDistinctFromFailure) {
  os_event* ev = os_event_create();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(os_event_wait(ev, 10), kOsWaitTimeout);
  os_event_set(ev);
  os_event_set(ev);
  EXPECT_EQ(os_event_wait(ev, 10), 0);
  EXPECT_EQ(os_event_wait(ev, 10), kOsWaitTimeout);  // two sets before a wait leave one signal
  std::thread setter([ev] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    os_event_set(ev);
  });
  EXPECT_EQ(os_event_wait(ev, 10000), 0);
  setter.join();
  os_event_destroy(ev);
  EXPECT_EQ(os_event_wait(nullptr, 10), -1);
}

}  // namespace
