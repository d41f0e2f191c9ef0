// The black/white, command-line and vip lists.
#include <string>
#include <vector>

#include "pipeline/list_filters.h"
#include "pipeline/stages.h"
#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

// The tests fill the lists through the fixture, describe an event in record 0 and its ancestors in
// the records after it, and then call one filter. A result of 0 lets the event go on and -1 stops
// it; counters and log messages show which list decided. The black and white lists look at the
// chain up to the first record with pid 0, the command-line list looks at the event alone, and the
// vip match is given a single record.
struct ListCase {
  const char* name;
  std::vector<const char*> black, white;
  std::vector<const char*> chain;  // image paths, record 0 first
  int32_t result;
  uint32_t black_events, white_events;
};

class ListCaseTest : public PipelineTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListCaseTest, BlackAndWhite) {
  const ListCase& c = GetParam();
  for (const char* n : c.black) black(n);
  for (const char* n : c.white) white(n);
  for (size_t i = 0; i < c.chain.size(); ++i) {
    // Every record of the case gets a pid other than 0, even one with an empty path, so a missing
    // path is not mistaken for the end of the chain.
    records()[i].pid = static_cast<int32_t>(100 + i);
    PUT(records()[i].path, c.chain[i]);
  }
  EXPECT_EQ(black_white_list_filter_build(records()), c.result);
  EXPECT_EQ(g_process_context.black_list_events.get(), c.black_events);
  EXPECT_EQ(g_process_context.white_list_events.get(), c.white_events);
  if (c.black_events > 0) {
    EXPECT_TRUE(log.contains("match black_list "));
  }
}

// An empty white list lets everything pass, but once it has an entry some record of the chain must
// match. A white match does not excuse a black one: in WhiteThenBlackStops record 1 is white and
// record 2 black, so both counters reach 1 and the event stops. Names are compared whole and with
// case, using the part after the last slash or backslash; "C:\dir\" has no such part and matches
// neither list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListCaseTest,
    ::testing::Values(
        ListCase{"EmptyLists", {}, {}, {"C:\\Windows\\cmd.exe", "C:\\x\\explorer.exe"}, 0, 0, 0},
        ListCase{"BlackSelf", {"powershell.exe"}, {}, {"C:\\Tools\\powershell.exe"}, -1, 1, 0},
        ListCase{"BlackAncestor", {"powershell.exe"}, {}, {"C:\\a.exe", "C:\\b.exe", "C:\\Tools\\powershell.exe"}, -1, 1, 0},
        ListCase{"BlackCaseMatters", {"Cmd.exe"}, {}, {"C:\\Windows\\cmd.exe"}, 0, 0, 0},
        ListCase{"BlackWholeNameOnly", {"cmd.ex"}, {}, {"C:\\Windows\\cmd.exe"}, 0, 0, 0},
        ListCase{"BlackLinuxPath", {"bash"}, {}, {"/usr/bin/bash"}, -1, 1, 0},
        ListCase{"WhiteAncestorPasses", {}, {"explorer.exe"}, {"C:\\a.exe", "C:\\Windows\\explorer.exe"}, 0, 0, 1},
        ListCase{"WhiteMissStops", {}, {"explorer.exe"}, {"C:\\svc.exe", "C:\\Windows\\services.exe"}, -1, 0, 0},
        ListCase{"WhiteThenBlackStops", {"evil.exe"}, {"explorer.exe"},
                 {"C:\\a.exe", "C:\\explorer.exe", "C:\\evil.exe"}, -1, 1, 1},
        // A record without a path (an ancestor that has exited) is on no list.
        ListCase{"NoPathIsNotBlackListed", {"x"}, {}, {"/bin/sh", "", ""}, 0, 0, 0},
        ListCase{"NoBaseNameIsNotBlackListed", {"x"}, {}, {"C:\\dir\\"}, 0, 0, 0},
        ListCase{"NoPathKeepsTheBlackListForTheRest", {"x"}, {}, {"/bin/sh", "", "/usr/bin/x"}, -1, 1, 0},
        ListCase{"NoPathNeverWhite", {}, {"x"}, {"", ""}, -1, 0, 0},
        ListCase{"NoBaseNameNeverWhite", {}, {"x"}, {"C:\\dir\\", "C:\\x"}, 0, 0, 1},
        ListCase{"ChainEndsAtPidZero", {"late.exe"}, {}, {"C:\\a.exe"}, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing path is an ordinary state of a chain, not a failure: it is
// noted at trace level only.
TEST_F(PipelineTest, MissingPathIsLoggedAtTraceLevel) {
  // With both lists filled, the white match of record 0 keeps the result at 0 although record 1
  // has no path.
  black("x");
  white("y");
  records()[0].pid = 100;
  PUT(records()[0].path, "/bin/y");
  records()[1].pid = 50;  // exited: no path
  EXPECT_EQ(black_white_list_filter_build(records()), 0);
  // Without this the loop below would pass when no such message was logged.
  ASSERT_TRUE(log.contains("basename fail"));
  for (const auto& e : log.entries()) {
    if (e.message.find("basename fail") != std::string::npos) {
      EXPECT_EQ(e.level, 3) << e.message;
    }
  }
}

// Here record 1 does hold a black-listed path, so only its pid of 0 can keep it from matching.
TEST_F(PipelineTest, ChainEndIsHonouredByTheBlackList) {
  black("late.exe");
  records()[0].pid = 100;
  PUT(records()[0].path, "C:\\a.exe");
  PUT(records()[1].path, "C:\\late.exe");  // pid 0: not part of the chain
  EXPECT_EQ(black_white_list_filter_build(records()), 0);
}

// The entries are searched for as substrings of cmdline, with case; a single hit is enough for -1.
struct CmdCase {
  const char* name;
  std::vector<const char*> entries;
  const char* cmdline;
  int32_t result;
};

class CmdCaseTest : public PipelineTest, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(CmdCaseTest, CommandLineList) {
  const CmdCase& c = GetParam();
  for (const char* e : c.entries) cmdline_entry(e);
  records()[0].pid = 100;
  PUT(records()[0].cmdline, c.cmdline);
  PUT(records()[1].cmdline, "parent --silent");  // ancestors are not examined
  records()[1].pid = 50;
  EXPECT_EQ(cmdline_filter_build(records()), c.result);
  // Checks both directions: the message has to appear on a match and must be absent otherwise.
  EXPECT_EQ(log.contains("match cmdline list "), c.result != 0);
}

// In SecondEntry the first entry misses and the second hits, so a miss must not end the search.
INSTANTIATE_TEST_SUITE_P(Cases, CmdCaseTest,
                         ::testing::Values(CmdCase{"Empty", {}, "setup.exe --silent /x", 0},
                                           CmdCase{"Substring", {"--silent"}, "setup.exe --silent /x", -1},
                                           CmdCase{"CaseMatters", {"--silent"}, "setup.exe --SILENT", 0},
                                           CmdCase{"SecondEntry", {"nope", "/x"}, "setup.exe --silent /x", -1},
                                           CmdCase{"EmptyEntryMatchesAll", {""}, "anything", -1},
                                           CmdCase{"ParentNotExamined", {"--silent"}, "child", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A match needs two things: the image's base name is on the list, and the command line has no
// argument. counted is the expected value of the vip event counter.
struct VipCase {
  const char* name;
  const char* path;
  const char* cmdline;
  int32_t result;
  uint32_t counted;
};

class VipCaseTest : public PipelineTest, public ::testing::WithParamInterface<VipCase> {};

TEST_P(VipCaseTest, VipList) {
  const VipCase& c = GetParam();
  vip("svchost.exe");
  process_info& r = records()[0];
  r.pid = 100;
  PUT(r.path, c.path);
  PUT(r.cmdline, c.cmdline);
  // vip_list_match also returns -1 for a null record, so the counter is checked as well to show a
  // real match.
  EXPECT_EQ(vip_list_match(&r), c.result);
  EXPECT_EQ(g_process_context.vip_list_events.get(), c.counted);
}

// An argument is anything after the first space. In UnquotedSpacedPath that space is inside the
// path, at index 10, and text follows it, so the command line counts as having an argument and the
// image is not matched.
INSTANTIATE_TEST_SUITE_P(
    Cases, VipCaseTest,
    ::testing::Values(VipCase{"NoArgument", "C:\\Windows\\svchost.exe", "svchost.exe", -1, 1},
                      VipCase{"TrailingSpace", "C:\\Windows\\svchost.exe", "svchost.exe ", -1, 1},
                      VipCase{"WithArgument", "C:\\Windows\\svchost.exe", "svchost.exe -k netsvcs", 0, 0},
                      VipCase{"UnquotedSpacedPath", "C:\\Program Files\\x\\svchost.exe",
                              "C:\\Program Files\\x\\svchost.exe", 0, 0},
                      VipCase{"OtherImage", "C:\\Windows\\cmd.exe", "cmd.exe", 0, 0},
                      VipCase{"CaseMatters", "C:\\Windows\\SVCHOST.EXE", "svchost.exe", 0, 0},
                      VipCase{"NoBaseName", "C:\\Windows\\", "x", 0, 0},
                      VipCase{"NoPath", "", "x", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, VipListEmptyIsNeutralAndNullIsAFailure) {
  process_info r;
  proc_info_reset(&r);
  // The record has no path and the list no entry, which gives 0, the same answer as an ordinary
  // miss.
  EXPECT_EQ(vip_list_match(&r), 0);
  EXPECT_EQ(vip_list_match(nullptr), -1);
  EXPECT_TRUE(log.contains("param illegal"));
}

// The result is 0 when there is no space or the first one is the last character, and -1 when
// something follows it. In "a.exe " the space is at index 5, the last; in "svchost.exe -k netsvcs"
// it is at 11 with text after it; in two spaces the first is at 0 and the second follows. Null
// also gives -1.
TEST(CmdlinePosition, Cases) {
  kivtest::LogCapture log;
  EXPECT_EQ(cmdline_position_check(nullptr), -1);
  EXPECT_EQ(cmdline_position_check(""), 0);
  EXPECT_EQ(cmdline_position_check("a.exe"), 0);
  EXPECT_EQ(cmdline_position_check("a.exe "), 0);
  EXPECT_EQ(cmdline_position_check("svchost.exe -k netsvcs"), -1);
  EXPECT_TRUE(log.contains("cmd_line:svchost.exe -k netsvcs, position:11"));
  EXPECT_EQ(cmdline_position_check("  "), -1);
}

// A null argument gives the same -1 as a match, so callers cannot tell the two apart by the
// result.
TEST_F(PipelineTest, MatchesOfNullPathsFail) {
  EXPECT_EQ(black_list_match(nullptr), -1);
  EXPECT_EQ(white_list_match(nullptr), -1);
  EXPECT_EQ(black_white_list_filter_build(nullptr), -1);
  EXPECT_EQ(cmdline_filter_build(nullptr), -1);
}

}  // namespace
}  // namespace pipeline_test
