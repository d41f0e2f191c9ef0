// The configuration file: size keys, the four list sections, their caps and
// log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/alloc_testing.h"
#include "startup/config.h"
#include "core/context.h"
#include "core/list.h"
#include "kivbase.h"
#include "os/os.h"
#include "test_support.h"

namespace {

using kivtest::LogCapture;
using kivtest::TempProgramDir;

// Relative to the temporary program directory. The tests of initialize_config pass no path, so the
// file has to be written exactly where that function looks.
constexpr const char* kConfigRel = "config/cap_process_conf.ini";

// Base fixture for the loader tests. It owns the parsed file, the hash tables and the list heads
// it hands out, so tests use the returned pointers without releasing them.
class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ini_file_free(handle_);
    for (xhash_t* t : tables_) xhash_destroy(t);
    for (struct link* head : heads_) free_list(head);
    // Clears a failure that a test left armed, so that it cannot reach the allocations of the next
    // test.
    cp_alloc_fail_reset();
  }

  // Writes the text as the configuration file and parses it. The previous handle is freed first,
  // so a handle from an earlier call must not be used after the next one.
  ini_handle_t* load(const std::string& text) {
    dir_.write_file(kConfigRel, text);
    ini_file_free(handle_);
    handle_ = ini_file_load(dir_.path(kConfigRel).c_str());
    EXPECT_NE(handle_, nullptr);
    return handle_;
  }

  xhash_t* table() {
    xhash_t* t = xhash_create(nullptr, nullptr);
    tables_.push_back(t);
    return t;
  }

  // Makes an empty circular list whose head is a bare link outside any entry. free_list deletes it
  // in TearDown.
  struct link* head() {
    auto* h = new struct link;
    list_init(h);
    heads_.push_back(h);
    return h;
  }

  // Collects the entry names from front to back. The walk ends when it is back at the head, which
  // is not part of an entry and must not be passed to list_entry.
  static std::vector<std::string> names(const struct link* head) {
    std::vector<std::string> out;
    for (const struct link* l = head->next; l != head; l = l->next) {
      out.emplace_back(list_entry(const_cast<struct link*>(l), filter_list, link)->name);
    }
    return out;
  }

  // True if the name is held as a key with a null value. The key length counts the terminator, so
  // "a.exe" is searched with 6 bytes. The value starts as a non-null marker, so a null afterwards
  // shows that the search really stored one.
  static bool has(xhash_t* t, const std::string& name) {
    void* value = reinterpret_cast<void*>(1);
    return xhash_search(t, name.c_str(), static_cast<uint32_t>(name.size() + 1), &value) == 0 && value == nullptr;
  }

  static void free_list(struct link* head) {
    while (!list_empty(head)) {
      struct link* l = head->next;
      // The link lies inside the entry, so it is taken out of the list before the entry's memory
      // is released.
      list_del(l);
      free(list_entry(l, filter_list, link));
    }
    // The head came from new in head(), unlike the entries, which are released with free.
    delete head;
  }

  TempProgramDir dir_;
  LogCapture log_;
  ini_handle_t* handle_ = nullptr;
  std::vector<xhash_t*> tables_;
  std::vector<struct link*> heads_;
};

// Builds one list section with numbered keys: name "x", cnt "2" and texts a, b give "[x]",
// "cnt=2", "x_0=a", "x_1=b". The count is a separate text, so a test can make it negative, not a
// number, or different from the number of keys.
std::string section(const std::string& name, const std::string& cnt, const std::vector<std::string>& texts) {
  std::string s = "[" + name + "]\ncnt=" + cnt + "\n";
  for (size_t i = 0; i < texts.size(); ++i) s += name + "_" + std::to_string(i) + "=" + texts[i] + "\n";
  return s;
}

// ---- sizes ------------------------------------------------------------------

struct SizeCase {
  const char* key;
  const char* value;  // null: key missing
  uint32_t expected;
};

// Values from 1 to 4999 are taken as they are. For the process and md5 sizes anything else, a
// missing key included, gives 512 or 1024. The redo size differs: 0, a missing key and a text
// without a number give 0, while a negative value or one of 5000 and more gives 2048. Numbers are
// read as strtol reads them, so " 12abc" is 12 and a number too large for a long ends up out of
// range.
TEST_F(ConfigTest, SizeKeysFollowRangesDefaultsAndStrtolRules) {
  const SizeCase cases[] = {
      {"process_hash_size", nullptr, 512},  {"process_hash_size", "0", 512},
      {"process_hash_size", "5000", 512},   {"process_hash_size", "abc", 512},
      {"process_hash_size", "4999", 4999},  {"process_hash_size", "1", 1},
      {"process_hash_size", " 12abc", 12},  {"process_hash_size", "-3", 512},
      {"process_hash_size", "99999999999999999999", 512},
      {"md5_hash_size", nullptr, 1024},     {"md5_hash_size", "0", 1024},
      {"md5_hash_size", "5000", 1024},      {"md5_hash_size", "4999", 4999},
      {"md5_hash_size", "+7", 7},
      {"redo_hash_size", nullptr, 0},       {"redo_hash_size", "0", 0},
      {"redo_hash_size", "-1", 2048},       {"redo_hash_size", "5000", 2048},
      {"redo_hash_size", "4999", 4999},     {"redo_hash_size", "x", 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(missing)"));
    std::string text = "[system]\n";
    // For a missing key the section itself is still written, so the case tests an absent key and
    // not an absent section.
    if (c.value != nullptr) text += std::string(c.key) + "=" + c.value + "\n";
    ini_handle_t* h = load(text);
    process_context ctx{};
    load_hash_sizes(&ctx, h);
    // Each row checks just the field its key sets.
    uint32_t got = std::string(c.key) == "process_hash_size" ? ctx.process_hash_size
                   : std::string(c.key) == "md5_hash_size"   ? ctx.md5_hash_size
                                                             : ctx.redo_hash_size;
    EXPECT_EQ(got, c.expected);
    // No key in these files changes this limit, so it is the same in every row.
    EXPECT_EQ(ctx.md5_db_max, 102400u);
  }
}

TEST_F(ConfigTest, SizesLineShowsTheThreeSizes) {
  // Three different values, so that a mix-up of two fields would show in the line.
  ini_handle_t* h = load("[system]\nprocess_hash_size=100\nmd5_hash_size=200\nredo_hash_size=300\n");
  process_context ctx{};
  load_hash_sizes(&ctx, h);
  EXPECT_TRUE(log_.contains_at(2, "cap_process", "hash size: proc[100] md5[200] redo[300]\n"));
}

TEST_F(ConfigTest, NoHandleGivesDefaultSizes) {
  process_context ctx{};
  // A value set beforehand shows that the redo size is really written as 0 and not merely left
  // alone.
  ctx.redo_hash_size = 77;
  load_hash_sizes(&ctx, nullptr);
  EXPECT_EQ(ctx.process_hash_size, 512u);
  EXPECT_EQ(ctx.md5_hash_size, 1024u);
  EXPECT_EQ(ctx.redo_hash_size, 0u);
  EXPECT_EQ(ctx.md5_db_max, 102400u);
}

// The ring size takes only a power of two from 1024 to 65536; anything else
// is logged and replaced by 1024. A file without the key logs nothing new.
TEST_F(ConfigTest, RingSizeTakesPowersOfTwoFrom1024To65536) {
  struct Case {
    const char* value;  // null: key missing
    uint32_t expected;
    bool replaced;
  };
  // The refused values fail for different reasons: 1023 is below the range, 3000 is inside it but
  // no power of two, 131072 is a power of two above 65536, and "lots" holds no number. " 4096kb"
  // passes because reading skips the space and stops at the letters.
  const Case cases[] = {
      {nullptr, 1024, false}, {"1024", 1024, false},   {"2048", 2048, false}, {"65536", 65536, false},
      {"1023", 1024, true},   {"3000", 1024, true},    {"131072", 1024, true}, {"0", 1024, true},
      {"lots", 1024, true},   {" 4096kb", 4096, false}, {"-1024", 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
    ini_handle_t* h = load(c.value != nullptr ? std::string("[system]\nproc_ring_size=") + c.value + "\n"
                                              : std::string("[system]\nprocess_hash_size=100\n"));
    // Each case gets its own capture, so the checks for absent lines are not disturbed by lines
    // from the case before.
    LogCapture log;
    process_context ctx{};
    load_hash_sizes(&ctx, h);
    EXPECT_EQ(ctx.proc_ring_size, c.expected);
    const std::string value = c.value != nullptr ? c.value : "";
    // Comparing with the flag tests both directions: the line must be there when the value is
    // replaced and must be absent when it is accepted.
    EXPECT_EQ(log.contains_at(1, "cap_process",
                              "value " + value +
                                  " of [system] proc_ring_size is not a power of two from 1024 to 65536, 1024 used\n"),
              c.replaced);
    EXPECT_EQ(log.contains_at(2, "cap_process", "proc_ring_size: " + std::to_string(c.expected) + "\n"),
              c.value != nullptr);
    EXPECT_EQ(log.contains("proc_ring_size"), c.value != nullptr);
    EXPECT_TRUE(log.contains("hash size: proc[")) << "the sizes line stays as it was";
  }
  process_context ctx{};
  load_hash_sizes(&ctx, nullptr);  // no file: the default
  EXPECT_EQ(ctx.proc_ring_size, 1024u);
}

// The throttle's count: missing gives the 500 of old without a line; 0 turns
// it off; a value out of range is replaced by 500, logged.
TEST_F(ConfigTest, ThrottleIterationsAreReadAndZeroTurnsTheThrottleOff) {
  struct Case {
    const char* value;  // null: key missing
    uint32_t expected;
    bool replaced;
  };
  const Case cases[] = {{nullptr, 500, false}, {"500", 500, false},   {"0", kThrottleOff, false},
                        {"2000", 2000, false}, {"-1", 500, true},     {"1000001", 500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
    ini_handle_t* h = load(c.value != nullptr ? std::string("[system]\nthrottle_iterations=") + c.value + "\n"
                                              : std::string("[system]\nprocess_hash_size=100\n"));
    LogCapture log;
    process_context ctx{};
    load_hash_sizes(&ctx, h);
    EXPECT_EQ(ctx.throttle_iterations, c.expected);
    EXPECT_EQ(log.contains("value " + std::string(c.value != nullptr ? c.value : "") +
                           " of [system] throttle_iterations is not from 0 to 1000000, 500 used\n"),
              c.replaced);
    EXPECT_EQ(log.contains("throttle_iterations: "), c.value != nullptr);
  }
}

// ---- words ------------------------------------------------------------------

TEST_F(ConfigTest, TextEncodingIsAnsiUnlessUtf8IsAsked) {
  struct Case {
    const char* text;  // null: the key is missing
    text_encoding expected;
    bool logged;
  };
  // A missing key and an empty value both end in ansi, but only the empty value is reported as
  // unknown. "UTF8" shows that case does not matter.
  const Case cases[] = {{nullptr, text_encoding::ansi, false}, {"ansi", text_encoding::ansi, false},
                        {"utf8", text_encoding::utf8, false},  {"UTF8", text_encoding::utf8, false},
                        {"latin1", text_encoding::ansi, true}, {"", text_encoding::ansi, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(missing)");
    // Starts from the opposite encoding, so a load that set nothing would fail the check.
    os_set_text_encoding(c.expected == text_encoding::ansi ? text_encoding::utf8 : text_encoding::ansi);
    LogCapture log;
    load_word_keys(load(c.text != nullptr ? std::string("[upload]\ntext_encoding=") + c.text + "\n" : "[upload]\n"));
    EXPECT_EQ(os_text_encoding(), c.expected);
    EXPECT_EQ(log.contains_at(1, "cap_process", "unknown value " + std::string(c.text != nullptr ? c.text : "") +
                                                    " of [upload] text_encoding, ansi used\n"),
              c.logged);
    EXPECT_TRUE(log.contains_at(2, "cap_process",
                                c.expected == text_encoding::utf8 ? "text_encoding: utf8\n" : "text_encoding: ansi\n"));
  }
  // Starts from utf8 for the same reason: the default has to be set actively even without a file.
  os_set_text_encoding(text_encoding::utf8);
  load_word_keys(nullptr);  // no file: the default
  EXPECT_EQ(os_text_encoding(), text_encoding::ansi);
}

// ---- hash-table lists ---------------------------------------------------------

TEST_F(ConfigTest, HashListLoadsTextsWithTerminatorKeys) {
  ini_handle_t* h = load(section("black_process", "3", {"a.exe", "b.exe", "c.exe"}));
  xhash_t* t = table();
  EXPECT_EQ(load_hash_list(t, h, "black_process"), 0);
  EXPECT_EQ(xhash_count(t), 3u);
  EXPECT_TRUE(has(t, "a.exe"));
  EXPECT_TRUE(has(t, "c.exe"));
  void* value = nullptr;
  // The stored key is 6 bytes with its terminator, so a search with the 5 letters alone must miss.
  EXPECT_NE(xhash_search(t, "a.exe", 5, &value), 0) << "key without terminator must not match";
  EXPECT_TRUE(log_.contains_at(3, "cap_process", "ini_file_get success."));
  EXPECT_TRUE(log_.contains_at(3, "cap_process", "val: b.exe"));
  EXPECT_TRUE(log_.contains_at(3, "cap_process", "black_process count 3"));
}

// 31 characters plus the terminator make a key of 32 bytes. A longer text is logged and skipped
// without ending the load: the entry after it is still read, the return value stays 0 and the
// count line gives the 2 entries held.
TEST_F(ConfigTest, HashListTextLengthLimitIs31) {
  std::string ok(31, 'k');
  std::string too_long(32, 'x');
  ini_handle_t* h = load(section("black_process", "3", {ok, too_long, "after.exe"}));
  xhash_t* t = table();
  EXPECT_EQ(load_hash_list(t, h, "black_process"), 0);
  EXPECT_TRUE(has(t, ok));
  EXPECT_FALSE(has(t, too_long));
  EXPECT_TRUE(has(t, "after.exe"));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "proc config over len " + too_long + "\n"));
  EXPECT_TRUE(log_.contains("black_process count 2"));
}

// The cap cuts the number of keys read, not the load: keys 0 to 99 are taken, so p99 is in and
// p100 is out, and the call still returns 0.
TEST_F(ConfigTest, HashListCountIsCappedAt100) {
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back("p" + std::to_string(i));
  ini_handle_t* h = load(section("white_process", "150", texts));
  xhash_t* t = table();
  EXPECT_EQ(load_hash_list(t, h, "white_process"), 0);
  EXPECT_EQ(xhash_count(t), 100u);
  EXPECT_TRUE(has(t, "p99"));
  EXPECT_FALSE(has(t, "p100"));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "filter_list over max size 100.\n"));
}

TEST_F(ConfigTest, HashListZeroOrNegativeCountLoadsNothing) {
  // "none" holds no number and counts as 0. All three counts are a successful load of nothing,
  // even though the section has a key 0.
  for (const char* cnt : {"0", "-4", "none"}) {
    SCOPED_TRACE(cnt);
    log_.clear();
    ini_handle_t* h = load(section("black_process", cnt, {"a.exe"}));
    xhash_t* t = table();
    EXPECT_EQ(load_hash_list(t, h, "black_process"), 0);
    EXPECT_EQ(xhash_count(t), 0u);
    EXPECT_TRUE(log_.contains("black_process count 0"));
  }
}

// Keys are read in number order and the load stops at the first gap. Key 1 is missing, so key 2 is
// not reached although it exists. The -1 does not undo entry 0, and the closing count line is not
// written.
TEST_F(ConfigTest, HashListMissingKeyStopsKeepingEarlierEntries) {
  ini_handle_t* h = load("[black_process]\ncnt=3\nblack_process_0=first.exe\nblack_process_2=third.exe\n");
  xhash_t* t = table();
  EXPECT_EQ(load_hash_list(t, h, "black_process"), -1);
  EXPECT_TRUE(has(t, "first.exe"));
  EXPECT_FALSE(has(t, "third.exe"));
  EXPECT_FALSE(log_.contains("count"));
}

// A section without cnt is a failure, unlike a cnt of 0, which loads nothing and returns 0.
TEST_F(ConfigTest, HashListMissingCountOrHandleFails) {
  ini_handle_t* h = load("[other]\nx=1\n");
  xhash_t* t = table();
  EXPECT_EQ(load_hash_list(t, h, "black_process"), -1);
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "ini_file_get fail, ACTION_RETURN"));
  log_.clear();
  EXPECT_EQ(load_hash_list(t, nullptr, "black_process"), -1);
  EXPECT_TRUE(log_.messages("cap_process").empty()) << "no handle: no log line";
}

TEST_F(ConfigTest, HashListDuplicateTextIsHeldOnce) {
  ini_handle_t* h = load(section("black_process", "2", {"same.exe", "same.exe"}));
  xhash_t* t = table();
  EXPECT_EQ(load_hash_list(t, h, "black_process"), 0);
  EXPECT_EQ(xhash_count(t), 1u);
  // The logged count is what the table holds, not the number of keys read.
  EXPECT_TRUE(log_.contains("black_process count 1"));
}

// ---- linked lists -------------------------------------------------------------

TEST_F(ConfigTest, NameListHoldsEntriesInReverseKeyOrder) {
  // Each new entry goes to the front of the list, so the last key read comes out first.
  ini_handle_t* h = load(section("nofilter_process", "3", {"zero", "one", "two"}));
  struct link* l = head();
  EXPECT_EQ(load_name_list(l, h, "nofilter_process"), 0);
  EXPECT_EQ(names(l), (std::vector<std::string>{"two", "one", "zero"}));
}

// The limit here is 32 characters, one more than for the hash lists, so the two loaders cannot
// share one test text. As there, a text that is too long is skipped and the next one is still
// read.
TEST_F(ConfigTest, NameListTextLengthLimitIs32) {
  std::string ok(32, 'k');
  std::string too_long(33, 'x');
  ini_handle_t* h = load(section("cmdline_process", "3", {ok, too_long, "last"}));
  struct link* l = head();
  EXPECT_EQ(load_name_list(l, h, "cmdline_process"), 0);
  EXPECT_EQ(names(l), (std::vector<std::string>{"last", ok}));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "proc config over len " + too_long + "\n"));
}

TEST_F(ConfigTest, NameListCapsCountAndSkipsNonPositive) {
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) texts.push_back("n" + std::to_string(i));
  ini_handle_t* h = load(section("nofilter_process", "120", texts));
  struct link* l = head();
  EXPECT_EQ(load_name_list(l, h, "nofilter_process"), 0);
  std::vector<std::string> got = names(l);
  ASSERT_EQ(got.size(), 100u);
  // Key 99 is the last one read under the cap of 100, and the last one read stands at the front.
  EXPECT_EQ(got.front(), "n99");
  EXPECT_TRUE(log_.contains("filter_list over max size 100.\n"));

  // This load frees the handle used above, so h has to be assigned again.
  h = load(section("nofilter_process", "-1", {"a"}));
  struct link* empty = head();
  EXPECT_EQ(load_name_list(empty, h, "nofilter_process"), 0);
  EXPECT_TRUE(list_empty(empty));
}

// The missing key is the last one here: entries 0 and 1 stay in the list although the call returns
// -1. A caller that sees a failure must therefore still expect entries.
TEST_F(ConfigTest, NameListMissingKeyFailsKeepingEarlierEntries) {
  ini_handle_t* h = load("[nofilter_process]\ncnt=3\nnofilter_process_0=a\nnofilter_process_1=b\n");
  struct link* l = head();
  EXPECT_EQ(load_name_list(l, h, "nofilter_process"), -1);
  EXPECT_EQ(names(l), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(load_name_list(l, nullptr, "nofilter_process"), -1);
}

// On a failed allocation the return value depends on the text copied before it: its length if it
// had one, else -1. Callers can thus test for non-zero but not for a negative value.
TEST_F(ConfigTest, NameListAllocationFailureStopsWithNonZero) {
  // The empty text in the middle makes the last copied length 0 at the third allocation, which
  // would look like success if it were returned unchanged.
  ini_handle_t* h = load(section("nofilter_process", "3", {"abc", "", "defgh"}));
  // Fail the first allocation: nothing copied yet, -1.
  struct link* l0 = head();
  cp_alloc_fail_after(0);
  EXPECT_EQ(load_name_list(l0, h, "nofilter_process"), -1);
  // Switched off straight after the call, so the checks and the next list head are made with
  // allocation working again.
  cp_alloc_fail_reset();
  EXPECT_TRUE(list_empty(l0));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "malloc filter_list fail, ACTION_RETURN"));
  // Fail the second: the last copy was "abc", length 3.
  struct link* l1 = head();
  cp_alloc_fail_after(1);
  EXPECT_EQ(load_name_list(l1, h, "nofilter_process"), 3);
  cp_alloc_fail_reset();
  EXPECT_EQ(names(l1), (std::vector<std::string>{"abc"}));
  // Fail the third: the last copy was the empty text; still a failure.
  struct link* l2 = head();
  cp_alloc_fail_after(2);
  EXPECT_EQ(load_name_list(l2, h, "nofilter_process"), -1);
  cp_alloc_fail_reset();
  EXPECT_EQ(names(l2), (std::vector<std::string>{"", "abc"}));
}

// ---- the whole file -------------------------------------------------------------

class InitializeConfigTest : public ConfigTest {
 protected:
  // The context gets what initialize_config expects to find: two tables, which the base fixture
  // destroys, and two initialised list heads, which are part of the context itself.
  void SetUp() override {
    ctx_.black_list = table();
    ctx_.white_list = table();
    list_init(&ctx_.vip_list);
    list_init(&ctx_.cmdline_list);
  }
  void TearDown() override {
    // Only the entries are freed, since the heads are members of ctx_. That is why free_list,
    // which also deletes the head, is not used here.
    for (struct link* h : {&ctx_.vip_list, &ctx_.cmdline_list}) {
      while (!list_empty(h)) {
        struct link* l = h->next;
        list_del(l);
        free(list_entry(l, filter_list, link));
      }
    }
    ConfigTest::TearDown();
  }
  process_context ctx_{};
};

TEST_F(InitializeConfigTest, MissingFileGivesDefaultsAndEmptyLists) {
  // A missing file is no failure of the whole: sizes fall back to their defaults and the call
  // returns 0. The trouble shows in the log alone.
  EXPECT_EQ(initialize_config(&ctx_), 0);
  EXPECT_EQ(ctx_.process_hash_size, 512u);
  EXPECT_EQ(ctx_.md5_hash_size, 1024u);
  EXPECT_EQ(ctx_.redo_hash_size, 0u);
  EXPECT_EQ(xhash_count(ctx_.black_list), 0u);
  EXPECT_EQ(xhash_count(ctx_.white_list), 0u);
  EXPECT_TRUE(list_empty(&ctx_.vip_list));
  EXPECT_TRUE(list_empty(&ctx_.cmdline_list));
  EXPECT_TRUE(log_.contains_at(3, "cap_process", "ini file " + dir_.path(kConfigRel) + "\n"));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "ini_file_load fail, ACTION_BREAK"));
  // Every list step is still run without a file, and each reports its own -1.
  for (const char* step : {"initialize_black_list", "initialize_white_list", "initialize_vip_list",
                           "initialize_cmdline_process"}) {
    EXPECT_TRUE(log_.contains_at(1, "cap_process", std::string(step) + " fail, ACTION_BREAK, ret: -1")) << step;
  }
}

TEST_F(InitializeConfigTest, LoadsEveryListAndAFailedListDoesNotStopTheNext) {
  // The black list announces 3 entries but has only key 0, so it fails at key 1 after taking b0.
  // The other three sections are complete and must load in spite of that.
  dir_.write_file(kConfigRel, "[system]\nprocess_hash_size=64\n" +
                                  std::string("[black_process]\ncnt=3\nblack_process_0=b0\n") +
                                  section("white_process", "1", {"w0"}) +
                                  section("nofilter_process", "2", {"v0", "v1"}) +
                                  section("cmdline_process", "1", {"c0"}));
  // The result stays 0 although one list failed, so the return value does not tell a caller
  // whether the lists are complete.
  EXPECT_EQ(initialize_config(&ctx_), 0);
  EXPECT_EQ(ctx_.process_hash_size, 64u);
  EXPECT_TRUE(has(ctx_.black_list, "b0"));
  EXPECT_TRUE(has(ctx_.white_list, "w0"));
  EXPECT_EQ(names(&ctx_.vip_list), (std::vector<std::string>{"v1", "v0"}));
  EXPECT_EQ(names(&ctx_.cmdline_list), (std::vector<std::string>{"c0"}));
  EXPECT_TRUE(log_.contains_at(3, "cap_process", "ini_file_load success."));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "initialize_black_list fail, ACTION_BREAK, ret: -1"));
  EXPECT_TRUE(log_.contains_at(3, "cap_process", "initialize_white_list success. ret: 0"));
  EXPECT_TRUE(log_.contains_at(3, "cap_process", "initialize_vip_list success. ret: 0"));
  EXPECT_TRUE(log_.contains_at(3, "cap_process", "initialize_cmdline_process success. ret: 0"));
}

TEST_F(InitializeConfigTest, MissingTablesAndListsAreSkipped) {
  dir_.write_file(kConfigRel, section("black_process", "1", {"b0"}) + section("nofilter_process", "1", {"v0"}) +
                                  section("white_process", "1", {"w0"}));
  // The table is merely detached from the context. The fixture still holds it and destroys it in
  // TearDown.
  ctx_.black_list = nullptr;
  ctx_.vip_list = {nullptr, nullptr};  // never made a list
  EXPECT_EQ(initialize_config(&ctx_), 0);
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "initialize_black_list fail, ACTION_BREAK, ret: -1"));
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "initialize_vip_list fail, ACTION_BREAK, ret: -1"));
  // The white list lies between the two skipped steps and is loaded all the same.
  EXPECT_TRUE(has(ctx_.white_list, "w0"));
  // TearDown walks this list until it is empty, which needs a head linked to itself. With the null
  // links left in place it would follow a null pointer.
  list_init(&ctx_.vip_list);
}

}  // namespace
