// The init export, the worker thread's start-up steps, the main loop's
// periodic pass, ETW-switch table and throttle, the liveness timer and the
// status request.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/log.h"
#include "core/log_testing.h"
#include "intake/consumer_testing.h"
#include "startup/entry.h"
#include "startup/entry_testing.h"
#include "startup/resources.h"
#include "startup/resources_testing.h"
#include "diag/ipc_commands.h"
#include "fake_runtime.h"
#include "kept_context.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "md5/md5_db.h"
#include "swapped_calls.h"
#include "test_support.h"

namespace {

using kivtest::fake_runtime;
using kivtest::LogCapture;
using kivtest::TempProgramDir;

// Drives the init export, the start-up steps and the main loop against a fake runtime, which
// records calls and returns the results a test has set. The main-loop tests also replace the
// consume and subscribe calls with counting fakes, supply their own switch record and move a test
// clock by hand, so no real time passes. These counters, etw_state, the clock and the fake runtime
// are shared by the whole process; each fixture therefore resets what it uses in SetUp, and hooks
// are removed again in TearDown.
int g_consume_calls = 0;
int g_enable_calls = 0;
int32_t g_enable_result = 0;

void fake_consume() { ++g_consume_calls; }
int32_t fake_enable() {
  ++g_enable_calls;
  return g_enable_result;
}

const entry_seams kSeams = {fake_consume, fake_enable};

void refused(int n) { CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS, "refused %d", n); }

// The outcome lines of the worker thread's own steps, in order.
std::vector<std::string> step_outcomes(const std::vector<std::string>& lines) {
  // The trailing space makes a match need the outcome after the step name. The announcement
  // "=initialize_log" is left out because it starts with "=".
  const char* steps[] = {"initialize_log ", "initialize_ipc_handler ", "initialize_resource ", "initialize_config ",
                         "initialize cap_process proc "};
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    for (const char* s : steps) {
      // With position 0, rfind looks at the start of the line and nowhere else, so this is a
      // prefix test.
      if (l.rfind(s, 0) == 0) out.push_back(l);
    }
  }
  return out;
}

// ---- init export -------------------------------------------------------------------

class InitExportTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_runtime().reset(); }
  LogCapture log_;
};

TEST_F(InitExportTest, StartsTheWorkerOnTheProcessContext) {
  EXPECT_EQ(mur_cap_process_init(), 0);
  kivtest::FakeRuntime& f = fake_runtime();
  EXPECT_EQ(f.create_thread_calls, 1);
  EXPECT_EQ(f.thread_func, &cap_work_thread_func);
  // The worker gets the global context itself, so it works on the same object that the status
  // request reads.
  EXPECT_EQ(f.thread_arg, &g_process_context);
  EXPECT_EQ(f.thread_attr, nullptr);
  EXPECT_EQ(f.thread_stack, nullptr);
  EXPECT_EQ(f.thread_flags, 0u);
  EXPECT_EQ(f.thread_id_in, 0u) << "id is zeroed before the call";
  EXPECT_TRUE(log_.contains_at(2, "cap_process", "poll to cap_process.\n"));
  EXPECT_FALSE(log_.contains("create cap_process error"));
}

TEST_F(InitExportTest, FailureWithoutHandleReturnsZeroAndLogs) {
  fake_runtime().create_thread_result = 3;
  // Without a handle the failure is just logged. With one, the same failure ends the process,
  // which would take the whole test run with it.
  fake_runtime().create_thread_gives_handle = false;
  // The caller gets 0 here too, so the level 0 log line is what tells this failure from a success.
  EXPECT_EQ(mur_cap_process_init(), 0);
  EXPECT_TRUE(log_.contains_at(0, "cap_process", "create cap_process error"));
}


// ---- start-up steps ---------------------------------------------------------------

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_runtime().reset(); }
  void TearDown() override {
    kivtest::swap_resources(nullptr);
    kiv_log_reset();  // close the plug-in's log before its directory goes
  }
  TempProgramDir dir_;
  LogCapture log_;
  process_context& ctx_ = coretest::kept_context();
};

TEST_F(StartUpTest, StepsRunInOrderAndRegisterTheIpcHandler) {
  cap_work_thread_steps(&ctx_);
  std::vector<std::string> lines = log_.messages("cap_process");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "cap_work_thread_func start.\n");
  EXPECT_EQ(lines[1], "=initialize_log");
  EXPECT_EQ(step_outcomes(lines),
            (std::vector<std::string>{"initialize_log success. ret: 0", "initialize_ipc_handler success. ret: 0",
                                      "initialize_resource success. ret: 0", "initialize_config success. ret: 0",
                                      "initialize cap_process proc success. ret: 0"}));
  kivtest::FakeRuntime& f = fake_runtime();
  EXPECT_EQ(f.reg_calls, 1);
  EXPECT_EQ(f.reg_name, "cprc_hdl");
  EXPECT_EQ(f.reg_ops_copy.on_status_change, &handle_kiv_status_change_default);
  EXPECT_EQ(f.reg_ops_copy.on_recv, &ipc_recv_handler);
  EXPECT_EQ(f.reg_ops_copy.on_msg, &ipc_msg_handler);
  EXPECT_EQ(f.reg_ops_copy.on_other, nullptr);
  // The record outlives the steps: the IPC library keeps using it.
  ASSERT_NE(f.reg_ops, nullptr);
  EXPECT_EQ(f.reg_ops->on_recv, &ipc_recv_handler);
  EXPECT_TRUE(list_empty(&ctx_.vip_list));
  EXPECT_TRUE(list_empty(&ctx_.cmdline_list));
  // No configuration file was written to dir_, so this is the default size.
  EXPECT_EQ(ctx_.process_hash_size, 512u);
  // The log went to the plug-in's own file once it was opened.
  EXPECT_NE(dir_.read_file("var/log/agent/cap_process.log").find("hash size: proc[512]"), std::string::npos);
}

int32_t failing_reg_module(const char*, int32_t) { return 5; }

TEST_F(StartUpTest, FailedStepsAreLoggedAndTheNextStepsStillRun) {
  fake_runtime().reg_result = 7;
  resource_calls calls = resource_real_calls();
  calls.reg_module = failing_reg_module;
  kivtest::swap_resources(&calls);
  dir_.write_file("config/cap_process_conf.ini", "[system]\nprocess_hash_size=77\n");
  cap_work_thread_steps(&ctx_);
  EXPECT_TRUE(log_.contains_at(0, "cap_process", "init_ipc_handle failed, error: 7"));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "initialize_ipc_handler fail, ACTION_BREAK, ret: -1"));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "reg_module fail, ACTION_RETURN, ret: 5"));
  EXPECT_EQ(step_outcomes(log_.messages("cap_process")),
            (std::vector<std::string>{"initialize_log success. ret: 0",
                                      "initialize_ipc_handler fail, ACTION_BREAK, ret: -1",
                                      "initialize_resource fail, ACTION_BREAK, ret: 5",
                                      "initialize_config success. ret: 0",
                                      "initialize cap_process proc success. ret: 0"}));
  EXPECT_EQ(ctx_.process_hash_size, 77u) << "the configuration is read after a failed resource step";
}

// The ring is made after the configuration is read, with the size it sets.
TEST_F(StartUpTest, TheRingHasTheConfiguredSize) {
  // Starting without a ring makes the capacity below come from this run's configuration. The
  // second destroy keeps the 4096-size ring from reaching later tests.
  proc_ring_test_destroy();
  dir_.write_file("config/cap_process_conf.ini", "[system]\nproc_ring_size=4096\n");
  cap_work_thread_steps(&ctx_);
  EXPECT_EQ(proc_ring_test_capacity(), 4096u);
  EXPECT_TRUE(log_.contains_at(2, "cap_process", "proc_ring_size: 4096\n"));
  proc_ring_test_destroy();
}

// ---- main loop ------------------------------------------------------------------------

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_runtime().reset();
    kivtest::swap_entry(&kSeams);
    g_consume_calls = g_enable_calls = 0;
    g_enable_result = 0;
    etw_state = 0;
    record_ = ms_conf{};
    get_ms_conf_set(&record_);
    kiv_test_clock_set_msec(100000);
  }
  void TearDown() override {
    kivtest::swap_entry(nullptr);
    get_ms_conf_set(nullptr);
    kiv_test_clock_use_real();
    etw_state = 0;
  }

  // One iteration after moving the clock on by `ms`.
  void step(uint64_t ms) {
    kiv_test_clock_advance_msec(ms);
    main_loop_iteration(&g_process_context, &state_);
  }
  // A periodic pass runs the event loop once, so that call count serves as the number of passes.
  int passes() const { return fake_runtime().loop_once_calls; }

  ms_conf record_{};
  main_loop_state state_{};
  LogCapture log_;
};

TEST_F(MainLoopTest, PeriodicPassRunsOnceMoreThan1000msHavePassed) {
  state_.last_period = 100000;
  step(0);
  EXPECT_EQ(g_consume_calls, 1);
  EXPECT_EQ(passes(), 0);
  step(1000);
  EXPECT_EQ(passes(), 0) << "exactly 1000 ms is not enough";
  step(1);
  EXPECT_EQ(passes(), 1);
  EXPECT_EQ(fake_runtime().loop_nowait_calls, 1);
  EXPECT_EQ(fake_runtime().loop_nowait_flag, 1);
  EXPECT_EQ(state_.last_period, 101001u);
  // The clock is now 102000, which is 999 ms after the pass at 101001. The next step brings it to
  // 102002, a difference of 1001, and the pass runs.
  step(999);
  EXPECT_EQ(passes(), 1);
  step(2);
  EXPECT_EQ(passes(), 2);
  // Consuming is not tied to the period: five iterations give five calls, although two of them ran
  // a pass.
  EXPECT_EQ(g_consume_calls, 5);
}

// A line left out with no later line at its place is told by the loop once
// its second is over, whether or not a periodic pass is due then.
TEST_F(MainLoopTest, ALineLeftOutIsToldByTheLoopOnceItsSecondIsOver) {
  log_limits_reset_for_test();
  step(0);
  refused(1);
  refused(2);
  step(999);
  EXPECT_FALSE(log_.contains("refused 2"));
  step(1);
  EXPECT_TRUE(log_.contains_at(LOG_FAILURE, SRC_CAP_PROCESS, "refused 2"));
  EXPECT_EQ(log_.count("refused"), 2u);
  step(5000);
  EXPECT_EQ(log_.count("refused"), 2u) << "told once";
}

TEST_F(MainLoopTest, FirstIterationRunsThePassAndAWrappedUptimeRunsItAtOnce) {
  step(0);  // last_period starts 0
  EXPECT_EQ(passes(), 1);
  state_.last_period = 0xFFFFFFF0u;
  // The uptime is kept in 32 bits, so this clock value reads as 5. A plain unsigned difference
  // from 0xFFFFFFF0 would be 21 ms and would skip the pass; an uptime below last_period has to
  // count as due instead.
  kiv_test_clock_set_msec((uint64_t{1} << 32) + 5);
  main_loop_iteration(&g_process_context, &state_);
  EXPECT_EQ(passes(), 2);
  EXPECT_EQ(state_.last_period, 5u);
}

TEST_F(MainLoopTest, SwitchWithoutValuesCountsAsOnAndSubscribesOnce) {
  record_.ms_valid = 0;
  record_.etw_switch_a = 0;  // ignored while ms_valid is 0
  step(2000);
  EXPECT_TRUE(log_.contains_at(2, "cap_process_windows", "etw switch change, old: 0, new: 1"));
  EXPECT_EQ(g_enable_calls, 1);
  EXPECT_EQ(etw_state, 1);
  log_.clear();
  // The value read is still 1 and equals etw_state, so these two passes neither log a change nor
  // subscribe.
  step(2000);
  step(2000);
  EXPECT_EQ(passes(), 3);
  EXPECT_FALSE(log_.contains("etw switch change"));
  EXPECT_EQ(g_enable_calls, 1);
}

TEST_F(MainLoopTest, SwitchSetSelectsTheValueSignExtended) {
  struct Case {
    uint32_t set;
    int16_t a, b;
    int32_t expected;
  };
  // ms_set 0 selects etw_switch_a and any other value tried here, 1 or 7, selects etw_switch_b.
  // The last row shows the sign extension: the 16-bit -32768 must stay -32768 and not become
  // 32768.
  const Case cases[] = {{1, 5, -1, -1}, {0, 3, 9, 3}, {7, 0, 2, 2}, {0, -32768, 1, -32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    record_.ms_valid = 1;
    record_.ms_set = c.set;
    record_.etw_switch_a = c.a;
    record_.etw_switch_b = c.b;
    EXPECT_EQ(etw_switch_read(&record_), c.expected);
  }
  EXPECT_EQ(etw_switch_read(nullptr), 1) << "no record: the switch counts as on";

  // Now the same selection through a whole pass. ms_valid is still 1 from the last case, so b is
  // used, and -1 is non-zero and therefore subscribes like any other "on" value.
  record_.ms_set = 1;
  record_.etw_switch_b = -1;
  step(2000);
  EXPECT_TRUE(log_.contains("etw switch change, old: 0, new: -1"));
  EXPECT_EQ(etw_state, -1);
}

TEST_F(MainLoopTest, FailingSubscriptionIsRetriedAtEveryPass) {
  g_enable_result = -1;
  // Each step of 1500 ms is more than the period, so three steps make three passes.
  for (int i = 0; i < 3; ++i) step(1500);
  EXPECT_EQ(g_enable_calls, 3);
  EXPECT_EQ(log_.count("etw switch change, old: 0, new: 1"), 3u);
  // etw_state takes the new value after a successful subscription and not before. While it stays
  // 0, each pass sees the same change from 0 to 1, logs it and tries again.
  EXPECT_EQ(etw_state, 0);
  g_enable_result = 0;
  step(1500);
  EXPECT_EQ(etw_state, 1);
}

TEST_F(MainLoopTest, SwitchingOffOnlyRecordsAndSwitchingOnSubscribesAgain) {
  record_.ms_valid = 1;
  record_.etw_switch_a = 1;
  step(2000);
  ASSERT_EQ(etw_state, 1);
  record_.etw_switch_a = 0;  // the record is read afresh at every pass
  step(2000);
  EXPECT_TRUE(log_.contains("etw switch change, old: 1, new: 0"));
  EXPECT_EQ(etw_state, 0);
  EXPECT_EQ(g_enable_calls, 1) << "turning off does not call the ETW module";
  // Any change to a non-zero value subscribes, and etw_state keeps the value itself and not just
  // on or off. That is why going from 2 to 3 below counts as a change.
  record_.etw_switch_a = 2;
  step(2000);
  EXPECT_EQ(g_enable_calls, 2);
  EXPECT_EQ(etw_state, 2);
  record_.etw_switch_a = 3;  // one non-zero value to another subscribes again
  step(2000);
  EXPECT_EQ(g_enable_calls, 3);
  EXPECT_EQ(etw_state, 3);
}

TEST_F(MainLoopTest, MissingSwitchLibraryCountsAsOnAndIsLookedUpEveryPass) {
  get_ms_conf_use_library("mur_module_switch_absent.dll");
  // Drops the record installed by SetUp; otherwise get_ms_conf would return it and the library
  // would not be tried.
  get_ms_conf_set(nullptr);
  EXPECT_EQ(get_ms_conf(), nullptr);
  step(2000);
  EXPECT_EQ(etw_state, 1);
  EXPECT_EQ(g_enable_calls, 1);
  // One failure from the direct call above and one from the pass: a failed lookup is not
  // remembered.
  EXPECT_EQ(log_.count("load switch module failed, errno: "), 2u);
  EXPECT_TRUE(log_.contains_at(1, "module_switch", "load switch module failed"));
  // TearDown resets the record but not the library name, so the test has to put the name back
  // itself.
  get_ms_conf_use_library(nullptr);
}

TEST_F(MainLoopTest, LibraryWithoutTheRecordIsClosedAndTriedAgain) {
  get_ms_conf_use_library("libkivipc.dll");  // a library of the program directory without g_ms_conf
  get_ms_conf_set(nullptr);
  EXPECT_EQ(get_ms_conf(), nullptr);
  EXPECT_EQ(get_ms_conf(), nullptr);
  // Two calls give two messages, so the library is loaded and searched again after a lookup
  // without result.
  EXPECT_EQ(log_.count("module_switch load g_ms_conf symbol failed, errno: "), 2u);
  EXPECT_TRUE(log_.contains_at(1, "module_switch", "module_switch load g_ms_conf symbol failed"));
  get_ms_conf_use_library(nullptr);
}

TEST_F(MainLoopTest, ThrottleSleepsToTheNextWholeSecond) {
  struct Case {
    uint32_t last_mark, now, sleep;
  };
  // A last_mark of 0 means that no check has been made yet; without that rule the first row would
  // sleep 500 ms. For 12045 and 12345 the difference is 300, below 1000, so the sleep is 1000 -
  // 345 = 655. In the last row the difference is 295 and 1000 - 295 = 705, which also shows that
  // the calculation holds at the top of the 32-bit range.
  const Case cases[] = {
      {0, 500, 0},             // first check after start
      {12045, 12345, 655},     // 300 ms since the check, 345 ms past a second
      {11800, 12000, 1000},    // ending on a whole second
      {11001, 12000, 1000},    // 999 ms
      {11000, 12000, 0},       // 1000 ms or more: no sleep
      {5000, 9000, 0},
      {13000, 12000, 0},       // uptime below the mark
      {4294967000u, 4294967295u, 705},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.last_mark) + " -> " + std::to_string(c.now));
    EXPECT_EQ(throttle_sleep_msec(c.last_mark, c.now), c.sleep);
  }
}

TEST_F(MainLoopTest, ThrottleChecksEvery500Iterations) {
  kiv_test_clock_set_msec(12045);
  // Setting the last pass to the current time keeps the periodic pass out of this test: the clock
  // is 300 ms further at the last iteration, well within the period.
  state_.last_period = 12045;
  for (int i = 0; i < 500; ++i) main_loop_iteration(&g_process_context, &state_);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 0u) << "no sleep while last_mark is 0";
  EXPECT_EQ(state_.last_mark, 12045u);
  EXPECT_EQ(state_.iterations, 0);
  kiv_test_clock_advance_msec(300);
  for (int i = 0; i < 499; ++i) main_loop_iteration(&g_process_context, &state_);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 0u);
  EXPECT_EQ(state_.iterations, 499);
  // The 500th iteration since the last check, at 12345, or 300 ms after the mark. It sleeps 655
  // ms, and the sleep moves the test clock to 13000.
  main_loop_iteration(&g_process_context, &state_);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 655u);
  EXPECT_EQ(kiv_test_clock_now_msec(), 13000u);
  // The mark is the time before the sleep, so the next check counts the sleep as part of the
  // elapsed time.
  EXPECT_EQ(state_.last_mark, 12345u);
  EXPECT_EQ(state_.iterations, 0);
  EXPECT_EQ(passes(), 0);
}

// The configured count moves the check; the throttle turned off never
// rests, however many iterations run in a second.
TEST_F(MainLoopTest, ThrottleFollowsItsSetting) {
  struct Case {
    uint32_t setting;  // the context's value after the configuration
    int iterations;    // run within 300 ms after the first check
    uint32_t slept;
  };
  const Case cases[] = {{0, 500, 655u}, {50, 50, 655u}, {50, 49, 0u}, {kThrottleOff, 5000, 0u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + ", " + std::to_string(c.iterations) + " iterations");
    g_process_context.throttle_iterations = c.setting;
    state_ = main_loop_state{};
    kiv_test_clock_set_msec(12045);
    state_.last_period = 12045;
    state_.last_mark = 12045;
    kiv_test_clock_advance_msec(300);
    const uint32_t before = kiv_test_clock_slept_msec();
    for (int i = 0; i < c.iterations; ++i) main_loop_iteration(&g_process_context, &state_);
    EXPECT_EQ(kiv_test_clock_slept_msec() - before, c.slept);
  }
  g_process_context.throttle_iterations = 0;
}

// ---- liveness timer and status request -----------------------------------------------

class TimerAndStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_runtime().reset(); }
  LogCapture log_;
};

TEST_F(TimerAndStatusTest, UpdateTimerRearmsItselfEvery30Seconds) {
  update_timer_cb(nullptr);
  kivtest::FakeRuntime& f = fake_runtime();
  ASSERT_EQ(f.timers.size(), 1u);
  EXPECT_EQ(f.timers[0].ms, 30000u);
  EXPECT_EQ(f.timers[0].cb, &update_timer_cb);
  EXPECT_EQ(f.timers[0].arg, nullptr);
  EXPECT_EQ(f.fire_timers(), 1);
  // The fake keeps fired timers in its list, so the second entry is the one the callback armed
  // when it ran.
  EXPECT_EQ(f.timers.size(), 2u);
  EXPECT_EQ(f.pending_timers(), 1u);
}

TEST_F(TimerAndStatusTest, FailedTimerIsLoggedAndNothingStaysPending) {
  fake_runtime().timer_start_fails = true;
  update_timer_cb(nullptr);
  EXPECT_TRUE(log_.contains_at(0, "cap_process", "reg update timer failed"));
  EXPECT_EQ(fake_runtime().pending_timers(), 0u);
}

std::string expected_status(uint32_t exec_event, uint32_t redo_events) {
  process_context& c = g_process_context;
  auto count = [](xhash_t* t) { return context_ready() && t != nullptr ? static_cast<int>(xhash_count(t)) : 0; };
  char text[1024];
  std::snprintf(text, sizeof(text),
                "====dump_run_status\nexec_event: %u\nexec_upload: 0\nexec_upload_err: 0\ncmd_miss: 0\n"
                "exe_miss: 0\nstatus_miss: 0\nblack_list_events: 0\nwhite_list_events: 0\nvip_list_events: 0\n"
                "self_events:0\nredo_events: %u\nredo hash used: %d\nmd5 hash used: %d\nproc hash used: %d\n"
                "md5_raw_num: %d\nring_full_events: 0\nintake_drop_events: 0\nimage_md5_unverified: 0\nmd5_db_skipped: 0\nno_header_events: 0\n",
                exec_event, redo_events, count(c.events_hash), count(c.md5_hash), count(c.process_info_hash),
                static_cast<int>(md5_raw_num.load()));
  return text;
}

TEST_F(TimerAndStatusTest, StatusRequestDumpsCountersAndAnswersRecvSucc) {
  // Zeroes the counters, which live in the global context and could still hold values from another
  // test.
  cap_main_loop_prepare(&g_process_context);
  // Their values don't matter; the addresses show that the handler passes both pointers on to the
  // reply untouched.
  int request = 0, message = 0;
  EXPECT_EQ(ipc_recv_handler(&request, &message, 77), 0);
  kivtest::FakeRuntime& f = fake_runtime();
  ASSERT_EQ(f.responses.size(), 1u);
  EXPECT_EQ(f.responses[0].request, &request);
  EXPECT_EQ(f.responses[0].message, &message);
  EXPECT_EQ(f.responses[0].sequence, 77u);
  EXPECT_EQ(f.responses[0].status, 0);
  EXPECT_EQ(f.responses[0].text, "recv_succ");
  // The length of "recv_succ" without its terminating zero.
  EXPECT_EQ(f.responses[0].len, 9u);
  ASSERT_EQ(f.status_texts.size(), 1u);
  EXPECT_EQ(f.status_modules[0], "cap_process");
  EXPECT_EQ(f.status_texts[0], expected_status(0, 0));

  g_process_context.exec_event.raise();
  g_process_context.exec_event.raise();
  g_process_context.redo_events.raise();
  f.response_result = -1;
  EXPECT_EQ(ipc_recv_handler(nullptr, nullptr, 1), -1) << "the reply's result is passed on";
  // The status text is written even though sending the reply fails.
  EXPECT_EQ(f.status_texts.back(), expected_status(2, 1));
  cap_main_loop_prepare(&g_process_context);
  dump_run_status();
  EXPECT_EQ(f.status_texts.back(), expected_status(0, 0)) << "the main loop starts with every counter 0";
}

}  // namespace
