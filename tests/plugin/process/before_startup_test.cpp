#include <gtest/gtest.h>

#include <cstdlib>

#include "cap_process_api.h"
#include "core/context.h"
#include "diag/ipc_commands.h"
#include "kiv_testing.h"
#include "process/lookup.h"
#include "test_support.h"

namespace services_test {
namespace {

// Other plug-ins and the IPC endpoint may call in before the worker thread
// has made the tables and locks: every call reports failure, none crashes.
// Runs in a fresh process, where g_process_context is still all zero.
TEST(BeforeStartUp, ExportsReportFailureWithoutTouchingTheTables) {
  EXPECT_EXIT(
      {
        kiv_test_clock_set_msec(1000);
        kivtest::LogCapture log;
        bool ok = !context_ready();
        process_info info;
        ok = ok && _init_process_info(4) == 0;
        ok = ok && _query_process_info_once(100, 0) == -94;
        ok = ok && _query_process_info(100, 0) == -94 && kiv_test_clock_slept_msec() == 900;
        ok = ok && _pop_process_info() == nullptr && _pick_process_info(0) == nullptr;
        ok = ok && proc_info_query(100, &info) == -1;
        ok = ok && _add_app_type(100, "web", 3) == -1;
        ok = ok && _get_process_info(4, &info) == 0;  // needs no table
        ok = ok && ipc_msg_handler(nullptr, nullptr, 1, 0) == 0;
        ok = ok && log.count("try lock failed.\n") == 1;
        ipc_msg_handler(nullptr, nullptr, 1, 1);
        ipc_msg_handler(nullptr, nullptr, 1, 2);
        ipc_msg_handler(nullptr, nullptr, 1, 3);
        ok = ok && log.count("try lock failed.\n") == 2 && log.contains("list is empty.\n");
        _free_process_info();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace services_test
