// caphost check-config: a file the plug-in takes whole passes with its
// effective values; every value replaced, entry left out or key never read
// is named with its line, and fails the check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime_env.h"
#include "runtime_test_os.h"

namespace {

std::string caphost() { return rt::exe_dir() + rt::separator() + "caphost" + rt::program_suffix(); }

int check(const std::vector<std::string>& args, std::string& out) {
  std::string raw;
  std::vector<std::string> all = {"check-config"};
  all.insert(all.end(), args.begin(), args.end());
  const int rc = rt::run_program(caphost(), all, &raw);
  out.clear();
  for (char ch : raw) {
    if (ch != '\r') out += ch;
  }
  return rc;
}

struct temp_file {
  explicit temp_file(const std::string& text) : dir(rt::make_temp_dir()), path(dir + rt::separator() + "conf.ini") {
    std::ofstream(path, std::ios::binary) << text;
  }
  ~temp_file() { rt::remove_tree(dir); }
  std::string dir;
  std::string path;
};

const char* const kClean =
    "; every value in range, every entry taken\n"
    "[system]\nprocess_hash_size = 4999\nmd5_hash_size=1\nredo_hash_size=0\n"
    "[black_process]\ncnt=2\nblack_process_0=powershell.exe\nblack_process_1=1234567890123456789012345678901\n"
    "[white_process]\ncnt=0\n"
    "[nofilter_process]\ncnt=3\nnofilter_process_0=a.exe\nnofilter_process_1=b.exe\n"
    "nofilter_process_2=12345678901234567890123456789012\n"
    "[cmdline_process]\ncnt=1\ncmdline_process_0=--silent\n"
    "[upload]\ntext_encoding = UTF8\n";

TEST(CaphostCheckConfig, AFileTakenWholePassesWithItsEffectiveValues) {
  const temp_file file(kClean);
  std::string out;
  EXPECT_EQ(check({file.path}, out), 0) << out;
  for (const char* line : {"  [system] process_hash_size = 4999\n", "  [system] md5_hash_size = 1\n",
                           "  [system] redo_hash_size = 0\n",
                           "  [black_process] 2 entries: \"powershell.exe\", \"1234567890123456789012345678901\"\n",
                           "  [white_process] 0 entries\n",
                           // a name list holds its entries last key first
                           "  [nofilter_process] 3 entries: \"12345678901234567890123456789012\", \"b.exe\", \"a.exe\"\n",
                           "  [cmdline_process] 1 entry: \"--silent\"\n", "  [upload] text_encoding = utf8\n",
                           "\nok: "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("line "), std::string::npos) << out;
}

TEST(CaphostCheckConfig, NamesEveryReplacedValueAndLeftOutEntryWithItsLine) {
  const temp_file file(
      "[system]\n"                                      // 1
      "process_hash_size=5000\n"                        // 2
      "md5_hash_size=abc\n"                             // 3
      "redo_hash_size=-1\n"                             // 4
      "hash_size=7\n"                                   // 5
      "[black_process]\n"                               // 6
      "cnt=3\n"                                         // 7
      "black_process_0=12345678901234567890123456789012\n"  // 8: 32 characters
      "black_process_2=c.exe\n"                         // 9: after the missing index 1
      "black_process_01=d.exe\n"                        // 10: never a key the loader builds
      "[white_process]\n"                               // 11
      "cnt=0\n"                                         // 12
      "white_process_0=x.exe\n"                         // 13
      "[nofilter_process]\n"                            // 14
      "cnt=1\n"                                         // 15
      "nofilter_process_0=one.exe\n"                    // 16
      "nofilter_process_0=two.exe\n"                    // 17
      "[cmdline_process]\n"                             // 18
      "cnt=1\n"                                         // 19
      "cmdline_process_0=\n"                            // 20
      "[other]\n"                                       // 21
      "no equals sign\n"                               // 22
      "[upload]\n"                                      // 23
      "text_encoding=latin1\n");                        // 24
  std::string out;
  EXPECT_EQ(check({file.path}, out), 1) << out;
  for (const char* line : {
           "line 2: [system] process_hash_size = 5000: read as 5000, outside 1 to 4999: the plug-in uses 512\n",
           "line 3: [system] md5_hash_size = abc: read as 0, outside 1 to 4999: the plug-in uses 1024\n",
           "line 4: [system] redo_hash_size = -1: read as -1, outside 0 to 4999: the plug-in uses 2048\n",
           "line 5: [system] hash_size: unknown key, never read\n",
           "line 7: [black_process] black_process_1: missing (cnt = 3): the list stops here; no later entry is read\n",
           "line 8: [black_process] black_process_0: 32 characters, longer than 31: left out\n",
           "line 9: [black_process] black_process_2: after the missing black_process_1: left out\n",
           "line 10: [black_process] black_process_01: unknown key, never read\n",
           "line 13: [white_process] white_process_0: beyond cnt = 0: left out\n",
           "line 16: [nofilter_process] nofilter_process_0: set again on line 17, which wins: this value is left out\n",
           "line 20: [cmdline_process] cmdline_process_0: empty: it occurs in every command line, so every event "
           "is stopped\n",
           "line 21: [other]: unknown section, never read\n",
           "line 22: neither a section, a key nor a comment: skipped by the reader\n",
           "line 24: [upload] text_encoding = latin1: not ansi or utf8: the plug-in uses ansi\n",
           "  [black_process] 0 entries\n", "  [nofilter_process] 1 entry: \"two.exe\"\n",
           "  [cmdline_process] 1 entry: \"\"\n", "  [upload] text_encoding = ansi (default)\n",
           "\n14 problems: "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// The ring size is judged as the plug-in takes it: a power of two from 1024
// to 65536, or 1024 in its place. Leaving it out is no problem.
TEST(CaphostCheckConfig, RingSizeIsAPowerOfTwoFrom1024To65536OrTheDefault) {
  struct example {
    const char* value;  // null: the key is left out
    std::string effective;
    std::string problem;  // empty: none
  };
  const std::string why = ", not a power of two from 1024 to 65536: the plug-in uses 1024\n";
  const std::vector<example> cases = {
      {nullptr, "1024 (default)", ""},
      {"1024", "1024", ""},
      {"2048", "2048", ""},
      {"65536", "65536", ""},
      {"1023", "1024 (default)", "line 6: [system] proc_ring_size = 1023: read as 1023" + why},
      {"3000", "1024 (default)", "line 6: [system] proc_ring_size = 3000: read as 3000" + why},
      {"131072", "1024 (default)", "line 6: [system] proc_ring_size = 131072: read as 131072" + why},
      {"0", "1024 (default)", "line 6: [system] proc_ring_size = 0: read as 0" + why},
      {"lots", "1024 (default)", "line 6: [system] proc_ring_size = lots: read as 0" + why},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
    std::string text = kClean;
    if (c.value != nullptr) {
      const std::string after = "redo_hash_size=0\n";  // line 5
      text.insert(text.find(after) + after.size(), std::string("proc_ring_size=") + c.value + "\n");
    }
    const temp_file file(text);
    std::string out;
    EXPECT_EQ(check({file.path}, out), c.problem.empty() ? 0 : 1) << out;
    EXPECT_NE(out.find("  [system] proc_ring_size = " + c.effective + "\n"), std::string::npos) << out;
    if (!c.problem.empty()) {
      EXPECT_NE(out.find(c.problem), std::string::npos) << out;
      EXPECT_NE(out.find("\n1 problem: "), std::string::npos) << out;
    }
  }
}

TEST(CaphostCheckConfig, MissingKeysAndFilesFallBackToDefaults) {
  struct example {
    const char* text;  // null: no file
    std::vector<std::string> expected;
  };
  const std::vector<example> cases = {
      {nullptr,
       {"cannot read the file: the plug-in uses every default and loads no list\n",
        "  [system] process_hash_size = 512 (default)\n", "  [system] md5_hash_size = 1024 (default)\n",
        "  [system] redo_hash_size = 0 (default)\n", "  [cmdline_process] 0 entries\n", "\n1 problem: "}},
      {"[black_process]\ncnt=150\n",
       {"line 2: [black_process] cnt = 150: more than 100: only the first 100 entries are read\n",
        "line 2: [black_process] black_process_0: missing (cnt = 150)",
        "[system] redo_hash_size: missing: the plug-in uses 0\n", "[white_process] cnt: missing: the list stays empty\n",
        "\n8 problems: "}},
  };
  for (const example& c : cases) {
    const temp_file file(c.text != nullptr ? c.text : "");
    const std::string path = c.text != nullptr ? file.path : file.dir + rt::separator() + "none.ini";
    std::string out;
    EXPECT_EQ(check({path}, out), 1) << out;
    for (const std::string& line : c.expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// What the plug-in's reader refuses (a FIFO, a device, a directory, a file
// over 1 MiB) is judged unread, as the plug-in takes it: every default, no
// list, no line of it scanned, and the reason in words. A FIFO without a
// writer must not hold the check: should caphost block in its open, a
// helper lets it go on, and its report shows it.
TEST(CaphostCheckConfig, AFileTheReaderRefusesIsNotReadAndNothingWaitsOnIt) {
  const temp_file big(std::string(kClean) + std::string(size_t{1} << 20, ';'));
  const std::pair<std::string, std::string> cases[] = {
      {"too big", "not read: it is larger than 1 MiB (" + std::to_string(std::string(kClean).size() + (size_t{1} << 20)) +
                      " bytes): "},
      {"fifo", "not read: it is a FIFO: "},
      {"zero", "not read: it is a device: "},
      {"directory", "not read: it is a directory: "}};
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(kind);
    std::string path = big.path;
    if (kind == "directory") {
      path = big.dir + rt::separator() + "dir.ini";
      std::filesystem::create_directory(path);
    } else if (kind != "too big") {
      path = big.dir + rt::separator() + kind + ".ini";
      if (!rt::make_special_file(path, kind)) continue;  // none on this OS
    }
    std::atomic<bool> done{false};
    std::thread release([&] {
      while (!done) {
        if (kind == "fifo") rt::release_fifo_reader(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::string out;
    const int rc = check({path}, out);
    done = true;
    release.join();
    EXPECT_EQ(rc, 1) << out;
    for (const std::string& line :
         {"\n" + reason, std::string(": the plug-in reads only a regular file of at most 1 MiB that it may open, so "
                                      "it uses every default and loads no list\n"),
          std::string("  [system] process_hash_size = 512 (default)\n"), std::string("  [black_process] 0 entries\n"),
          std::string("  [upload] text_encoding = ansi (default)\n"), std::string("\n1 problem: ")}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("line "), std::string::npos) << out;
    EXPECT_EQ(out.find("\nnot read (error"), std::string::npos) << out;
  }
}

// Entries past a cnt above 100 are left out for the limit, in one line for
// each run of them, not one line per entry.
TEST(CaphostCheckConfig, EntriesBeyondTheLimitAreToldAsOneRun) {
  std::string text = "[black_process]\ncnt=150\n";
  for (int i = 0; i < 150; ++i) text += "black_process_" + std::to_string(i) + "=b" + std::to_string(i) + "\n";
  text += "black_process_160=lone\n";
  const temp_file file(text);
  std::string out;
  EXPECT_EQ(check({file.path}, out), 1) << out;
  EXPECT_NE(out.find("line 103: [black_process] black_process_100 to black_process_149 (50 entries, lines 103 to "
                     "152): beyond the 100-entry limit: left out\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("line 153: [black_process] black_process_160: beyond the 100-entry limit: left out\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("beyond cnt"), std::string::npos) << out;
  EXPECT_NE(out.find("  [black_process] 100 entries: "), std::string::npos) << out;
}

TEST(CaphostCheckConfig, ReadsThePluginsOwnFileByDefault) {
  std::filesystem::create_directories(rt::under_root("/config"));
  std::ofstream(rt::under_root("/config/cap_process_conf.ini"), std::ios::binary) << kClean;
  std::string out;
  EXPECT_EQ(check({}, out), 0) << out;
  EXPECT_NE(out.find("cap_process_conf.ini\n"), std::string::npos) << out;
  EXPECT_EQ(check({"a.ini", "b.ini"}, out), 2) << out;
  std::filesystem::remove(rt::under_root("/config/cap_process_conf.ini"));
}

}  // namespace
